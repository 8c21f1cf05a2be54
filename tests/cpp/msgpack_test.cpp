/*
 * Tests the MessagePack writer, the cursor and the UTF-8 check. Table-driven cases pin the
 * writer's exact header bytes at each size boundary, and each written document is read back
 * through copy_value, which pulls tokens from a MsgpackCursor and feeds them to a MsgpackWriter,
 * so one round trip checks both directions. The helpers follow the cursor's protocol: next() for a
 * value's first token, more() before each array element or map entry, skip() to pass over a value
 * whose header token was already read, and finish() to require that nothing is left. Further
 * groups cover the depth limit in both directions, lengths beyond 32 bits, malformed and truncated
 * input, and the error texts.
 */
#include "codec/msgpack.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace marlune::codec {
namespace {

// Lowercase hex with a space between bytes, the spelling the tables' header strings use, so
// written bytes can be compared with them as text; empty input gives an empty string.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[static_cast<std::uint8_t>(c) >> 4];
    text += kDigits[static_cast<std::uint8_t>(c) & 0xf];
  }
  return text;
}

// "cc 80" or "cc-80" to bytes.
std::string unhex(std::string_view text) {
  std::string bytes;
  // Reads two digits at a time and steps over separators; a single digit left at the end is
  // ignored because the loop needs i + 1 inside the text, and an empty text gives no bytes.
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ' || text[i] == '-') {
      ++i;
      continue;
    }
    bytes += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return bytes;
}

// Views the string's bytes as unsigned without copying, so the span is usable only while the
// string it points into lives.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A token as one line of text, so that tables can state what a cursor yields.
std::string token_text(const Token& token) {
  switch (token.kind) {
    case Kind::Null: return "Null";
    case Kind::Bool: return token.boolean ? "Bool true" : "Bool false";
    case Kind::UInt: return "UInt " + std::to_string(token.u);
    case Kind::Int: return "Int " + std::to_string(token.i);
    case Kind::Float: {
      char buffer[64];
      // %.17g prints enough digits for any double to read back unchanged, and " f32" marks a token
      // read from a float 32 form, so ca 3f c0 00 00 prints as "Float 1.5 f32".
      std::snprintf(buffer, sizeof buffer, "Float %.17g%s", token.f, token.float32 ? " f32" : "");
      return buffer;
    }
    case Kind::String: return "String " + std::string(token.text);
    case Kind::Bytes: return "Bytes " + hex(token.text);
    case Kind::Array: return "Array " + std::to_string(token.count);
    case Kind::Map: return "Map " + std::to_string(token.count);
    case Kind::Ext: return "Ext " + std::to_string(token.ext_type) + " " + hex(token.text);
  }
  // Reached only if kind holds a value outside the listed enumerators.
  return "?";
}

// Copies one value from the cursor into the writer, token by token.
Result<void> copy_value(MsgpackCursor& in, MsgpackWriter& out) {
  // A failed next() ends the copy with that error; scalars go to the matching writer call, and
  // every float, whether read as float 32 or float 64, is written as float 64.
  const auto token = in.next();
  if (!token) return fail(token.error());
  switch (token->kind) {
    case Kind::Null: out.null(); break;
    case Kind::Bool: out.boolean(token->boolean); break;
    case Kind::UInt: out.u64(token->u); break;
    case Kind::Int: out.i64(token->i); break;
    case Kind::Float: out.f64(token->f); break;
    case Kind::String: out.string(token->text); break;
    case Kind::Bytes: out.bytes(as_bytes(token->text)); break;
    case Kind::Ext: out.ext(token->ext_type, as_bytes(token->text)); break;
    case Kind::Array:
    case Kind::Map: {
      const bool is_map = token->kind == Kind::Map;
      is_map ? out.begin_map(token->count) : out.begin_array(token->count);
      // The container is drained by asking more() before each element, so the end is decided by
      // the cursor and not by the header's count; for a map each more() is followed by two copies,
      // the key and then its value.
      while (true) {
        const auto more = in.more();
        if (!more) return fail(more.error());
        if (!*more) break;
        if (auto copied = copy_value(in, out); !copied) return copied;
        if (is_map) {
          if (auto copied = copy_value(in, out); !copied) return copied;
        }
      }
      is_map ? out.end_map() : out.end_array();
      break;
    }
  }
  return {};
}

