// The struct-description machinery: every wire record is described once, as a
// list of fields (key, member, presence when read, rule when written), and
// that description drives one reader and one writer for every format.
//
// Include this header only where a type's codec is defined or instantiated
// (the MARLUNE_CODEC_INSTANTIATE_* macros at the end, in the type's own .cpp);
// other code includes codec/io.hpp and links against those instantiations.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "codec/concepts.hpp"
#include "codec/io.hpp"
#include "codec/json_reader.hpp"
#include "codec/json_value.hpp"
#include "codec/json_writer.hpp"
#include "codec/msgpack.hpp"

namespace marlune::codec {

// ---------------------------------------------------------------------------
// Field descriptions

enum class Presence : std::uint8_t {
  // A map without the key fails with "missing field"; an array must reach it.
  Required,
  // An optional member: a map without the key leaves it unset, but an array
  // must still hold an element for it (null for unset).
  Optional,
  // A missing key, or an array that ends before it, gives the default.
  Defaulted,
};

enum class WriteRule : std::uint8_t {
  Always,        // always written; an unset optional is written as null
  WhenSet,       // an unset optional writes no key at all
  WhenNotEmpty,  // a list is written only when it holds something
  Never,         // read only: kept from what the server sent, never sent back
};

template <class Owner, class Member>
struct FieldDesc {
  std::string_view key;
  Member Owner::*member;
  Presence presence;
  WriteRule rule;
  Member (*make_default)() = nullptr;  // Defaulted members; value-initialised when null
};

template <class Owner, class Member>
constexpr FieldDesc<Owner, Member> field(std::string_view key, Member Owner::*member, Presence presence,
                                         WriteRule rule, Member (*make_default)() = nullptr) {
  return {key, member, presence, rule, make_default};
}

// Specialised per described type:
//   static constexpr std::string_view name = "Query";
//   static constexpr auto fields = std::make_tuple(field(...), ...);
template <class T>
struct Describe;

template <class T>
concept Described = requires { Describe<T>::fields; Describe<T>::name; };

// A type with hand-written reading and writing specialises Codec<T> with
//   template <Cursor C> static Result<T> read(C&, const Token& first);
//   template <Sink S> static void write(S&, const T&);
template <class T>
struct Codec;

// ---------------------------------------------------------------------------
// Primitive codecs

template <>
struct Codec<bool> {
  template <Cursor C>
  static Result<bool> read(C& c, const Token& t) {
    if (t.kind == Kind::Bool) return t.boolean;
    return fail(c.error(invalid_type(t, "a boolean")));
  }
  template <Sink S>
  static void write(S& s, bool v) { s.boolean(v); }
};

template <class Int>
  requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
struct Codec<Int> {
  static constexpr std::string_view expected() {
    if constexpr (std::is_same_v<Int, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<Int, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<Int, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<Int, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<Int, std::int64_t>) return "i64";
    else return "i32";
  }
  template <Cursor C>
  static Result<Int> read(C& c, const Token& t) {
    if (t.kind == Kind::UInt) {
      if (t.u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return static_cast<Int>(t.u);
      return fail(c.error(invalid_value(t, expected())));
    }
    if (t.kind == Kind::Int) {
      if constexpr (std::is_signed_v<Int>) {
        if (t.i >= static_cast<std::int64_t>(std::numeric_limits<Int>::min())) return static_cast<Int>(t.i);
      }
      return fail(c.error(invalid_value(t, expected())));
    }
    return fail(c.error(invalid_type(t, expected())));
  }
  template <Sink S>
  static void write(S& s, Int v) {
    if constexpr (std::is_signed_v<Int>) s.i64(v);
    else s.u64(v);
  }
};

template <>
struct Codec<double> {
  template <Cursor C>
  static Result<double> read(C& c, const Token& t) {
    switch (t.kind) {
      case Kind::Float: return t.f;
      case Kind::UInt: return static_cast<double>(t.u);
      case Kind::Int: return static_cast<double>(t.i);
      default: return fail(c.error(invalid_type(t, "f64")));
    }
  }
  template <Sink S>
  static void write(S& s, double v) { s.f64(v); }
};

// A 32-bit float. Written in the shortest digits that read back to the same
// 32-bit value where the sink has that form (0.7 as 0.7, not its 64-bit
// widening); read from any number, and a number beyond the 32-bit range is
// refused, since it would become an infinity that writers send as null.
template <>
struct Codec<float> {
  template <Cursor C>
  static Result<float> read(C& c, const Token& t) {
    double wide = 0;
    switch (t.kind) {
      case Kind::Float: wide = t.f; break;
      case Kind::UInt: wide = static_cast<double>(t.u); break;
      case Kind::Int: wide = static_cast<double>(t.i); break;
      default: return fail(c.error(invalid_type(t, "f32")));
    }
    // The smallest magnitude that rounds to infinity: FLT_MAX plus half its ulp.
    constexpr double kOverflow = 0x1.ffffffp127;
    if (wide >= kOverflow || wide <= -kOverflow) return fail(c.error(invalid_value(t, "f32")));
    return static_cast<float>(wide);
  }
  template <Sink S>
  static void write(S& s, float v) {
    if constexpr (requires { s.f32(v); }) s.f32(v);
    else s.f64(static_cast<double>(v));
  }
};

template <>
struct Codec<std::string> {
  template <Cursor C>
  static Result<std::string> read(C& c, const Token& t) {
    if (t.kind == Kind::String) return std::string(t.text);
    if (t.kind == Kind::Bytes && valid_utf8(t.text)) return std::string(t.text);
    return fail(c.error(invalid_type(t, "a string")));
  }
  template <Sink S>
  static void write(S& s, const std::string& v) { s.string(v); }
};

template <>
struct Codec<json::Value> {
  template <Cursor C>
  static Result<json::Value> read(C& c, const Token& t);
  template <Sink S>
  static void write(S& s, const json::Value& v);
};

template <class T>
struct Codec<std::optional<T>> {
  template <Cursor C>
  static Result<std::optional<T>> read(C& c, const Token& t) {
    if (t.kind == Kind::Null) return std::optional<T>{};
    auto v = Codec<T>::read(c, t);
    if (!v) return fail(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
  template <Sink S>
  static void write(S& s, const std::optional<T>& v) {
    if (v) Codec<T>::write(s, *v);
    else s.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  template <Cursor C>
  static Result<std::vector<T>> read(C& c, const Token& t) {
    if (t.kind != Kind::Array) return fail(c.error(invalid_type(t, "a sequence")));
    std::vector<T> out;
    for (;;) {
      auto more = c.more();
      if (!more) return fail(std::move(more.error()));
      if (!*more) return out;
      auto next = c.next();
      if (!next) return fail(std::move(next.error()));
      auto item = Codec<T>::read(c, *next);
      if (!item) return fail(std::move(item.error()));
      out.push_back(std::move(*item));
    }
  }
  template <Sink S>
  static void write(S& s, const std::vector<T>& v) {
    s.begin_array(v.size());
    for (const auto& item : v) Codec<T>::write(s, item);
    s.end_array();
  }
};

// ---------------------------------------------------------------------------
// Reading helpers shared by the hand-written codecs

// Reads the text of a map key: text (or a bin that is valid UTF-8) only.
template <Cursor C>
Result<std::string_view> read_text_key(C& c, const Token& key) {
  if (key.kind == Kind::String) return key.text;
  if (key.kind == Kind::Bytes && valid_utf8(key.text)) return key.text;
  return fail(c.error(invalid_type(key, "a string")));
}

// Calls on_entry(key_text) for each entry of a map whose first token was
// taken; on_entry reads the value.
template <Cursor C, class OnEntry>
Result<void> for_each_entry(C& c, OnEntry&& on_entry) {
  for (;;) {
    auto more = c.more();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
    auto key = c.next();
    if (!key) return fail(std::move(key.error()));
    auto entry = on_entry(*key);
    if (!entry) return fail(std::move(entry.error()));
  }
}

template <Cursor C>
Result<void> next_into(C& c, Token& t) {
  auto next = c.next();
  if (!next) return fail(std::move(next.error()));
  t = *next;
  return {};
}

// A map from text keys to values; a repeated key keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  template <Cursor C>
  static Result<std::map<std::string, T>> read(C& c, const Token& t) {
    if (t.kind != Kind::Map) return fail(c.error(invalid_type(t, "a map")));
    std::map<std::string, T> out;
    auto entries = for_each_entry(c, [&](const Token& key) -> Result<void> {
      auto name = read_text_key(c, key);
      if (!name) return fail(std::move(name.error()));
      std::string owned(*name);
      Token value_token;
      if (auto r = next_into(c, value_token); !r) return r;
      auto value = Codec<T>::read(c, value_token);
      if (!value) return fail(std::move(value.error()));
      out.insert_or_assign(std::move(owned), std::move(*value));
      return {};
    });
    if (!entries) return fail(std::move(entries.error()));
    return out;
  }
  template <Sink S>
  static void write(S& s, const std::map<std::string, T>& m) {
    s.begin_map(m.size());
    for (const auto& [key, value] : m) {
      s.key(key);
      Codec<T>::write(s, value);
    }
    s.end_map();
  }
};

// Tuples travel as arrays of their elements, in order.
template <class... E>
struct Codec<std::tuple<E...>> {
  template <Cursor C>
  static Result<std::tuple<E...>> read(C& c, const Token& t) {
    if (t.kind != Kind::Array) return fail(c.error(invalid_type(t, expectation())));
    std::tuple<E...> out;
    Result<void> result;
    std::size_t index = 0;
    auto element = [&](auto& slot) {
      if (!result) return;
      auto more = c.more();
      if (!more) {
        result = fail(std::move(more.error()));
        return;
      }
      if (!*more) {
        result = fail(c.error(invalid_length(index, expectation())));
        return;
      }
      Token item;
      if (auto r = next_into(c, item); !r) {
        result = r;
        return;
      }
      auto value = Codec<std::remove_cvref_t<decltype(slot)>>::read(c, item);
      if (!value) result = fail(std::move(value.error()));
      else slot = std::move(*value);
      ++index;
    };
    std::apply([&](auto&... slots) { (element(slots), ...); }, out);
    if (!result) return fail(std::move(result.error()));
    auto more = c.more();
    if (!more) return fail(std::move(more.error()));
    if (*more) return fail(c.too_many_elements(sizeof...(E)));
    return out;
  }
  template <Sink S>
  static void write(S& s, const std::tuple<E...>& v) {
    s.begin_array(sizeof...(E));
    std::apply([&](const auto&... items) { (Codec<std::remove_cvref_t<decltype(items)>>::write(s, items), ...); }, v);
    s.end_array();
  }

 private:
  static std::string expectation() { return "a tuple of size " + std::to_string(sizeof...(E)); }
};

// Unit-only enums written as their names. Describe an enum with
//   static constexpr std::array<std::string_view, N> names = {...};  (in value order)
//   static constexpr std::string_view expected = "one of `a`, `b`";
// A name is read from a string, or from a map of one member whose key is the
// name and whose value is null. An enum that also describes
//   static constexpr E otherwise = E::Unknown;  (a value past the names)
//   static constexpr std::string_view otherwise_name = "unknown";
// reads a name it does not list as that value instead of failing, so that a
// server adding names breaks nothing, and writes it as otherwise_name.
template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires { Describe<E>::names; Describe<E>::expected; };

template <DescribedEnum E>
struct Codec<E> {
  template <Cursor C>
  static Result<E> read(C& c, const Token& t) {
    if (t.kind == Kind::String) return by_name(c, t.text);
    if (t.kind != Kind::Map) return fail(c.error(invalid_type(t, "string or map")));
    if (t.count != kUnknownCount && t.count != 1) return fail(c.error(invalid_value(t, "map with a single key")));
    auto more = c.more();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return fail(c.error(invalid_value(t, "map with a single key")));
    Token key;
    if (auto r = next_into(c, key); !r) return fail(std::move(r.error()));
    if (key.kind != Kind::String) return fail(c.error(invalid_type(key, "variant identifier")));
    auto value = by_name(c, key.text);
    if (!value) return value;
    Token unit;
    if (auto r = next_into(c, unit); !r) return fail(std::move(r.error()));
    if (unit.kind != Kind::Null) return fail(c.error(invalid_type(unit, "unit variant")));
    more = c.more();
    if (!more) return fail(std::move(more.error()));
    if (*more) return fail(c.error(invalid_value(t, "map with a single key")));
    return value;
  }
  template <Sink S>
  static void write(S& s, E v) {
    const auto index = static_cast<std::size_t>(v);
    if constexpr (kHasOtherwise) {
      if (index >= Describe<E>::names.size()) return s.string(Describe<E>::otherwise_name);
    }
    s.string(Describe<E>::names[index]);
  }

 private:
  static constexpr bool kHasOtherwise = requires { Describe<E>::otherwise; };

  template <Cursor C>
  static Result<E> by_name(C& c, std::string_view name) {
    const auto& names = Describe<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return static_cast<E>(i);
    if constexpr (kHasOtherwise) return Describe<E>::otherwise;
    else return fail(c.error(unknown_variant(name, Describe<E>::expected)));
  }
};

// ---------------------------------------------------------------------------
// Described structures

namespace detail {

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Describe<T>::fields)>>;

template <class T, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... d) { (f(d), ...); }, Describe<T>::fields);
}

template <class T, class F>
constexpr void for_each_field_indexed(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::get<I>(Describe<T>::fields), std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<field_count<T>>{});
}

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

