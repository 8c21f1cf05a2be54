// Runs the public MessagePack conformance suite: every listed byte form of a
// value must decode to it, and the writer's form of the value must be listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codec/json_value.hpp"
#include "codec/msgpack.hpp"

namespace marlune::codec {
namespace {

using json::Array;
using json::Value;

// "cc-80" to bytes; the suite separates bytes with dashes.
std::string unhex(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    unsigned byte = 0;
    std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
    bytes += static_cast<char>(byte);
    i += 2;
  }
  return bytes;
}

std::string dashed_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    if (!text.empty()) text += '-';
    text += kDigits[static_cast<std::uint8_t>(c) >> 4];
    text += kDigits[static_cast<std::uint8_t>(c) & 0xf];
  }
  return text;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint64_t read_big_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (const char c : bytes) value = (value << 8) | static_cast<std::uint8_t>(c);
  return value;
}

// The exact decimal text of an integer-valued double ("%.0f" prints every
// digit), so that a float form can be held against a bignum's text.
std::optional<std::string> integral_text(double f) {
  if (!std::isfinite(f) || f != std::trunc(f)) return std::nullopt;
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.0f", f);
  return std::string(buffer);
}

std::string integer_text(const Value& v) {
  return v.is_u64() ? std::to_string(v.as_u64()) : std::to_string(v.as_i64());
}

// A failed comparison: what was expected and what was found.
using Mismatch = std::optional<std::string>;

Mismatch compare_integer_text(const Token& token, const std::string& expected) {
  std::optional<std::string> found;
  if (token.kind == Kind::UInt) found = std::to_string(token.u);
  if (token.kind == Kind::Int) found = std::to_string(token.i);
  if (token.kind == Kind::Float) found = integral_text(token.f);
  if (found == expected) return std::nullopt;
  return "expected the number " + expected + ", found " + describe(token);
}

Mismatch compare_value(MsgpackCursor& cursor, const Value& expected);

Mismatch compare_token(MsgpackCursor& cursor, const Token& token, const Value& expected) {
  const auto wrong = [&] { return "expected " + json::to_string(expected) + ", found " + describe(token); };
  if (expected.is_null()) return token.kind == Kind::Null ? Mismatch{} : wrong();
  if (expected.is_bool()) return token.kind == Kind::Bool && token.boolean == expected.as_bool() ? Mismatch{} : wrong();
  if (expected.is_u64() || expected.is_i64()) return compare_integer_text(token, integer_text(expected));
  if (expected.is_f64()) return token.kind == Kind::Float && token.f == expected.as_f64() ? Mismatch{} : wrong();
  if (expected.is_string()) {
    return token.kind == Kind::String && token.text == expected.as_string() ? Mismatch{} : wrong();
  }
  if (expected.is_array()) {
    if (token.kind != Kind::Array || token.count != expected.as_array().size()) return wrong();
    for (const Value& element : expected.as_array()) {
      const auto more = cursor.more();
      if (!more || !*more) return "array ended early";
      if (auto mismatch = compare_value(cursor, element)) return mismatch;
    }
    const auto more = cursor.more();
    return more && !*more ? Mismatch{} : "array holds more elements than expected";
  }
  // An object: the entries may come in any order.
  if (token.kind != Kind::Map || token.count != expected.as_object().size()) return wrong();
  std::set<std::string> seen;
  for (std::size_t entry = 0; entry < token.count; ++entry) {
    const auto more = cursor.more();
    if (!more || !*more) return "map ended early";
    const auto key = cursor.next();
    if (!key) return "key: " + key.error().message;
    if (key->kind != Kind::String) return "a key that is not text: " + describe(*key);
    const std::string name(key->text);
    const Value* value = expected.as_object().find(name);
    if (value == nullptr || !seen.insert(name).second) return "unexpected key " + name;
    if (auto mismatch = compare_value(cursor, *value)) return mismatch;
  }
  const auto more = cursor.more();
  return more && !*more ? Mismatch{} : "map holds more entries than expected";
}