// Reads a whole document and writes it again.
Result<std::string> reencode(std::string_view bytes) {
  // Order matters: finish() after the copy rejects trailing bytes, and the writer's error is read
  // last because writer calls return nothing and only record their first failure.
  MsgpackCursor cursor(bytes);
  MsgpackWriter writer;
  if (auto copied = copy_value(cursor, writer); !copied) return fail(copied.error());
  if (auto finished = cursor.finish(); !finished) return fail(finished.error());
  if (writer.error()) return fail(*writer.error());
  return writer.take();
}

// Reads the top value's token and skips the rest of it.
Result<void> skip_document(std::string_view bytes) {
  MsgpackCursor cursor(bytes);
  const auto token = cursor.next();
  if (!token) return fail(token.error());
  // skip() takes the header token that next() already read and passes over the rest of that value,
  // nested containers included.
  if (auto skipped = cursor.skip(*token); !skipped) return skipped;
  return cursor.finish();
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  // One allocation for unit.size() * times bytes before appending.
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// ---------------------------------------------------------------------------
// Writer: shortest forms at every boundary, and every case reads back.

struct WriterCase {
  const char* name;
  std::function<void(MsgpackWriter&)> write;
  // For example "str 32" is d9 20 followed by 32 bytes of 'x', so its header is "d9 20" and
  // payload_size is 32.
  const char* header;          // the exact leading bytes
  std::size_t payload_size;    // bytes that follow the header
};

std::vector<WriterCase> writer_cases() {
  // Each helper returns a closure capturing its argument, so the table holds each write as data
  // and runs it against a fresh writer per case.
  const auto u = [](std::uint64_t v) { return [v](MsgpackWriter& w) { w.u64(v); }; };
  const auto i = [](std::int64_t v) { return [v](MsgpackWriter& w) { w.i64(v); }; };
  const auto f = [](double v) { return [v](MsgpackWriter& w) { w.f64(v); }; };
  const auto str = [](std::size_t n) { return [n](MsgpackWriter& w) { w.string(std::string(n, 'x')); }; };
  const auto bin = [](std::size_t n) {
    return [n](MsgpackWriter& w) { w.bytes(std::vector<std::uint8_t>(n, 0xab)); };
  };
  const auto ext = [](std::int8_t type, std::size_t n) {
    return [type, n](MsgpackWriter& w) { w.ext(type, std::vector<std::uint8_t>(n, 0x01)); };
  };
  const auto array = [](std::size_t n) {
    return [n](MsgpackWriter& w) {
      w.begin_array(n);
      for (std::size_t k = 0; k < n; ++k) w.null();
      w.end_array();
    };
  };
  // Every entry is the empty key a0 followed by nil c0, two bytes, so "map 15" is 8f followed by
  // 30 payload bytes.
  const auto map = [](std::size_t n) {
    return [n](MsgpackWriter& w) {
      w.begin_map(n);
      for (std::size_t k = 0; k < n; ++k) {
        w.key("");
        w.null();
      }
      w.end_map();
    };
  };
  constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
  constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  // Cases sit on both sides of each boundary: 127 fits the fixint 7f while 128 needs cc 80;
  // non-negative i64 values take the unsigned forms, so i max is cf 7f ff … rather than d3; 1.5 is
  // written as float 64 though float 32 holds it; bin has no fix form, so bin 0 is c4 00; fixext
  // serves payloads of 1, 2, 4, 8 and 16 bytes, while 0, 3 and 17 use c7 with the length before
  // the type byte.
  return {
      {"nil", [](MsgpackWriter& w) { w.null(); }, "c0", 0},
      {"false", [](MsgpackWriter& w) { w.boolean(false); }, "c2", 0},
      {"true", [](MsgpackWriter& w) { w.boolean(true); }, "c3", 0},
      {"u 0", u(0), "00", 0},
      {"u 127", u(127), "7f", 0},
      {"u 128", u(128), "cc 80", 0},
      {"u 255", u(255), "cc ff", 0},
      {"u 256", u(256), "cd 01 00", 0},
      {"u 65535", u(65535), "cd ff ff", 0},
      {"u 65536", u(65536), "ce 00 01 00 00", 0},
      {"u 2^32-1", u(0xffff'ffff), "ce ff ff ff ff", 0},
      {"u 2^32", u(0x1'0000'0000), "cf 00 00 00 01 00 00 00 00", 0},
      {"u max", u(u64_max), "cf ff ff ff ff ff ff ff ff", 0},
      {"i 0", i(0), "00", 0},
      {"i 127", i(127), "7f", 0},
      {"i 128 is unsigned", i(128), "cc 80", 0},
      {"i 65536 is unsigned", i(65536), "ce 00 01 00 00", 0},
      {"i max", i(i64_max), "cf 7f ff ff ff ff ff ff ff", 0},
      {"i -1", i(-1), "ff", 0},
      {"i -32", i(-32), "e0", 0},
      {"i -33", i(-33), "d0 df", 0},
      {"i -128", i(-128), "d0 80", 0},
      {"i -129", i(-129), "d1 ff 7f", 0},
      {"i -32768", i(-32768), "d1 80 00", 0},
      {"i -32769", i(-32769), "d2 ff ff 7f ff", 0},
      {"i -2^31", i(-2147483648LL), "d2 80 00 00 00", 0},
      {"i -2^31-1", i(-2147483649LL), "d3 ff ff ff ff 7f ff ff ff", 0},
      {"i min", i(i64_min), "d3 80 00 00 00 00 00 00 00", 0},
      {"f 1.5", f(1.5), "cb 3f f8 00 00 00 00 00 00", 0},
      {"f -0.0", f(-0.0), "cb 80 00 00 00 00 00 00 00", 0},
      {"f inf", f(std::numeric_limits<double>::infinity()), "cb 7f f0 00 00 00 00 00 00", 0},
      {"f nan", f(std::numeric_limits<double>::quiet_NaN()), "cb 7f f8 00 00 00 00 00 00", 0},
      {"str 0", str(0), "a0", 0},
      {"str 31", str(31), "bf", 31},
      {"str 32", str(32), "d9 20", 32},
      {"str 255", str(255), "d9 ff", 255},
      {"str 256", str(256), "da 01 00", 256},
      {"str 65535", str(65535), "da ff ff", 65535},
      {"str 65536", str(65536), "db 00 01 00 00", 65536},
      {"bin 0", bin(0), "c4 00", 0},
      {"bin 255", bin(255), "c4 ff", 255},
      {"bin 256", bin(256), "c5 01 00", 256},
      {"bin 65535", bin(65535), "c5 ff ff", 65535},
      {"bin 65536", bin(65536), "c6 00 01 00 00", 65536},
      {"array 0", array(0), "90", 0},
      {"array 15", array(15), "9f", 15},
      {"array 16", array(16), "dc 00 10", 16},
      {"array 65535", array(65535), "dc ff ff", 65535},
      {"array 65536", array(65536), "dd 00 01 00 00", 65536},
      {"map 0", map(0), "80", 0},
      {"map 15", map(15), "8f", 30},
      {"map 16", map(16), "de 00 10", 32},
      {"map 65535", map(65535), "de ff ff", 2 * 65535},
      {"map 65536", map(65536), "df 00 01 00 00", 2 * 65536},
      {"ext 0", ext(6, 0), "c7 00 06", 0},
      {"fixext 1", ext(1, 1), "d4 01", 1},
      {"fixext 2", ext(1, 2), "d5 01", 2},
      {"ext 3", ext(1, 3), "c7 03 01", 3},
      {"fixext 4, negative type", ext(-1, 4), "d6 ff", 4},
      {"fixext 8", ext(1, 8), "d7 01", 8},
      {"fixext 16", ext(1, 16), "d8 01", 16},
      {"ext 17", ext(1, 17), "c7 11 01", 17},
      {"ext 256", ext(1, 256), "c8 01 00 01", 256},
      {"ext 65536", ext(1, 65536), "c9 00 01 00 00 01", 65536},
  };
}

TEST(MsgpackWriter, ShortestFormAtEveryBoundaryAndReadsBack) {
  for (const WriterCase& c : writer_cases()) {
    SCOPED_TRACE(c.name);
    MsgpackWriter writer;
    c.write(writer);
    ASSERT_FALSE(writer.error());
    const std::string bytes = writer.take();
    const std::string header = unhex(c.header);
    // The total length proves the payload is exactly payload_size bytes, while only the header is
    // compared as text; "array 16" is dc 00 10 followed by sixteen c0 bytes.
    ASSERT_EQ(bytes.size(), header.size() + c.payload_size);
    EXPECT_EQ(hex(bytes.substr(0, header.size())), c.header);
    // Written in the shortest form, a value reads back and writes again to
    // the very same bytes; this checks the cursor at every boundary too.
    const auto again = reencode(bytes);
    ASSERT_TRUE(again) << again.error().message;
    // Equal bytes also show that copy_value's string call for a map key writes what key() wrote.
    EXPECT_TRUE(*again == bytes);
  }
}

// The same calls give an array of the values alone under Compact (92 01 a1 78, with no "a" or "b")
// and a map keyed by the field names under Named, so field() writes a key only in the Named
// layout.
TEST(MsgpackWriter, StructLayoutDecidesBetweenArrayAndMap) {
  const auto write_struct = [](MsgpackLayout layout) {
    MsgpackWriter writer(layout);
    writer.begin_struct(2);
    writer.field("a");
    writer.u64(1);
    writer.field("b");
    writer.string("x");
    writer.end_struct();
    return hex(writer.take());
  };
  EXPECT_EQ(write_struct(MsgpackLayout::Compact), "92 01 a1 78");
  EXPECT_EQ(write_struct(MsgpackLayout::Named), "82 a1 61 01 a1 62 a1 78");
}

TEST(MsgpackWriter, AppendsToTheCallersBufferAndSurvivesAMove) {
  std::string out = "xy";
  // Built over an existing string, the writer appends after its contents instead of replacing
  // them.
  MsgpackWriter appending(out, MsgpackLayout::Compact);
  appending.null();
  EXPECT_EQ(out, "xy\xc0");

  MsgpackWriter first;
  first.null();
  // The moved-to writer keeps the bytes the moved-from one wrote and goes on appending after them.
  MsgpackWriter moved = std::move(first);
  moved.boolean(true);
  EXPECT_EQ(hex(moved.take()), "c0 c3");
}

// ---------------------------------------------------------------------------
// Depth limit, both directions.

using Opener = std::function<void(MsgpackWriter&)>;
using Closer = std::function<void(MsgpackWriter&)>;

// One way of opening a nesting level, its matching close and the layout the writer needs for it;
// each opener leaves the writer expecting exactly one value.
struct Nesting {
  const char* name;
  MsgpackLayout layout;
  Opener open;
  Closer close;
};

const std::vector<Nesting>& nestings() {
  static const std::vector<Nesting> table{
      {"array", MsgpackLayout::Compact, [](MsgpackWriter& w) { w.begin_array(1); },
       [](MsgpackWriter& w) { w.end_array(); }},
      {"map", MsgpackLayout::Compact,
       [](MsgpackWriter& w) {
         // The key makes the next opened level, or the final nil, this entry's value.
         w.begin_map(1);
         w.key("k");
       },
       [](MsgpackWriter& w) { w.end_map(); }},
      {"compact struct", MsgpackLayout::Compact, [](MsgpackWriter& w) { w.begin_struct(1); },
       [](MsgpackWriter& w) { w.end_struct(); }},
      {"named struct", MsgpackLayout::Named,
       [](MsgpackWriter& w) {
         // Under Named a struct's field is named before its value; the compact struct opener calls
         // no field.
         w.begin_struct(1);
         w.field("k");
       },
       [](MsgpackWriter& w) { w.end_struct(); }},
  };
  return table;
}

// Opens every level, writes nil as the innermost value, then closes every level, and returns the
// writer's recorded error, which is the first failure in the sequence if there was one.
std::optional<Error> write_nested(const Nesting& nesting, std::size_t levels, MsgpackWriter& writer) {
  for (std::size_t k = 0; k < levels; ++k) nesting.open(writer);
  writer.null();
  for (std::size_t k = 0; k < levels; ++k) nesting.close(writer);
  return writer.error();
}

TEST(MsgpackWriter, NestsUpToTheDepthLimitAndNoFurther) {
  for (const Nesting& nesting : nestings()) {
    SCOPED_TRACE(nesting.name);
    MsgpackWriter at_limit(nesting.layout);
    EXPECT_FALSE(write_nested(nesting, kMaxDepth, at_limit));
    // Closing gives the levels back: a second document of the same depth fits.
    EXPECT_FALSE(write_nested(nesting, kMaxDepth, at_limit));
    const std::string both = at_limit.take();
    // Both documents are written the same way, so each is exactly half the output.
    const std::string first = both.substr(0, both.size() / 2);
    EXPECT_TRUE(both == first + first);
    // The cursor accepts what the writer produced at the limit, for each of the four shapes.
    EXPECT_TRUE(reencode(first));

    MsgpackWriter past_limit(nesting.layout);
    const auto error = write_nested(nesting, kMaxDepth + 1, past_limit);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "depth limit exceeded");
    // The first failure is the one kept.
    past_limit.begin_array(std::size_t{1} << 32);
    EXPECT_EQ(past_limit.error()->message, "depth limit exceeded");
  }
}

TEST(MsgpackCursor, NestsUpToTheDepthLimitAndNoFurther) {
  // kMaxDepth one-element arrays (91) around a nil; the map variant nests one-entry fixmaps keyed
  // "k" (81 a1 6b), one level too many.
  const std::string at_limit = repeated("\x91", kMaxDepth) + "\xc0";
  const std::string past_limit = repeated("\x91", kMaxDepth + 1) + "\xc0";
  const std::string maps_past_limit = repeated("\x81\xa1k", kMaxDepth + 1) + "\xc0";

  const auto walked = reencode(at_limit);
  ASSERT_TRUE(walked) << walked.error().message;
  EXPECT_TRUE(*walked == at_limit);
  EXPECT_TRUE(skip_document(at_limit));

  // Both the copying reader and the skipping reader refuse the extra level with the same message.
  for (const std::string& deep : {past_limit, maps_past_limit}) {
    EXPECT_EQ(reencode(deep).error().message, "depth limit exceeded");
    EXPECT_EQ(skip_document(deep).error().message, "depth limit exceeded");
  }
}

// ---------------------------------------------------------------------------
// Lengths beyond 32 bits cannot be written.

// A readable range of 2^32 + 1 bytes that costs no memory: pages are only
// reserved, and the writer must refuse the length before touching them.
class MsgpackWriterHugeLength : public ::testing::Test {
 protected:
  // 2^32 + 1 = 4294967297, one more than a 32-bit length field can hold.
  static constexpr std::size_t kSize = (std::size_t{1} << 32) + 1;
  void SetUp() override {
    // PROT_READ with MAP_NORESERVE reserves address space without committing memory, which is why
    // the writer must refuse the length before reading any byte of the range.
    void* mapped = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
    data_ = static_cast<const std::uint8_t*>(mapped);
  }
  void TearDown() override {
    // Unmaps only when SetUp got a mapping; after a skip data_ is still null.
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), kSize);
  }
  std::span<const std::uint8_t> bytes() const { return {data_, kSize}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_), kSize}; }
  const std::uint8_t* data_ = nullptr;
};

