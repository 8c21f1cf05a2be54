// Wire forms of field values and records, for the .cpp files that read or
// write types holding them (include after codec/describe.hpp's users need it).
#pragma once

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "codec/describe.hpp"
#include "model/field_type.hpp"

namespace marlune::codec {

inline constexpr std::string_view kFieldTypeMismatch = "data did not match any variant of untagged enum FieldType";
inline constexpr std::string_view kNumberValueMismatch =
    "data did not match any variant of untagged enum NumberValue";

template <>
struct Codec<types::DateTime> {
  template <Cursor C>
  static Result<types::DateTime> read(C& c, const Token& t) {
    if (t.kind != Kind::String) return fail(c.error(invalid_type(t, "an RFC 3339 formatted date and time string")));
    auto parsed = types::DateTime::parse(t.text);
    if (!parsed) return fail(c.error(std::move(parsed.error().message)));
    return *parsed;
  }
  template <Sink S>
  static void write(S& s, const types::DateTime& v) {
    std::string text;
    text.reserve(40);
    v.append_to(text);
    s.string(text);
  }
};

template <>
struct Codec<types::Duration> {
  template <Sink S>
  static void write(S& s, const types::Duration& d) {
    s.begin_struct(2);
    s.field("secs");
    s.u64(d.secs);
    s.field("nanos");
    s.u64(d.nanos);
    s.end_struct();
  }
};

template <>
struct Codec<types::NumberValue> {
  template <Cursor C>
  static Result<types::NumberValue> read(C& c, const Token& t) {
    switch (t.kind) {
      case Kind::UInt:
        if (t.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return types::NumberValue(static_cast<std::int64_t>(t.u));
        return types::NumberValue(static_cast<double>(t.u));
      case Kind::Int: return types::NumberValue(t.i);
      case Kind::Float: return types::NumberValue(t.f);
      case Kind::String:
        if (auto d = types::Decimal::parse(t.text)) return types::NumberValue(*d);
        break;
      default: break;
    }
    if (auto skipped = c.skip(t); !skipped) return fail(std::move(skipped.error()));
    return fail(c.error(std::string(kNumberValueMismatch)));
  }
  template <Sink S>
  static void write(S& s, const types::NumberValue& n) {
    switch (n.kind()) {
      case types::NumberValue::Kind::Integer: s.i64(n.as_integer()); break;
      case types::NumberValue::Kind::Float: s.f64(n.as_float()); break;
      case types::NumberValue::Kind::Decimal: s.string(n.as_decimal().to_string()); break;
    }
  }
};

template <>
struct Codec<types::FieldType> {
  // Untagged: the token's shape picks the first variant that accepts it.
  // Everything but a type mismatch (syntax, depth) is passed up unchanged.
  template <Cursor C>
  static Result<types::FieldType> read(C& c, const Token& t) {
    using types::FieldType;
    switch (t.kind) {
      case Kind::String: return FieldType::string(std::string(t.text));
      case Kind::Bytes:
        if (valid_utf8(t.text)) return FieldType::string(std::string(t.text));
        if (t.text.size() == 16) {
          types::Uuid uuid;
          std::copy(t.text.begin(), t.text.end(), uuid.bytes.begin());
          return FieldType::uuid(uuid);
        }
        break;
      case Kind::UInt:
        if (t.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return FieldType::integer(static_cast<std::int64_t>(t.u));
        return FieldType::floating(static_cast<double>(t.u));
      case Kind::Int: return FieldType::integer(t.i);
      case Kind::Float: return FieldType::floating(t.f);
      case Kind::Bool: return FieldType::boolean(t.boolean);
      case Kind::Null: return FieldType::null();
      case Kind::Map: {
        auto map = read_fields(c, t, /*untagged=*/true);
        if (!map) return fail(std::move(map.error()));
        return FieldType::object(std::move(*map));
      }
      case Kind::Array: {
        FieldType::List items;
        if (t.count != kUnknownCount) items.reserve(std::min<std::size_t>(t.count, 1024));
        for (;;) {
          auto more = c.more();
          if (!more) return fail(std::move(more.error()));
          if (!*more) return FieldType::array(std::move(items));
          Token item_token;
          if (auto r = next_into(c, item_token); !r) return fail(std::move(r.error()));
          auto item = read(c, item_token);
          if (!item) return item;
          items.push_back(std::move(*item));
        }
      }
      case Kind::Ext: break;
    }
    return fail(c.error(std::string(kFieldTypeMismatch)));
  }

  // The entries of an opened map: text keys only, a repeated key keeps its
  // last value. Inside a field value a non-text key is a variant mismatch;
  // for a record it is the key's own type error.
  //
  // A map whose size the wire gives (MessagePack) is reserved to it, up to a
  // bound that a forged count cannot push past. JSON text gives none: its
  // entries are gathered in this thread's scratch list for the nesting depth
  // first, so the record gets one allocation of its final size instead of
  // regrowing, and moving every entry, as it fills.
  template <Cursor C>
  static Result<types::FieldMap> read_fields(C& c, const Token& opened, bool untagged) {
    types::FieldMap map;
    if (opened.count != kUnknownCount) {
      map.reserve(std::min<std::size_t>(opened.count, kMaxReservedEntries));
      auto entries = for_each_field(c, untagged, [&](std::string&& name, types::FieldType&& value) {
        map.insert_or_assign(std::move(name), std::move(value));
      });
      if (!entries) return fail(std::move(entries.error()));
      return map;
    }
    ScratchEntries scratch;
    auto& gathered = scratch.list();
    auto entries = for_each_field(c, untagged, [&](std::string&& name, types::FieldType&& value) {
      gathered.emplace_back(std::move(name), std::move(value));
    });
    if (!entries) return fail(std::move(entries.error()));
    map.reserve(gathered.size());
    for (auto& [name, value] : gathered) map.insert_or_assign(std::move(name), std::move(value));
    return map;
  }

 private:
  static constexpr std::size_t kMaxReservedEntries = 1024;

  template <Cursor C, class Add>
  static Result<void> for_each_field(C& c, bool untagged, Add&& add) {
    return for_each_entry(c, [&](const Token& key) -> Result<void> {
      auto name = read_text_key(c, key);
      if (!name) return untagged ? fail(c.error(std::string(kFieldTypeMismatch))) : fail(std::move(name.error()));
      std::string owned(*name);
      Token value_token;
      if (auto r = next_into(c, value_token); !r) return r;
      auto value = read(c, value_token);
      if (!value) return fail(std::move(value.error()));
      add(std::move(owned), std::move(*value));
      return {};
    });
  }

  // One reusable list per nesting depth and thread; emptied when the map that
  // used it is done, and let go of when a huge map left it large.
  class ScratchEntries {
   public:
    ScratchEntries() {
      auto& lists = pool();
      const std::size_t level = depth();
      while (lists.size() <= level) lists.push_back(std::make_unique<std::vector<types::FieldMap::Entry>>());
      list_ = lists[level].get();
      ++depth();  // only once nothing more can throw
    }
    ~ScratchEntries() {
      if (list_->capacity() > kKeptCapacity) std::vector<types::FieldMap::Entry>().swap(*list_);
      else list_->clear();
      --depth();
    }
    ScratchEntries(const ScratchEntries&) = delete;
    ScratchEntries& operator=(const ScratchEntries&) = delete;
    std::vector<types::FieldMap::Entry>& list() noexcept { return *list_; }

   private:
    static constexpr std::size_t kKeptCapacity = 256;
    static std::size_t& depth() noexcept {
      thread_local std::size_t level = 0;
      return level;
    }
    static std::vector<std::unique_ptr<std::vector<types::FieldMap::Entry>>>& pool() {
      thread_local std::vector<std::unique_ptr<std::vector<types::FieldMap::Entry>>> lists;
      return lists;
    }
    std::vector<types::FieldMap::Entry>* list_;
  };

 public:

  template <Sink S>
  static void write(S& s, const types::FieldType& v) {
    using K = types::FieldType::Kind;
    switch (v.kind()) {
      case K::String: s.string(v.as_string()); break;
      case K::Integer: s.i64(v.as_integer()); break;
      case K::Float: s.f64(v.as_float()); break;
      case K::Number: Codec<types::NumberValue>::write(s, v.as_number()); break;
      case K::Boolean: s.boolean(v.as_boolean()); break;
      case K::Object: write_fields(s, v.as_object()); break;
      case K::Array:
      case K::Set:
      case K::Vector:
        s.begin_array(v.as_list().size());
        for (const auto& item : v.as_list()) write(s, item);
        s.end_array();
        break;
      case K::DateTime: Codec<types::DateTime>::write(s, v.as_date_time()); break;
      case K::UUID:
        if constexpr (S::human_readable) s.string(v.as_uuid().to_string());
        else s.bytes(v.as_uuid().bytes);
        break;
      case K::Decimal: s.string(v.as_decimal().to_string()); break;
      case K::Duration: Codec<types::Duration>::write(s, v.as_duration()); break;
      case K::Binary:
      case K::Bytes:
        // One integer per byte, never a byte string: the server reads these as lists.
        s.begin_array(v.as_bytes().size());
        for (std::uint8_t b : v.as_bytes()) s.u64(b);
        s.end_array();
        break;
      case K::Null: s.null(); break;
    }
  }

  template <Sink S>
  static void write_fields(S& s, const types::FieldMap& map) {
    s.begin_map(map.size());
    for (const auto& [name, value] : map) {
      s.key(name);
      write(s, value);
    }
    s.end_map();
  }
};

template <>
struct Codec<types::FieldMap> {
  template <Cursor C>
  static Result<types::FieldMap> read(C& c, const Token& t) {
    if (t.kind != Kind::Map) return fail(c.error(invalid_type(t, "a map")));
    return Codec<types::FieldType>::read_fields(c, t, /*untagged=*/false);
  }
  template <Sink S>
  static void write(S& s, const types::FieldMap& map) {
    Codec<types::FieldType>::write_fields(s, map);
  }
};

}  // namespace marlune::codec
