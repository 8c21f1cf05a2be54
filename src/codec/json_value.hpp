// The in-memory JSON value: null, boolean, number (unsigned, signed or float,
// kept apart), string, array, object. An object keeps its members sorted by key
// in ascending byte order, so every object is written with sorted keys.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codec/concepts.hpp"

namespace marlune::json {

class Value;
using Array = std::vector<Value>;
struct ObjectAccess;  // lets the readers adopt a whole member list at once

// Members sorted by key (byte order); a key occurs once.
class Object {
 public:
  using Member = std::pair<std::string, Value>;

  Object() = default;
  Object(std::initializer_list<Member> members);

  // Inserts or replaces (a repeated key keeps the last value). Returns the stored value.
  Value& insert(std::string key, Value value);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool erase(std::string_view key);

  // Defined below Value: a vector member function used in a class body while
  // Value is still incomplete is instantiated too early by some compilers.
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;
  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();
  void reserve(std::size_t n);

  friend bool operator==(const Object&, const Object&);

 private:
  friend struct ObjectAccess;
  std::vector<Member> members_;
};

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(std::uint64_t u) : v_(u) {}
  Value(std::int64_t i);  // non-negative values are stored as unsigned, like the readers do
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(double f) : v_(f) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  bool is_null() const { return v_.index() == 0; }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_u64() const { return std::holds_alternative<std::uint64_t>(v_); }
  bool is_i64() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_f64() const { return std::holds_alternative<double>(v_); }
  bool is_number() const { return is_u64() || is_i64() || is_f64(); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }

  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  const Storage& storage() const { return v_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage v_;
};

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }

// Compact JSON text of a value (objects in key order, non-finite floats as null).
std::string to_string(const Value& value);

// Whether a value opens more than `limit` arrays and objects at once. The
// walk stops one level past the limit, so its own depth stays bounded.
bool deeper_than(const Value& value, std::size_t limit);

// Parses a whole JSON text into a value (trailing whitespace allowed), with
// the rules and error texts of codec::JsonTextCursor; a repeated key keeps its
// last value.
codec::Result<Value> parse(std::string_view text);

// Reads tokens from a JSON value, for the same type readers as JSON text: the
// tokens that text would give (members in key order), with `count` set on
// arrays and maps. Positions are not tracked; human-readable. Opening a
// container deeper than kMaxDepth fails with "recursion limit exceeded".
class JsonValueCursor {
 public:
  explicit JsonValueCursor(const Value& root);
  codec::Result<codec::Token> next();
  codec::Result<bool> more();
  codec::Result<void> skip(const codec::Token& token);
  codec::Result<void> finish();
  codec::Error error(std::string message) const;
  codec::Error too_many_elements(std::size_t expected) const;  // "invalid length {len}, expected fewer elements in array"
  static constexpr bool human_readable = true;

 private:
  struct Frame {
    const Value* container;
    std::size_t index;     // next element / member
    bool key_pending;      // maps: the next next() yields the key of member `index`
  };
  const Value* root_;
  bool started_ = false;
  std::vector<Frame> stack_;
};

// Builds a JSON value from sink calls (keys land sorted).
class JsonValueBuilder {
 public:
  void null();
  void boolean(bool b);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);  // non-negative values stored as unsigned
  void f64(double v);        // non-finite values become null
  void string(std::string_view s);
  void bytes(std::span<const std::uint8_t> b);  // an array of integers
  void begin_array(std::size_t n);
  void end_array();
  void begin_map(std::size_t n);
  void key(std::string_view k);
  void end_map();
  void begin_struct(std::size_t n) { begin_map(n); }
  void field(std::string_view k) { key(k); }
  void end_struct() { end_map(); }
  static constexpr bool human_readable = true;

  // The finished value (call once, after the top value is complete).
  Value take();

 private:
  void put(Value v);
  void close();
  struct Frame {
    Value container;
    std::string pending_key;
  };
  std::vector<Frame> stack_;
  Value result_;
};

}  // namespace marlune::json