template <class Owner, class Member>
bool is_written(const FieldDesc<Owner, Member>& d, const Owner& v) {
  const Member& m = v.*(d.member);
  switch (d.rule) {
    case WriteRule::Always: return true;
    case WriteRule::WhenSet:
      if constexpr (is_optional<Member>::value) return m.has_value();
      else return true;
    case WriteRule::WhenNotEmpty:
      if constexpr (requires { m.empty(); }) return !m.empty();
      else return true;
    case WriteRule::Never: return false;
  }
  return true;
}

template <class Owner, class Member>
void fill_default(const FieldDesc<Owner, Member>& d, Owner& v) {
  v.*(d.member) = d.make_default ? d.make_default() : Member{};
}

inline std::string struct_expectation(std::string_view name) {
  std::string text = "struct ";
  text += name;
  return text;
}

inline std::string length_expectation(std::string_view name, std::size_t n) {
  return struct_expectation(name) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Finds the field a map key names: text or bin by name, an unsigned integer by
// position. Returns field_count for a key that names no field (skipped).
template <class T, Cursor C>
Result<std::size_t> field_index(C& c, const Token& key) {
  constexpr std::size_t n = field_count<T>;
  if (key.kind == Kind::UInt) return key.u < n ? static_cast<std::size_t>(key.u) : n;
  if (key.kind != Kind::String && key.kind != Kind::Bytes)
    return fail(c.error(invalid_type(key, "field identifier")));
  std::size_t found = n;
  for_each_field_indexed<T>([&](const auto& d, auto i) {
    if (found == n && d.key == key.text) found = i;
  });
  return found;
}

template <class T, Cursor C>
Result<T> read_struct_map(C& c) {
  T out{};
  std::array<bool, field_count<T>> seen{};
  auto entries = for_each_entry(c, [&](const Token& key) -> Result<void> {
    auto index = field_index<T>(c, key);
    if (!index) return fail(std::move(index.error()));
    // The key's text lives in the cursor's buffer only until the next call:
    // take what the error needs first.
    Token value;
    if (*index == field_count<T>) {
      if (auto r = next_into(c, value); !r) return r;
      return c.skip(value);
    }
    Result<void> result;
    for_each_field_indexed<T>([&](const auto& d, auto i) {
      if (i != *index) return;
      if (seen[i]) {
        result = fail(c.error(duplicate_field(d.key)));
        return;
      }
      seen[i] = true;
      if (auto r = next_into(c, value); !r) {
        result = r;
        return;
      }
      using Member = std::remove_cvref_t<decltype(out.*(d.member))>;
      auto member = Codec<Member>::read(c, value);
      if (!member) result = fail(std::move(member.error()));
      else out.*(d.member) = std::move(*member);
    });
    return result;
  });
  if (!entries) return fail(std::move(entries.error()));
  Result<void> missing;
  for_each_field_indexed<T>([&](const auto& d, auto i) {
    if (seen[i] || !missing) return;
    switch (d.presence) {
      case Presence::Required: missing = fail(c.error(missing_field(d.key))); break;
      case Presence::Optional: break;  // value-initialised: unset
      case Presence::Defaulted: fill_default(d, out); break;
    }
  });
  if (!missing) return fail(std::move(missing.error()));
  return out;
}

// An array that ends early fails at the position of the first field that has
// no default: defaulted fields before it take their defaults and count.
template <class T, Cursor C>
Result<T> read_struct_array(C& c) {
  T out{};
  bool ended = false;
  Result<void> result;
  for_each_field_indexed<T>([&](const auto& d, auto position) {
    if (!result) return;
    if (!ended) {
      auto more = c.more();
      if (!more) {
        result = fail(std::move(more.error()));
        return;
      }
      ended = !*more;
    }
    if (ended) {
      if (d.presence == Presence::Defaulted) fill_default(d, out);
      else result = fail(c.error(invalid_length(position, length_expectation(Describe<T>::name, field_count<T>))));
      return;
    }
    Token value;
    if (auto r = next_into(c, value); !r) {
      result = r;
      return;
    }
    using Member = std::remove_cvref_t<decltype(out.*(d.member))>;
    auto member = Codec<Member>::read(c, value);
    if (!member) result = fail(std::move(member.error()));
    else out.*(d.member) = std::move(*member);
  });
  if (!result) return fail(std::move(result.error()));
  if (!ended) {
    auto more = c.more();
    if (!more) return fail(std::move(more.error()));
    if (*more) return fail(c.too_many_elements(field_count<T>));
  }
  return out;
}

// The writer of a described structure; also for hand-written codecs that
// read a described type their own way but write it as described.
template <class T, Sink S>
void write_struct(S& s, const T& v) {
  std::size_t written = 0;
  for_each_field<T>([&](const auto& d) { written += is_written(d, v); });
  s.begin_struct(written);
  for_each_field<T>([&](const auto& d) {
    if (!is_written(d, v)) return;
    s.field(d.key);
    using Member = std::remove_cvref_t<decltype(v.*(d.member))>;
    Codec<Member>::write(s, v.*(d.member));
  });
  s.end_struct();
}

}  // namespace detail

