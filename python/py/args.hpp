// Arguments of Python-callable functions: a parameter table (name, kind,
// default) drives matching of positional and keyword arguments, then every
// parameter is extracted by its kind into a C++ value, in signature order.
//
// The first failing parameter ends the call: its exception keeps its type and
// message and gets the note "while processing '{name}'", so a user sees which
// argument was wrong even when the message comes from deep inside a list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core.hpp"

namespace marlune::py {

// What a parameter takes when its argument is left out.
struct Default {
  enum class Tag : std::uint8_t { Required, None, False, True, Int, Text };
  Tag tag = Tag::Required;
  long long number = 0;
  const char* text = nullptr;  // a literal, for Tag::Text
};

inline constexpr Default required{};
inline constexpr Default defaults_to_none{Default::Tag::None};
consteval Default defaults_to(bool value) { return Default{value ? Default::Tag::True : Default::Tag::False}; }
consteval Default defaults_to(long long value) { return Default{Default::Tag::Int, value}; }
consteval Default defaults_to(int value) { return Default{Default::Tag::Int, value}; }
consteval Default defaults_to(const char* value) { return Default{Default::Tag::Text, 0, value}; }

struct ParamInfo {
  const char* name;
  Default fallback;
};

// The serialisation format enumeration's member value (the `format` kind).
enum class FormatValue : std::uint8_t { Json = 0, MessagePack = 1 };

// The argument kinds. Each has the C++ Value it extracts to, `extract` for a
// given argument, and `from_default` for the defaults it can take (checked at
// compile time by `accepts`).
namespace kind {

struct Text {
  using Value = std::string;
  static Result<Value> extract(PyObject* arg);
  static constexpr bool accepts(Default d) { return d.tag == Default::Tag::Required || d.tag == Default::Tag::Text; }
  static Value from_default(Default d) { return d.tag == Default::Tag::Text ? Value(d.text) : Value(); }
};

// Only True and False: 0 and 1 are refused, so a swapped argument is caught.
struct Flag {
  using Value = bool;
  static Result<Value> extract(PyObject* arg);
  static constexpr bool accepts(Default d) { return d.tag != Default::Tag::None && d.tag != Default::Tag::Int; }
  static Value from_default(Default d) { return d.tag == Default::Tag::True; }
};

struct Unsigned {
  using Value = std::uint64_t;
  static Result<Value> extract(PyObject* arg);
  static constexpr bool accepts(Default d) {
    return d.tag == Default::Tag::Required || (d.tag == Default::Tag::Int && d.number >= 0);
  }
  static Value from_default(Default d) { return static_cast<Value>(d.number); }
};

struct SmallUnsigned {
  using Value = std::uint32_t;
  static Result<Value> extract(PyObject* arg);
  static constexpr bool accepts(Default d) {
    return d.tag == Default::Tag::Required || (d.tag == Default::Tag::Int && d.number >= 0 && d.number <= 0xFFFFFFFFLL);
  }
  static Value from_default(Default d) { return static_cast<Value>(d.number); }
};

struct SmallSigned {
  using Value = std::int32_t;
  static Result<Value> extract(PyObject* arg);
  static constexpr bool accepts(Default d) {
    return d.tag == Default::Tag::Required ||
           (d.tag == Default::Tag::Int && d.number >= -2147483648LL && d.number <= 2147483647LL);
  }
  static Value from_default(Default d) { return static_cast<Value>(d.number); }
};

struct Number {
  using Value = double;
  static Result<Value> extract(PyObject* arg);
  static constexpr bool accepts(Default d) { return d.tag == Default::Tag::Required || d.tag == Default::Tag::Int; }
  static Value from_default(Default d) { return static_cast<Value>(d.number); }
};

struct SinglePrecision {
  using Value = float;
  static Result<Value> extract(PyObject* arg);
  static constexpr bool accepts(Default d) { return d.tag == Default::Tag::Required || d.tag == Default::Tag::Int; }
  static Value from_default(Default d) { return static_cast<Value>(d.number); }
};

// Only the type is tested here; the content is converted by the method.
struct Dict {
  using Value = Ref;
  static Result<Value> extract(PyObject* arg);
  static constexpr bool accepts(Default d) { return d.tag == Default::Tag::Required; }
  static Value from_default(Default) { return {}; }
};

struct Object {
  using Value = Ref;
  static Result<Value> extract(PyObject* arg) { return Ref::borrow(arg); }
  static constexpr bool accepts(Default d) { return d.tag == Default::Tag::Required || d.tag == Default::Tag::None; }
  static Value from_default(Default) { return Ref::borrow(Py_None); }
};

struct Format {
  using Value = FormatValue;
  static Result<Value> extract(PyObject* arg);  // defined with the SerializationFormat class
  static constexpr bool accepts(Default d) { return d.tag == Default::Tag::Required; }
  static Value from_default(Default) { return FormatValue::MessagePack; }
};

template <class K>
struct Optional {
  using Value = std::optional<typename K::Value>;
  static Result<Value> extract(PyObject* arg) {
    Value out;
    if (arg != Py_None) {
      auto value = K::extract(arg);
      if (!value) return raised();
      out.emplace(std::move(*value));
    }
    return out;
  }
  static constexpr bool accepts(Default d) { return d.tag == Default::Tag::Required || d.tag == Default::Tag::None; }
  static Value from_default(Default) { return Value{}; }
};

// The fast sequence view of a list argument (a str is refused: it is a
// sequence of characters, never meant as a list of items).
Result<Ref> sequence_items(PyObject* arg);

template <class K>
struct ListOf {
  using Value = std::vector<typename K::Value>;
  static Result<Value> extract(PyObject* arg) {
    auto items = sequence_items(arg);
    if (!items) return raised();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items->get());
    Value out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      auto item = K::extract(PySequence_Fast_GET_ITEM(items->get(), i));
      if (!item) return raised();
      out.push_back(std::move(*item));
    }
    return out;
  }
  static constexpr bool accepts(Default d) { return d.tag == Default::Tag::Required; }
  static Value from_default(Default) { return {}; }
};