TEST_F(MsgpackWriterHugeLength, RefusedBeyond32Bits) {
  // The writer is built with the Named layout, so begin_struct writes a map header and fails with
  // the map's message.
  const std::vector<std::pair<std::string, std::function<void(MsgpackWriter&)>>> cases{
      {"str length 4294967297", [&](MsgpackWriter& w) { w.string(text()); }},
      {"bin length 4294967297", [&](MsgpackWriter& w) { w.bytes(bytes()); }},
      {"ext length 4294967297", [&](MsgpackWriter& w) { w.ext(1, bytes()); }},
      {"array length 4294967297", [](MsgpackWriter& w) { w.begin_array(kSize); }},
      {"map length 4294967297", [](MsgpackWriter& w) { w.begin_map(kSize); }},
      {"map length 4294967297", [](MsgpackWriter& w) { w.begin_struct(kSize); }},
  };
  for (const auto& [expected, write] : cases) {
    SCOPED_TRACE(expected);
    MsgpackWriter writer(MsgpackLayout::Named);
    write(writer);
    ASSERT_TRUE(writer.error());
    // Only the start of the message is compared, so any text after the length does not matter.
    EXPECT_TRUE(writer.error()->message.starts_with(expected)) << writer.error()->message;
    // Nothing reaches the output when a length is refused, not even part of a header.
    EXPECT_TRUE(writer.out().empty());
  }
}