template <Described T>
struct Codec<T> {
  template <Cursor C>
  static Result<T> read(C& c, const Token& t) {
    if (t.kind == Kind::Map) return detail::read_struct_map<T>(c);
    if (t.kind == Kind::Array) return detail::read_struct_array<T>(c);
    return fail(c.error(invalid_type(t, detail::struct_expectation(Describe<T>::name))));
  }

  template <Sink S>
  static void write(S& s, const T& v) { detail::write_struct<T>(s, v); }
};

// ---------------------------------------------------------------------------
// The JSON value codec (any JSON value, from any format)

template <Cursor C>
Result<json::Value> Codec<json::Value>::read(C& c, const Token& t) {
  switch (t.kind) {
    case Kind::Null: return json::Value();
    case Kind::Bool: return json::Value(t.boolean);
    case Kind::UInt: return json::Value(t.u);
    case Kind::Int: return json::Value(t.i);
    case Kind::Float: return json::Value(t.f);
    case Kind::String: return json::Value(std::string(t.text));
    case Kind::Array: {
      json::Array items;
      if (t.count != kUnknownCount) items.reserve(std::min<std::size_t>(t.count, 1024));
      for (;;) {
        auto more = c.more();
        if (!more) return fail(std::move(more.error()));
        if (!*more) return json::Value(std::move(items));
        Token item_token;
        if (auto r = next_into(c, item_token); !r) return fail(std::move(r.error()));
        auto item = read(c, item_token);
        if (!item) return item;
        items.push_back(std::move(*item));
      }
    }
    case Kind::Map: {
      json::Object object;
      auto entries = for_each_entry(c, [&](const Token& key) -> Result<void> {
        if (key.kind != Kind::String) return fail(c.error("key must be a string"));
        std::string name(key.text);
        Token value_token;
        if (auto r = next_into(c, value_token); !r) return r;
        auto value = read(c, value_token);
        if (!value) return fail(std::move(value.error()));
        object.insert(std::move(name), std::move(*value));
        return {};
      });
      if (!entries) return fail(std::move(entries.error()));
      return json::Value(std::move(object));
    }
    case Kind::Bytes:
    case Kind::Ext: break;
  }
  return fail(c.error(invalid_type(t, "any valid JSON value")));
}