// A tuple of exactly n items (a list is refused).
Result<void> check_tuple(PyObject* arg, std::size_t expected_length);

template <class K>
bool extract_into(PyObject* arg, std::optional<typename K::Value>& out) {
  auto value = K::extract(arg);
  if (!value) return false;
  out.emplace(std::move(*value));
  return true;
}

template <class... K>
struct TupleOf {
  using Value = std::tuple<typename K::Value...>;
  static Result<Value> extract(PyObject* arg) {
    if (!check_tuple(arg, sizeof...(K))) return raised();
    std::tuple<std::optional<typename K::Value>...> parts;
    const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (extract_into<K>(PyTuple_GET_ITEM(arg, static_cast<Py_ssize_t>(I)), std::get<I>(parts)) && ...);
    }(std::index_sequence_for<K...>{});
    if (!ok) return raised();
    return std::apply([](auto&&... p) { return Value{std::move(*p)...}; }, std::move(parts));
  }
  static constexpr bool accepts(Default d) { return d.tag == Default::Tag::Required; }
  static Value from_default(Default) { return {}; }
};

}  // namespace kind

// One parameter of a table: its name and default, typed by its kind.
template <class K>
struct Param {
  using Kind = K;
  ParamInfo info;
};

template <class K>
struct IsOptional : std::false_type {};
template <class K>
struct IsOptional<kind::Optional<K>> : std::true_type {};

// A parameter that must be given, or (for optional kinds) one that defaults to None.
template <class K>
consteval Param<K> param(const char* name) {
  return Param<K>{ParamInfo{name, IsOptional<K>::value ? defaults_to_none : required}};
}

template <class K>
consteval Param<K> param(const char* name, Default fallback) {
  if (!K::accepts(fallback)) throw "this kind cannot take that default";
  return Param<K>{ParamInfo{name, fallback}};
}

// Who is being called, for the interpreter-style messages: "Client.new()".
struct CallableName {
  const char* owner;  // class name, or nullptr for a module function
  const char* name;
};

// Sorts positional and keyword arguments into one borrowed slot per parameter
// (nullptr where left out). Raises the interpreter-style TypeError for too many
// positional arguments, an unexpected keyword, an argument given twice or a
// missing required one.
Result<void> match_arguments(CallableName who, std::span<const ParamInfo> params, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);

// "name($self, a, b=None)" (receiver "$self", or none for static methods and functions).
std::string text_signature(const char* name, bool with_self, std::span<const ParamInfo> params);

namespace detail {

template <class K>
bool extract_one(const ParamInfo& info, PyObject* slot, std::optional<typename K::Value>& out) {
  if (slot == nullptr) {
    out.emplace(K::from_default(info.fallback));
    return true;
  }
  auto value = K::extract(slot);
  if (!value) {
    std::string note = "while processing '";
    note += info.name;
    note += "'";
    add_note_to_pending(note);
    return false;
  }
  out.emplace(std::move(*value));
  return true;
}

}  // namespace detail

// Extracts every parameter in order; stops at the first failure.
template <class... K>
Result<std::tuple<typename K::Value...>> extract_arguments(const std::array<ParamInfo, sizeof...(K)>& params,
                                                           PyObject* const* slots) {
  std::tuple<std::optional<typename K::Value>...> parts;
  const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (detail::extract_one<K>(params[I], slots[I], std::get<I>(parts)) && ...);
  }(std::index_sequence_for<K...>{});
  if (!ok) return raised();
  return std::apply([](auto&&... p) { return std::tuple<typename K::Value...>{std::move(*p)...}; },
                    std::move(parts));
}

}  // namespace marlune::py
