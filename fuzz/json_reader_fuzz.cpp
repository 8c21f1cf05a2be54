// Feeds arbitrary bytes to the JSON text reader. Whatever it accepts must write
// out as text that reads back to the same value and the same text, and the
// value cursor must yield the tokens that the text cursor yields for that text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json_reader.hpp"
#include "codec/json_value.hpp"

namespace {

using marlune::codec::Kind;
using marlune::codec::Token;

void check(bool condition) {
  if (!condition) std::abort();
}

bool same_token(const Token& a, const Token& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Bool: return a.boolean == b.boolean;
    case Kind::UInt: return a.u == b.u;
    case Kind::Int: return a.i == b.i;
    case Kind::Float: return a.f == b.f;
    case Kind::String: return a.text == b.text;
    default: return true;
  }
}

// Walks both cursors in step over one document.
template <class A, class B>
void walk_in_step(A& a, B& b) {
  std::vector<bool> is_map;
  auto step = [&] {
    auto ta = a.next();
    auto tb = b.next();
    check(ta.has_value() && tb.has_value() && same_token(*ta, *tb));
    if (ta->kind == Kind::Array || ta->kind == Kind::Map) is_map.push_back(ta->kind == Kind::Map);
  };
  step();
  while (!is_map.empty()) {
    auto ma = a.more();
    auto mb = b.more();
    check(ma.has_value() && mb.has_value() && *ma == *mb);
    if (!*ma) {
      is_map.pop_back();
      continue;
    }
    if (is_map.back()) step();
    step();
  }
  check(a.finish().has_value() && b.finish().has_value());
}

// Reads the document token by token, skipping every other container: skip()
// must accept whatever the full reader accepts.
bool read_with_skips(std::string_view text) {
  marlune::codec::JsonTextCursor cursor(text);
  std::vector<bool> is_map;  // the containers being read, not skipped
  bool skip_this = false;
  auto take = [&]() -> bool {
    auto t = cursor.next();
    if (!t) return false;
    if (t->kind != Kind::Array && t->kind != Kind::Map) return true;
    skip_this = !skip_this;
    if (skip_this) return cursor.skip(*t).has_value();
    is_map.push_back(t->kind == Kind::Map);
    return true;
  };
  if (!take()) return false;
  while (!is_map.empty()) {
    auto more = cursor.more();
    if (!more) return false;
    if (!*more) {
      is_map.pop_back();
      continue;
    }
    if (is_map.back() && !cursor.next()) return false;  // the key
    if (!take()) return false;
  }
  return cursor.finish().has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = marlune::json::parse(text);
  if (!value) {
    check(value.error().has_position && !value.error().message.empty());
    read_with_skips(text);  // must not crash either way
    return 0;
  }
  check(read_with_skips(text));
  const std::string written = marlune::json::to_string(*value);
  auto again = marlune::json::parse(written);
  check(again.has_value() && *again == *value);
  check(marlune::json::to_string(*again) == written);

  marlune::codec::JsonTextCursor text_cursor(written);
  marlune::json::JsonValueCursor value_cursor(*value);
  walk_in_step(text_cursor, value_cursor);
  return 0;
}