template <Sink S>
void Codec<json::Value>::write(S& s, const json::Value& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) s.null();
        else if constexpr (std::is_same_v<X, bool>) s.boolean(x);
        else if constexpr (std::is_same_v<X, std::uint64_t>) s.u64(x);
        else if constexpr (std::is_same_v<X, std::int64_t>) s.i64(x);
        else if constexpr (std::is_same_v<X, double>) s.f64(x);
        else if constexpr (std::is_same_v<X, std::string>) s.string(x);
        else if constexpr (std::is_same_v<X, json::Array>) {
          s.begin_array(x.size());
          for (const auto& item : x) write(s, item);
          s.end_array();
        } else {
          s.begin_map(x.size());
          for (const auto& [key, value] : x) {
            s.key(key);
            write(s, value);
          }
          s.end_map();
        }
      },
      v.storage());
}

// ---------------------------------------------------------------------------
// Entry points, instantiated per type, direction and format in its own .cpp

template <class T, Cursor C>
Result<T> read_document(C& c) {
  auto first = c.next();
  if (!first) return fail(std::move(first.error()));
  auto value = Codec<T>::read(c, *first);
  if (!value) return value;
  if (auto end = c.finish(); !end) return fail(std::move(end.error()));
  return value;
}

template <class T>
Result<T> from_json(std::string_view text) {
  JsonTextCursor c(text);
  return read_document<T>(c);
}