// ---------------------------------------------------------------------------
// Cursor: what each form yields.

TEST(MsgpackCursor, YieldsOneTokenPerForm) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"c0", "Null"},
      {"c2", "Bool false"},
      {"c3", "Bool true"},
      {"7f", "UInt 127"},
      {"e0", "Int -32"},
      {"cc ff", "UInt 255"},
      {"cf ff ff ff ff ff ff ff ff", "UInt 18446744073709551615"},
      // The signed forms with non-negative values read as unsigned.
      {"d0 7f", "UInt 127"},
      {"d3 00 00 00 00 00 00 00 00", "UInt 0"},
      {"d0 ff", "Int -1"},
      {"d1 ff 7f", "Int -129"},
      {"d2 80 00 00 00", "Int -2147483648"},
      {"d3 80 00 00 00 00 00 00 00", "Int -9223372036854775808"},
      {"ca 3f c0 00 00", "Float 1.5 f32"},
      {"ca 7f 80 00 00", "Float inf f32"},
      {"cb 3f f8 00 00 00 00 00 00", "Float 1.5"},
      {"a2 c3 a9", "String \xc3\xa9"},
      {"d9 00", "String "},
      // Text that is not UTF-8 is handed over as bytes.
      {"a2 c3 28", "Bytes c3 28"},
      {"a3 ed a0 80", "Bytes ed a0 80"},
      {"c4 02 00 ff", "Bytes 00 ff"},
      {"c6 00 00 00 00", "Bytes "},
      {"d4 07 aa", "Ext 7 aa"},
      {"d6 ff 5a 4a f6 a5", "Ext -1 5a 4a f6 a5"},
      {"c7 00 05", "Ext 5 "},
      {"c8 00 02 80 01 02", "Ext -128 01 02"},
      {"93 01 02 03", "Array 3"},
      {"dd 00 00 00 01 c0", "Array 1"},
      {"82 a1 61 01 a1 62 02", "Map 2"},
      {"de 00 01 c0 c0", "Map 1"},
  };
  // After next() each case skips the rest of the value and then requires the input to be used up,
  // so every declared length must match its bytes; dd 00 00 00 01 c0 is an array 32 header for a
  // single nil.
  for (const auto& [bytes, expected] : cases) {
    SCOPED_TRACE(bytes);
    const std::string input = unhex(bytes);
    MsgpackCursor cursor(input);
    const auto token = cursor.next();
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(token_text(*token), expected);
    EXPECT_TRUE(cursor.skip(*token));
    EXPECT_TRUE(cursor.finish());
  }
}

