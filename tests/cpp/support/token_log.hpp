// The tokens a cursor yields for a whole document, one word each, containers
// bracketed ("{2 s:a [ u1 ] }" with counts); reading stops at the first error,
// logged as " !<error text>".
#pragma once

#include <string>
#include <vector>

#include "codec/token.hpp"

namespace marlune::testing {

// Walks a cursor through one document and renders each token as one word in a space-separated
// string that tests compare against. The first token comes from next(); each array or map then
// pushes onto a stack of open containers. While that stack is non-empty, more() asks whether the
// innermost container has another entry, and a false answer closes it with "]" or "}". A map entry
// takes two next() calls, key then value, and an array entry takes one. When the stack empties,
// finish() runs and any error it reports is appended.
template <class Cursor>
std::string token_log(Cursor& cursor, bool with_counts = false) {
  using codec::Kind;
  std::string log;
  std::vector<bool> is_map;
  auto emit = [&](codec::Result<codec::Token> t) {
    if (!t) {
      log += " !" + t.error().to_string();
      return false;
    }
    std::string word;
    switch (t->kind) {
      case Kind::Null: word = "null"; break;
      case Kind::Bool: word = t->boolean ? "true" : "false"; break;
      case Kind::UInt: word = "u" + std::to_string(t->u); break;
      case Kind::Int: word = "i" + std::to_string(t->i); break;
      case Kind::Float: word = "f" + codec::float_text(t->f); break;
      case Kind::String: word = "s:" + std::string(t->text); break;
      case Kind::Array: word = "["; break;
      case Kind::Map: word = "{"; break;
      default: word = "?"; break;
    }
    if (with_counts && (t->kind == Kind::Array || t->kind == Kind::Map)) word += std::to_string(t->count);
    // Only arrays and maps push, so a scalar at the top level never enters the loop and goes
    // straight to finish(); an error on that first token returns before finish() is called.
    if (t->kind == Kind::Array || t->kind == Kind::Map) is_map.push_back(t->kind == Kind::Map);
    log += (log.empty() ? "" : " ") + word;
    return true;
  };
  if (!emit(cursor.next())) return log;
  while (!is_map.empty()) {
    auto more = cursor.more();
    if (!more) return log + " !" + more.error().to_string();
    if (!*more) {
      log += is_map.back() ? " }" : " ]";
      is_map.pop_back();
      continue;
    }
    if (is_map.back() && !emit(cursor.next())) return log;
    if (!emit(cursor.next())) return log;
  }
  if (auto end = cursor.finish(); !end) log += " !" + end.error().to_string();
  return log;
}

}  // namespace marlune::testing