template <class T>
Result<T> from_value(const json::Value& value) {
  json::JsonValueCursor c(value);
  return read_document<T>(c);
}

template <class T>
Result<T> from_msgpack(std::string_view bytes) {
  MsgpackCursor c(bytes);
  return read_document<T>(c);
}

template <class T>
void write_json(std::string& out, const T& value) {
  JsonTextWriter w(out);
  Codec<T>::write(w, value);
}

template <class T>
std::string to_json(const T& value) {
  std::string out;
  write_json(out, value);
  return out;
}

template <class T>
json::Value to_value(const T& value) {
  json::JsonValueBuilder b;
  Codec<T>::write(b, value);
  return b.take();
}

template <class T>
Result<void> write_msgpack(std::string& out, const T& value, MsgpackLayout layout) {
  MsgpackWriter w(out, layout);
  Codec<T>::write(w, value);
  if (w.error()) return fail(*w.error());
  return {};
}

template <class T>
Result<std::string> to_msgpack(const T& value, MsgpackLayout layout) {
  std::string out;
  if (auto r = write_msgpack(out, value, layout); !r) return fail(std::move(r.error()));
  return out;
}

}  // namespace marlune::codec

// Explicit instantiations, one macro per direction and format, in T's own
// .cpp. A type instantiates only the entry points that some caller uses: each
// one compiles the whole reader or writer of T for its cursor or sink, and
// that is most of the build time of the model files. A missing one shows as
// an undefined reference at link time.
#define MARLUNE_CODEC_INSTANTIATE_JSON_READ(T) \
  template ::marlune::codec::Result<T> marlune::codec::from_json<T>(std::string_view)