TEST(MsgpackCursor, WalksMapsByEntryAndSkipsNestedValues) {
  // [[1, [2, 3]], {"a": [4], 5: {}}, 6]
  const std::string input = unhex("93 92 01 92 02 03 82 a1 61 91 04 05 80 06");
  MsgpackCursor cursor(input);
  // The bytes are 93 for the outer array, 92 01 92 02 03 for [1, [2, 3]], 82 a1 61 91 04 05 80 for
  // the map and 06 last.
  ASSERT_EQ(token_text(*cursor.next()), "Array 3");

  ASSERT_TRUE(*cursor.more());
  const auto inner = cursor.next();
  ASSERT_EQ(token_text(*inner), "Array 2");
  ASSERT_TRUE(cursor.skip(*inner));

  ASSERT_TRUE(*cursor.more());
  ASSERT_EQ(token_text(*cursor.next()), "Map 2");
  ASSERT_TRUE(*cursor.more());
  EXPECT_EQ(token_text(*cursor.next()), "String a");
  const auto value = cursor.next();
  ASSERT_EQ(token_text(*value), "Array 1");
  ASSERT_TRUE(cursor.skip(*value));
  ASSERT_TRUE(*cursor.more());  // asked once per entry, before its key
  EXPECT_EQ(token_text(*cursor.next()), "UInt 5");
  const auto empty = cursor.next();
  ASSERT_EQ(token_text(*empty), "Map 0");
  ASSERT_TRUE(cursor.skip(*empty));
  // This false closes the map and returns to the outer array, whose own more() comes next.
  ASSERT_FALSE(*cursor.more());

  ASSERT_TRUE(*cursor.more());
  EXPECT_EQ(token_text(*cursor.next()), "UInt 6");
  ASSERT_FALSE(*cursor.more());
  EXPECT_TRUE(cursor.finish());
  // All 14 bytes of the input have been consumed.
  EXPECT_EQ(cursor.offset(), 14u);
}