Mismatch compare_value(MsgpackCursor& cursor, const Value& expected) {
  const auto token = cursor.next();
  if (!token) return "decoding failed: " + token.error().message;
  return compare_token(cursor, *token, expected);
}

// The timestamp extension (type -1): 32-bit seconds; 30-bit nanoseconds and
// 34-bit seconds; or 32-bit nanoseconds and signed 64-bit seconds.
std::optional<std::pair<std::int64_t, std::int64_t>> decode_timestamp(std::string_view payload) {
  switch (payload.size()) {
    case 4: return std::pair{static_cast<std::int64_t>(read_big_endian(payload)), std::int64_t{0}};
    case 8: {
      const std::uint64_t packed = read_big_endian(payload);
      return std::pair{static_cast<std::int64_t>(packed & 0x3'ffff'ffff), static_cast<std::int64_t>(packed >> 34)};
    }
    case 12:
      return std::pair{static_cast<std::int64_t>(read_big_endian(payload.substr(4))),
                       static_cast<std::int64_t>(read_big_endian(payload.substr(0, 4)))};
    default: return std::nullopt;
  }
}

std::int64_t as_int64(const Value& v) { return v.is_u64() ? static_cast<std::int64_t>(v.as_u64()) : v.as_i64(); }

struct Case {
  std::string name;       // group and index, for the report
  std::string kind;       // the suite's key: "number", "bignum", "ext", ...
  Value expected;
  std::vector<std::string> forms;  // hex, shortest first
};

// What decoding one form of a case must give.
Mismatch check_decoded(const Case& c, const Token& token, MsgpackCursor& cursor) {
  if (c.kind == "binary") {
    if (token.kind == Kind::Bytes && dashed_hex(token.text) == c.expected.as_string()) return std::nullopt;
    return "expected bytes " + c.expected.as_string() + ", found " + describe(token);
  }
  if (c.kind == "bignum") return compare_integer_text(token, c.expected.as_string());
  if (c.kind == "ext") {
    const Array& ext = c.expected.as_array();
    if (token.kind == Kind::Ext && token.ext_type == as_int64(ext[0]) && dashed_hex(token.text) == ext[1].as_string()) {
      return std::nullopt;
    }
    return "expected ext " + json::to_string(c.expected) + ", found " + describe(token);
  }
  if (c.kind == "timestamp") {
    const Array& stamp = c.expected.as_array();
    if (token.kind != Kind::Ext || token.ext_type != -1) return "expected ext -1, found " + describe(token);
    const auto decoded = decode_timestamp(token.text);
    if (decoded && decoded->first == as_int64(stamp[0]) && decoded->second == as_int64(stamp[1])) return std::nullopt;
    return "the payload " + dashed_hex(token.text) + " is not the timestamp " + json::to_string(c.expected);
  }
  return compare_token(cursor, token, c.expected);
}

Mismatch decode_form(const Case& c, const std::string& form) {
  const std::string bytes = unhex(form);
  MsgpackCursor cursor(bytes);
  const auto token = cursor.next();
  if (!token) return "decoding failed: " + token.error().message;
  if (auto mismatch = check_decoded(c, *token, cursor)) return mismatch;
  if (auto finished = cursor.finish(); !finished) return finished.error().message;
  return std::nullopt;
}

void write_value(MsgpackWriter& writer, const Value& value) {
  if (value.is_null()) return writer.null();
  if (value.is_bool()) return writer.boolean(value.as_bool());
  if (value.is_u64()) return writer.u64(value.as_u64());
  if (value.is_i64()) return writer.i64(value.as_i64());
  if (value.is_f64()) return writer.f64(value.as_f64());
  if (value.is_string()) return writer.string(value.as_string());
  if (value.is_array()) {
    writer.begin_array(value.as_array().size());
    for (const Value& element : value.as_array()) write_value(writer, element);
    return writer.end_array();
  }
  writer.begin_map(value.as_object().size());
  for (const auto& [key, member] : value.as_object()) {
    writer.key(key);
    write_value(writer, member);
  }
  writer.end_map();
}