#define MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(T)                                     \
  template void marlune::codec::write_json<T>(std::string&, const T&);              \
  template std::string marlune::codec::to_json<T>(const T&)

#define MARLUNE_CODEC_INSTANTIATE_VALUE_READ(T) \
  template ::marlune::codec::Result<T> marlune::codec::from_value<T>(const ::marlune::json::Value&)

#define MARLUNE_CODEC_INSTANTIATE_VALUE_WRITE(T) \
  template ::marlune::json::Value marlune::codec::to_value<T>(const T&)

#define MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(T) \
  template ::marlune::codec::Result<T> marlune::codec::from_msgpack<T>(std::string_view)

#define MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(T)                                                              \
  template ::marlune::codec::Result<void> marlune::codec::write_msgpack<T>(std::string&, const T&,              \
                                                                         ::marlune::codec::MsgpackLayout);      \
  template ::marlune::codec::Result<std::string> marlune::codec::to_msgpack<T>(const T&,                        \
                                                                             ::marlune::codec::MsgpackLayout)

// Every entry point: for the general types that any caller may read or write.
#define MARLUNE_CODEC_INSTANTIATE(T)           \
  MARLUNE_CODEC_INSTANTIATE_JSON_READ(T);      \
  MARLUNE_CODEC_INSTANTIATE_JSON_WRITE(T);     \
  MARLUNE_CODEC_INSTANTIATE_VALUE_READ(T);     \
  MARLUNE_CODEC_INSTANTIATE_VALUE_WRITE(T);    \
  MARLUNE_CODEC_INSTANTIATE_MSGPACK_READ(T);   \
  MARLUNE_CODEC_INSTANTIATE_MSGPACK_WRITE(T)