TEST(MsgpackCursor, NeverReadsPastTheValueItWasGiven) {
  // A type reader that asks for more elements than an array holds must get
  // an error, not the bytes of the value that follows it.
  const std::string array_input = unhex("92 91 01 02");
  MsgpackCursor in_array(array_input);
  ASSERT_TRUE(in_array.next());
  ASSERT_TRUE(in_array.next());
  // Array 2, Array 1 and UInt 1 come out; the fourth call is refused because the inner array is
  // used up and no more() was asked to leave it, so the 02 belonging to the outer array is never
  // handed out.
  ASSERT_TRUE(in_array.next());
  EXPECT_FALSE(in_array.next());

  const std::string top_input = unhex("01 02");
  MsgpackCursor at_top(top_input);
  ASSERT_TRUE(at_top.next());
  EXPECT_FALSE(at_top.next());
  // At the top level only one value is allowed, so the 02 after it counts as trailing input.
  EXPECT_EQ(at_top.finish().error().message, "trailing characters");
  EXPECT_FALSE(at_top.more());
}

TEST(MsgpackCursor, RefusesMalformedInput) {
  // Declared lengths are checked against the bytes left before any element is read: a map of
  // 4294967295 entries needs 2 * 4294967295 = 8589934590 keys and values of at least one byte
  // each, and only 2 bytes are present.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "unexpected end of input"},
      {"c1", "invalid MessagePack: reserved byte 0xc1"},
      {"91 c1", "invalid MessagePack: reserved byte 0xc1"},
      {"cd 01", "unexpected end of input"},
      {"d4 01", "unexpected end of input: 1 bytes declared, 0 bytes left"},
      {"c7 05", "unexpected end of input"},
      // Declared lengths far beyond the input fail at the header.
      {"db ff ff ff ff 61 62", "unexpected end of input: 4294967295 bytes declared, 2 bytes left"},
      {"c6 ff ff ff ff 00", "unexpected end of input: 4294967295 bytes declared, 1 bytes left"},
      {"c9 ff ff ff ff 01 00", "unexpected end of input: 4294967295 bytes declared, 1 bytes left"},
      {"dd ff ff ff ff c0 c0", "unexpected end of input: 4294967295 elements declared, 2 bytes left"},
      {"df ff ff ff ff c0 c0", "unexpected end of input: 8589934590 keys and values declared, 2 bytes left"},
      {"dc 00 03 c0 c0", "unexpected end of input: 3 elements declared, 2 bytes left"},
      {"81 c0", "unexpected end of input: 2 keys and values declared, 1 bytes left"},
  };
  for (const auto& [bytes, expected] : cases) {
    SCOPED_TRACE(bytes);
    const std::string input = unhex(bytes);
    MsgpackCursor cursor(input);
    auto failure = cursor.next();
    // A header that passes that check, such as 91 in "91 c1", yields a container token, and the
    // error comes from its first element.
    if (failure) failure = cursor.next();  // the first element of a container
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error().message, expected);
    EXPECT_FALSE(failure.error().has_position);
    // The skipping path reports the same message as the token path.
    EXPECT_EQ(skip_document(unhex(bytes)).error().message, expected);
  }
}