// The writer's bytes for a case, or nothing for the timestamps, which it has
// no call for (they are ext values built by the layer above).
std::optional<std::string> encode(const Case& c) {
  MsgpackWriter writer;
  if (c.kind == "timestamp") return std::nullopt;
  if (c.kind == "binary") {
    writer.bytes(as_bytes(unhex(c.expected.as_string())));
  } else if (c.kind == "ext") {
    const Array& ext = c.expected.as_array();
    writer.ext(static_cast<std::int8_t>(as_int64(ext[0])), as_bytes(unhex(ext[1].as_string())));
  } else if (c.kind == "bignum") {
    const std::string& text = c.expected.as_string();
    if (text.starts_with('-')) {
      std::int64_t v = 0;
      std::from_chars(text.data(), text.data() + text.size(), v);
      writer.i64(v);
    } else {
      std::uint64_t v = 0;
      std::from_chars(text.data(), text.data() + text.size(), v);
      writer.u64(v);
    }
  } else {
    write_value(writer, c.expected);
  }
  if (writer.error()) return "write failed: " + writer.error()->message;
  return dashed_hex(writer.take());
}

class MsgpackConformance : public ::testing::Test {
 protected:
  static std::string suite_path() { return std::string(MARLUNE_CONFORMANCE_DIR) + "/msgpack/msgpack-test-suite.json"; }

  void SetUp() override {
    std::ifstream file(suite_path(), std::ios::binary);
    if (!file)
      GTEST_SKIP() << "MessagePack conformance suite not found at " << suite_path()
                   << " (it lies in ../shared/conformance beside a checkout laid out by the project's tooling)";
    std::stringstream text;
    text << file.rdbuf();
    const auto suite = json::parse(text.str());
    ASSERT_TRUE(suite) << "the suite is not valid JSON: " << suite.error().to_string();
    ASSERT_TRUE(suite->is_object());
    for (const auto& [group, cases] : suite->as_object()) {
      for (std::size_t index = 0; index < cases.as_array().size(); ++index) {
        cases_.push_back(read_case(group + " #" + std::to_string(index), cases.as_array()[index]));
      }
    }
    ASSERT_FALSE(cases_.empty());
  }

  // The value sits under the key that names its kind; "bignum" wins over the
  // "number" beside it, being the exact text.
  static Case read_case(std::string name, const Value& entry) {
    Case c{std::move(name), {}, {}, {}};
    for (const auto& [key, value] : entry.as_object()) {
      if (key == "msgpack") {
        for (const Value& form : value.as_array()) c.forms.push_back(form.as_string());
      } else if (c.kind.empty() || key == "bignum") {
        c.kind = key;
        c.expected = value;
      }
    }
    return c;
  }

  std::vector<Case> cases_;
};

TEST_F(MsgpackConformance, EveryListedFormDecodesToItsValue) {
  for (const Case& c : cases_) {
    for (const std::string& form : c.forms) {
      if (auto mismatch = decode_form(c, form)) ADD_FAILURE() << c.name << " (" << c.kind << ") " << form << ": " << *mismatch;
    }
  }
}

// Integers, text and containers must come out in a listed form as short as
// the first one (the suite lists the shortest first; for 2^63-1 the signed
// and the unsigned 64-bit forms are equally short and we write the unsigned
// one). Floats are always written as float 64, the form the records use, so
// for them the float 64 form must be listed, which the suite does for every
// float value even where a float 32 one is shorter.
TEST_F(MsgpackConformance, TheWritersFormIsListed) {
  for (const Case& c : cases_) {
    const auto written = encode(c);
    if (!written) continue;
    if (std::find(c.forms.begin(), c.forms.end(), *written) == c.forms.end()) {
      ADD_FAILURE() << c.name << " (" << c.kind << "): wrote " << *written << ", which is not listed";
    } else if (!c.expected.is_f64() && written->size() != c.forms.front().size()) {
      ADD_FAILURE() << c.name << " (" << c.kind << "): wrote " << *written << ", longer than " << c.forms.front();
    }
  }
}

}  // namespace
}  // namespace marlune::codec
