// Field values and records: the unit of data the client stores and reads.
// A value is written untagged (the plain datum of its payload), so reading
// back yields only the shapes the formats can tell apart.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codec/io.hpp"
#include "model/scalars.hpp"

namespace marlune::json {
class Value;
}

namespace marlune::types {

class FieldType;

// A map from field name to value. Field order is not part of a record, but
// this map keeps insertion order, so a caller gets fields back in the order
// the server sent them; storing a name again replaces its value in place.
class FieldMap {
 public:
  using Entry = std::pair<std::string, FieldType>;

  FieldMap();
  FieldMap(const FieldMap& other);
  FieldMap(FieldMap&&) noexcept;
  FieldMap& operator=(const FieldMap& other);
  FieldMap& operator=(FieldMap&&) noexcept;
  ~FieldMap();

  // Inserts or replaces; returns the stored value.
  FieldType& insert_or_assign(std::string name, FieldType value);
  const FieldType* find(std::string_view name) const;
  FieldType* find(std::string_view name);
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  bool erase(std::string_view name);
  void clear();
  void reserve(std::size_t n);

  // Defined below FieldType: an entry is complete only there.
  std::size_t size() const;
  bool empty() const;
  const Entry* begin() const;
  const Entry* end() const;
  Entry* begin();  // rename nothing through these: the index is by name
  Entry* end();

  // Same fields with equal values, in any order.
  friend bool operator==(const FieldMap& a, const FieldMap& b);

 private:
  std::size_t position(std::string_view name) const;  // size() when absent
  void rebuild_index();

  std::vector<Entry> entries_;
  // Open-addressing table of entry positions + 1, built only for maps large
  // enough that a linear scan would cost more than hashing.
  std::unique_ptr<std::vector<std::uint32_t>> index_;
};

using Record = FieldMap;

// An integer, float or decimal number.
class NumberValue {
 public:
  enum class Kind : std::uint8_t { Integer, Float, Decimal };

  NumberValue(std::int64_t i) : v_(i) {}
  NumberValue(double f) : v_(f) {}
  NumberValue(Decimal d) : v_(d) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  std::int64_t as_integer() const { return std::get<0>(v_); }
  double as_float() const { return std::get<1>(v_); }
  const Decimal& as_decimal() const { return std::get<2>(v_); }

  friend bool operator==(const NumberValue&, const NumberValue&) = default;

 private:
  std::variant<std::int64_t, double, Decimal> v_;
};

class FieldType {
 public:
  // Declaration order: the order in which untagged reading tries variants.
  enum class Kind : std::uint8_t {
    String,
    Integer,
    Float,
    Number,
    Boolean,
    Object,
    Array,
    Set,
    Vector,
    DateTime,
    UUID,
    Decimal,
    Duration,
    Binary,
    Bytes,
    Null,
  };
  using List = std::vector<FieldType>;
  using ByteVector = std::vector<std::uint8_t>;

  FieldType() : v_(std::in_place_index<15>) {}

  static FieldType string(std::string s) { return FieldType(std::in_place_index<0>, std::move(s)); }
  static FieldType integer(std::int64_t i) { return FieldType(std::in_place_index<1>, i); }
  static FieldType floating(double f) { return FieldType(std::in_place_index<2>, f); }
  static FieldType number(NumberValue n) { return FieldType(std::in_place_index<3>, n); }
  static FieldType boolean(bool b) { return FieldType(std::in_place_index<4>, b); }
  static FieldType object(FieldMap m) { return FieldType(std::in_place_index<5>, std::move(m)); }
  static FieldType array(List l) { return FieldType(std::in_place_index<6>, ListOf<6>{std::move(l)}); }
  static FieldType set(List l) { return FieldType(std::in_place_index<7>, ListOf<7>{std::move(l)}); }
  static FieldType vector(List l) { return FieldType(std::in_place_index<8>, ListOf<8>{std::move(l)}); }
  static FieldType date_time(DateTime t) { return FieldType(std::in_place_index<9>, t); }
  static FieldType uuid(Uuid u) { return FieldType(std::in_place_index<10>, u); }
  static FieldType decimal(Decimal d) { return FieldType(std::in_place_index<11>, d); }
  static FieldType duration(Duration d) { return FieldType(std::in_place_index<12>, d); }
  static FieldType binary(ByteVector b) { return FieldType(std::in_place_index<13>, BytesOf<13>{std::move(b)}); }
  static FieldType bytes(ByteVector b) { return FieldType(std::in_place_index<14>, BytesOf<14>{std::move(b)}); }
  static FieldType null() { return FieldType(); }

  // From a JSON value: null, boolean, string, integer (a non-negative one
  // above the signed 64-bit range becomes a float), float, array, object.
  static FieldType from(const json::Value& value);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  const std::string& as_string() const { return std::get<0>(v_); }
  std::int64_t as_integer() const { return std::get<1>(v_); }
  double as_float() const { return std::get<2>(v_); }
  const NumberValue& as_number() const { return std::get<3>(v_); }
  bool as_boolean() const { return std::get<4>(v_); }
  const FieldMap& as_object() const { return std::get<5>(v_); }
  FieldMap& as_object() { return std::get<5>(v_); }
  // The elements of an Array, Set or Vector.
  const List& as_list() const;
  List& as_list();
  const DateTime& as_date_time() const { return std::get<9>(v_); }
  const Uuid& as_uuid() const { return std::get<10>(v_); }
  const Decimal& as_decimal() const { return std::get<11>(v_); }
  const Duration& as_duration() const { return std::get<12>(v_); }
  // The bytes of a Binary or Bytes value.
  const ByteVector& as_bytes() const;

  friend bool operator==(const FieldType&, const FieldType&) = default;

 private:
  template <int Tag>
  struct ListOf {
    List items;
    friend bool operator==(const ListOf&, const ListOf&) = default;
  };
  template <int Tag>
  struct BytesOf {
    ByteVector bytes;
    friend bool operator==(const BytesOf&, const BytesOf&) = default;
  };

  template <std::size_t I, class... A>
  explicit FieldType(std::in_place_index_t<I> i, A&&... a) : v_(i, std::forward<A>(a)...) {}

  std::variant<std::string, std::int64_t, double, NumberValue, bool, FieldMap, ListOf<6>, ListOf<7>, ListOf<8>,
               DateTime, Uuid, Decimal, Duration, BytesOf<13>, BytesOf<14>, std::monostate>
      v_;
};

inline std::size_t FieldMap::size() const { return entries_.size(); }
inline bool FieldMap::empty() const { return entries_.empty(); }
inline const FieldMap::Entry* FieldMap::begin() const { return entries_.data(); }
inline const FieldMap::Entry* FieldMap::end() const { return entries_.data() + entries_.size(); }
inline FieldMap::Entry* FieldMap::begin() { return entries_.data(); }
inline FieldMap::Entry* FieldMap::end() { return entries_.data() + entries_.size(); }

}  // namespace marlune::types