TEST(MsgpackCursor, EveryTruncationOfADocumentFails) {
  const std::string document = unhex(
      "82"                                        // map of 2
      "a4 6b 69 6e 64"                            //   "kind"
      "93 cd 01 00 d1 ff 7f ca 3f c0 00 00"       //   [256, -129, 1.5f]
      "c4 02 00 ff"                               //   bin key
      "83 d9 03 61 62 63 c7 02 05 01 02"          //   {"abc": ext 5,
      "a1 78 dc 00 02 c3 cb 40 09 21 fb 54 44 2d 18"  // "x": [true, pi],
      "cf 00 00 00 01 00 00 00 00 d8 01 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f");  // 2^32: fixext 16}
  // The whole document reads and skips without error, so any failure below comes from truncation
  // alone.
  ASSERT_TRUE(reencode(document));
  ASSERT_TRUE(skip_document(document));
  // Every proper prefix, from empty up to one byte short, must fail as an end of input on both the
  // copying and the skipping path, never as another error or a success.
  for (std::size_t length = 0; length < document.size(); ++length) {
    SCOPED_TRACE(length);
    const std::string_view prefix = std::string_view(document).substr(0, length);
    const auto walked = reencode(prefix);
    ASSERT_FALSE(walked);
    EXPECT_TRUE(walked.error().message.starts_with("unexpected end of input")) << walked.error().message;
    const auto skipped = skip_document(prefix);
    ASSERT_FALSE(skipped);
    EXPECT_TRUE(skipped.error().message.starts_with("unexpected end of input")) << skipped.error().message;
  }
}

