/*
 * Implements the field-name map and the out-of-line parts of the field value type, then
 * instantiates their codec entry points. A FieldMap stores entries in a vector in insertion order.
 * Once it holds 16 or more entries, it also keeps a linear-probing hash table of entry positions
 * plus one. position() is the single lookup path: it scans the vector when no table exists and
 * probes the table otherwise. Every mutator leaves the table matching the vector. FieldType::from
 * converts a parsed JSON tree recursively, with JSON objects becoming FieldMaps.
 */
#include "model/field_type.hpp"

#include <functional>

#include "codec/json_value.hpp"
#include "model/field_type_codec.hpp"

namespace marlune::types {
namespace {

// Below this many fields a linear scan beats hashing.
constexpr std::size_t kIndexThreshold = 16;

std::size_t hash_name(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

FieldMap::FieldMap() = default;
FieldMap::FieldMap(FieldMap&&) noexcept = default;
FieldMap& FieldMap::operator=(FieldMap&&) noexcept = default;
FieldMap::~FieldMap() = default;

// index_ is a unique_ptr and cannot be shared, so a copy takes only the entries and builds its own
// table sized for them.
FieldMap::FieldMap(const FieldMap& other) : entries_(other.entries_) { rebuild_index(); }

FieldMap& FieldMap::operator=(const FieldMap& other) {
  if (this != &other) {
    entries_ = other.entries_;
    rebuild_index();
  }
  return *this;
}


void FieldMap::reserve(std::size_t n) { entries_.reserve(n); }

void FieldMap::clear() {
  entries_.clear();
  index_.reset();
}

// Only mutating members build the table, so concurrent readers of one map
// never race on it.
void FieldMap::rebuild_index() {
  if (entries_.size() < kIndexThreshold) {
    index_.reset();
    return;
  }
  // Picks the smallest power of two that is at least 32 and at least twice the entry count,
  // keeping the load at or below half. For example, 40 entries go 32, 64, 128.
  std::size_t capacity = 32;
  while (capacity < entries_.size() * 2) capacity *= 2;
  if (!index_) index_ = std::make_unique<std::vector<std::uint32_t>>();
  // Zero marks an empty slot, which is why each slot stores the entry position plus one.
  index_->assign(capacity, 0);
  const std::size_t mask = capacity - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // Masking works only because the capacity is a power of two, and collisions step to the next
    // slot.
    std::size_t slot = hash_name(entries_[i].first) & mask;
    while ((*index_)[slot] != 0) slot = (slot + 1) & mask;
    (*index_)[slot] = static_cast<std::uint32_t>(i + 1);
  }
}

std::size_t FieldMap::position(std::string_view name) const {
  if (!index_) {
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].first == name) return i;
    return entries_.size();
  }
  const std::size_t mask = index_->size() - 1;
  // This loop always ends: the table is at most half full, so probing reaches an empty slot
  // whenever the name is absent.
  for (std::size_t slot = hash_name(name) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t at = (*index_)[slot];
    if (at == 0) return entries_.size();
    if (entries_[at - 1].first == name) return at - 1;
  }
}

FieldType& FieldMap::insert_or_assign(std::string name, FieldType value) {
  const std::size_t at = position(name);
  if (at < entries_.size()) {
    entries_[at].second = std::move(value);
    return entries_[at].second;
  }
  entries_.emplace_back(std::move(name), std::move(value));
  // Adds the new entry to the table without rebuilding only while the half-load bound still holds.
  // A 32-slot table takes up to 16 entries; the 17th fails 32 >= 34 and triggers a rebuild to 64
  // slots.
  if (index_ && index_->size() >= entries_.size() * 2) {
    const std::size_t mask = index_->size() - 1;
    std::size_t slot = hash_name(entries_.back().first) & mask;
    while ((*index_)[slot] != 0) slot = (slot + 1) & mask;
    (*index_)[slot] = static_cast<std::uint32_t>(entries_.size());
  } else if (entries_.size() >= kIndexThreshold) {
    rebuild_index();
  }
  return entries_.back().second;
}

