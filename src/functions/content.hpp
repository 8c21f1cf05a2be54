// A JSON value as read, kept aside before its meaning is known: the tag of a
// stage may come last, so the rest of the stage is held here and the kind's
// reader takes it over without reading text again. Unlike json::Value, an
// object keeps its entries in the order read, repeated keys included: the
// readers report a repeated field, and the first error in entry order.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "codec/concepts.hpp"
#include "codec/json_value.hpp"

namespace marlune::functions {

class Content {
 public:
  using Array = std::vector<Content>;
  using Entry = std::pair<std::string, Content>;
  using Object = std::vector<Entry>;

  Content() = default;  // null
  explicit Content(bool b) : v_(b) {}
  explicit Content(std::uint64_t u) : v_(u) {}
  explicit Content(std::int64_t i) : v_(i) {}  // negative integers only, as the JSON reader gives them
  explicit Content(double f) : v_(f) {}
  explicit Content(std::string s) : v_(std::move(s)) {}
  explicit Content(Array a) : v_(std::move(a)) {}
  explicit Content(Object o) : v_(std::move(o)) {}

  bool is_null() const { return v_.index() == 0; }
  bool is_number() const { return v_.index() >= 2 && v_.index() <= 4; }
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::uint64_t* as_u64() const { return std::get_if<std::uint64_t>(&v_); }
  const std::int64_t* as_i64() const { return std::get_if<std::int64_t>(&v_); }
  const double* as_f64() const { return std::get_if<double>(&v_); }
  std::string* as_string() { return std::get_if<std::string>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }

  // The number as a double (integers converted); is_number() must hold.
  double number() const;

  // The token a cursor would give for this value, for the reader messages
  // that describe what was found ("integer `5`", "map", ...). A string's
  // token points into this value.
  codec::Token token() const;

  // As a JSON value: objects with their keys in ascending byte order, a key
  // repeated in one object keeping its last value.
  json::Value into_json() &&;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

// Reads the rest of a value whose first token the cursor gave. Containers
// count towards the cursor's nesting limit, which bounds the recursion.
template <codec::Cursor C>
codec::Result<Content> read_content(C& c, const codec::Token& t) {
  using codec::Kind;
  switch (t.kind) {
    case Kind::Null: return Content();
    case Kind::Bool: return Content(t.boolean);
    case Kind::UInt: return Content(t.u);
    case Kind::Int: return Content(t.i);
    case Kind::Float: return Content(t.f);
    case Kind::String: return Content(std::string(t.text));
    case Kind::Array: {
      Content::Array items;
      for (;;) {
        auto more = c.more();
        if (!more) return codec::fail(std::move(more.error()));
        if (!*more) return Content(std::move(items));
        auto item_token = c.next();
        if (!item_token) return codec::fail(std::move(item_token.error()));
        auto item = read_content(c, *item_token);
        if (!item) return item;
        items.push_back(std::move(*item));
      }
    }
    case Kind::Map: {
      Content::Object entries;
      for (;;) {
        auto more = c.more();
        if (!more) return codec::fail(std::move(more.error()));
        if (!*more) return Content(std::move(entries));
        auto key = c.next();
        if (!key) return codec::fail(std::move(key.error()));
        if (key->kind != Kind::String) return codec::fail(c.error(codec::invalid_type(*key, "a string")));
        std::string name(key->text);  // the key's text lives only until the next call
        auto value_token = c.next();
        if (!value_token) return codec::fail(std::move(value_token.error()));
        auto value = read_content(c, *value_token);
        if (!value) return value;
        entries.emplace_back(std::move(name), std::move(*value));
      }
    }
    case Kind::Bytes:
    case Kind::Ext: break;
  }
  return codec::fail(c.error(codec::invalid_type(t, "any valid JSON value")));
}

}  // namespace marlune::functions