TEST(MsgpackCursor, ErrorTextsOfTheTypeReaders) {
  // The cursor is given empty input, so the texts of the type readers cannot depend on anything
  // read.
  MsgpackCursor cursor("");
  EXPECT_EQ(cursor.too_many_elements(4).message, "array had incorrect length, expected 4");
  const Error error = cursor.error("missing field `id`");
  EXPECT_EQ(error.message, "missing field `id`");
  EXPECT_FALSE(error.has_position);
}

// ---------------------------------------------------------------------------

TEST(MsgpackUtf8, AcceptsExactlyWellFormedSequences) {
  // Well-formed means the shortest encoding of a scalar value: overlong forms, the surrogates
  // U+D800 to U+DFFF, values above U+10FFFF, lead bytes f5 and up, and sequences cut short or with
  // a missing continuation are all refused.
  const std::vector<std::pair<std::string, bool>> cases{
      {"", true},
      {"41", true},
      {"7f", true},
      {"c2 80", true},
      {"df bf", true},
      {"e0 a0 80", true},
      {"ed 9f bf", true},   // U+D7FF, just below the surrogates
      {"ee 80 80", true},   // U+E000, just above them
      {"ef bf bf", true},
      {"f0 90 80 80", true},
      {"f4 8f bf bf", true},  // U+10FFFF
      {"80", false},          // a lone continuation byte
      {"bf", false},
      {"c0 80", false},       // overlong NUL
      {"c1 bf", false},       // overlong
      {"e0 80 80", false},    // overlong
      {"e0 9f bf", false},    // overlong
      {"f0 80 80 80", false}, // overlong
      {"f0 8f bf bf", false}, // overlong
      {"ed a0 80", false},    // U+D800
      {"ed bf bf", false},    // U+DFFF
      {"f4 90 80 80", false}, // U+110000
      {"f5 80 80 80", false},
      {"f8 88 80 80 80", false},
      {"ff", false},
      {"c2", false},          // cut short
      {"e1 80", false},
      {"f1 80 80", false},
      {"c2 41", false},       // continuation missing
      {"e1 80 41", false},
      {"f1 80 80 41", false},
      {"e1 41 80", false},
  };
  for (const auto& [bytes, valid] : cases) {
    EXPECT_EQ(valid_utf8(unhex(bytes)), valid) << bytes;
  }
}

TEST(MsgpackUtf8, FindsFaultsAtEveryOffsetOfTheAsciiFastPath) {
  const std::string ascii(24, 'a');
  // The inserted sequence goes at every offset from 0 to 24 of the 24-byte ASCII text, so each
  // valid and each faulty sequence is met before, inside and after the ASCII run.
  for (std::size_t at = 0; at <= ascii.size(); ++at) {
    SCOPED_TRACE(at);
    const std::string head = ascii.substr(0, at);
    const std::string tail = ascii.substr(at);
    EXPECT_TRUE(valid_utf8(head + "\xc3\xa9" + tail));
    EXPECT_TRUE(valid_utf8(head + "\xf0\x9f\x98\x80" + tail));
    EXPECT_FALSE(valid_utf8(head + "\x80" + tail));
    EXPECT_FALSE(valid_utf8(head + "\xed\xa0\x80" + tail));
    // The truncated sequence is the last thing in the text, so the check must notice the input
    // ending in the middle of a sequence.
    EXPECT_FALSE(valid_utf8(head + "\xe2\x82"));  // cut short at the very end
  }
}

}  // namespace
}  // namespace marlune::codec