const FieldType* FieldMap::find(std::string_view name) const {
  const std::size_t at = position(name);
  return at < entries_.size() ? &entries_[at].second : nullptr;
}

FieldType* FieldMap::find(std::string_view name) {
  const std::size_t at = position(name);
  return at < entries_.size() ? &entries_[at].second : nullptr;
}

bool FieldMap::erase(std::string_view name) {
  const std::size_t at = position(name);
  if (at == entries_.size()) return false;
  // Erasing shifts every later entry down one place, so all their stored positions go stale. A
  // full rebuild fixes them, and also drops the table when the size falls below 16.
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
  rebuild_index();
  return true;
}

bool operator==(const FieldMap& a, const FieldMap& b) {
  if (a.size() != b.size()) return false;
  // Equal sizes plus every name in a being found in b give a one-to-one match, since
  // insert_or_assign never stores a name twice.
  for (const auto& [name, value] : a) {
    const FieldType* other = b.find(name);
    if (!other || !(*other == value)) return false;
  }
  return true;
}

const FieldType::List& FieldType::as_list() const {
  switch (kind()) {
    case Kind::Set: return std::get<7>(v_).items;
    case Kind::Vector: return std::get<8>(v_).items;
    // Every kind other than Set and Vector reads the Array alternative, so calling this on a
    // non-list kind throws std::bad_variant_access.
    default: return std::get<6>(v_).items;
  }
}

FieldType::List& FieldType::as_list() {
  switch (kind()) {
    case Kind::Set: return std::get<7>(v_).items;
    case Kind::Vector: return std::get<8>(v_).items;
    default: return std::get<6>(v_).items;
  }
}

const FieldType::ByteVector& FieldType::as_bytes() const {
  // Any kind other than Bytes reads the Binary alternative.
  return kind() == Kind::Bytes ? std::get<14>(v_).bytes : std::get<13>(v_).bytes;
}

FieldType FieldType::from(const json::Value& value) {
  return std::visit(
      [](const auto& x) -> FieldType {
        using X = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) return FieldType::null();
        else if constexpr (std::is_same_v<X, bool>) return FieldType::boolean(x);
        else if constexpr (std::is_same_v<X, std::uint64_t>) {
          // Integers above 2^63-1 become a double and can lose precision. For example, 2^64-1
          // becomes 2^64.
          if (x <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return FieldType::integer(static_cast<std::int64_t>(x));
          return FieldType::floating(static_cast<double>(x));
        } else if constexpr (std::is_same_v<X, std::int64_t>) return FieldType::integer(x);
        else if constexpr (std::is_same_v<X, double>) return FieldType::floating(x);
        else if constexpr (std::is_same_v<X, std::string>) return FieldType::string(x);
        else if constexpr (std::is_same_v<X, json::Array>) {
          List items;
          items.reserve(x.size());
          for (const auto& item : x) items.push_back(from(item));
          return FieldType::array(std::move(items));
        } else {
          FieldMap map;
          map.reserve(x.size());
          // A repeated JSON key overwrites the earlier value in the earlier key's position.
          for (const auto& [key, item] : x) map.insert_or_assign(key, from(item));
          return FieldType::object(std::move(map));
        }
      },
      value.storage());
}

}  // namespace marlune::types

// FieldMap gets a value reader but no value writer, and record lists get a value writer but no
// value reader.
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::types::FieldType);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::types::FieldType);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(marlune::types::FieldType);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(marlune::types::FieldType);
MARLUNE_CODEC_INSTANTIATE_JSON_READ(marlune::types::FieldMap);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(marlune::types::FieldMap);
MARLUNE_CODEC_INSTANTIATE_VALUE_READ(marlune::types::FieldMap);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(marlune::types::FieldMap);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(marlune::types::FieldMap);
MARLUNE_CODEC_INSTANTIATE_JSON_READ(std::vector<marlune::types::Record>);
MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(std::vector<marlune::types::Record>);
MARLUNE_CODEC_INSTANTIATE_VALUE_WRITE(std::vector<marlune::types::Record>);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(std::vector<marlune::types::Record>);
MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(std::vector<marlune::types::Record>);
