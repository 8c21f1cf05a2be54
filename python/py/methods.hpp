// Method tables as data. A class's methods are one constexpr tuple of rows;
// each row names the method, its parameter table (name, kind, default), its
// prose, and the C++ function that does the work. The C entry point of each
// row is generated from the row: it matches and extracts the arguments by the
// table, fences off C++ exceptions and calls the function with typed values.
// The docstring starts with the text signature made from the same table, in
// the interpreter's "--" convention, so the signature cannot drift from what
// the method accepts.
//
//   constexpr auto rows = std::tuple{
//       py::static_method<Owner>("new", "Creates ...", &client_new, py::param<kind::Text>("base_url"), ...),
//       py::plain_method("to_dict", "The snapshot as a dict.", &to_dict),
//   };
//   PyMethodDef* table = py::method_table<rows>();
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "args.hpp"

namespace marlune::py {

// Static methods of a class and module functions: (values...) -> Result<Ref>.
template <class F, class... K>
struct FunctionRow {
  const char* owner;  // class name for messages, nullptr for module functions
  const char* name;
  const char* doc;
  F body;
  std::array<ParamInfo, sizeof...(K)> params;
  bool is_static;

  std::string signature() const { return text_signature(name, false, params); }
  int flags() const { return METH_FASTCALL | METH_KEYWORDS | (is_static ? METH_STATIC : 0); }

  template <const auto& Rows, std::size_t I>
  static PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
      constexpr const auto& row = std::get<I>(Rows);
      PyObject* slots[sizeof...(K) + 1];
      if (!match_arguments({row.owner, row.name}, row.params, args, PyVectorcall_NARGS(nargs), kwnames, slots))
        return nullptr;
      auto values = extract_arguments<K...>(row.params, slots);
      if (!values) return nullptr;
      Result<Ref> result =
          std::apply([](auto&&... v) { return std::get<I>(Rows).body(std::move(v)...); }, std::move(*values));
      if (!result) return nullptr;
      return result->release();
    });
  }

  template <const auto& Rows, std::size_t I>
  static PyCFunction c_function() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<Rows, I>));
  }
};

template <class Owner, class F, class... K>
consteval auto static_method(const char* name, const char* doc, F body, Param<K>... params) {
  return FunctionRow<F, K...>{Owner::class_name, name, doc, body, {params.info...}, true};
}

template <class F, class... K>
consteval auto module_function(const char* name, const char* doc, F body, Param<K>... params) {
  return FunctionRow<F, K...>{nullptr, name, doc, body, {params.info...}, false};
}

// Instance methods that take no argument and return at once: (self) -> Result<Ref>.
template <class F>
struct PlainMethodRow {
  const char* name;
  const char* doc;
  F body;

  std::string signature() const { return text_signature(name, true, {}); }
  int flags() const { return METH_NOARGS; }

  template <const auto& Rows, std::size_t I>
  static PyObject* entry(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
      Result<Ref> result = std::get<I>(Rows).body(self);
      if (!result) return nullptr;
      return result->release();
    });
  }

  template <const auto& Rows, std::size_t I>
  static PyCFunction c_function() {
    return &entry<Rows, I>;
  }
};

template <class F>
consteval auto plain_method(const char* name, const char* doc, F body) {
  return PlainMethodRow<F>{name, doc, body};
}

// The PyMethodDef array of a tuple of rows, built once per process (the
// interpreter keeps pointers into it for as long as the class lives).
template <const auto& Rows>
PyMethodDef* method_table() {
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(Rows)>>;
  static PyMethodDef* table = [] {
    auto* defs = new PyMethodDef[count + 1]{};
    auto* docs = new std::string[count];
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((docs[I] = std::get<I>(Rows).signature() + "\n--\n\n" + std::get<I>(Rows).doc,
        defs[I] = PyMethodDef{std::get<I>(Rows).name,
                              std::remove_cvref_t<decltype(std::get<I>(Rows))>::template c_function<Rows, I>(),
                              std::get<I>(Rows).flags(), docs[I].c_str()}),
       ...);
    }(std::make_index_sequence<count>{});
    return defs;
  }();
  return table;
}

// One table made of several (a class whose rows live in several files). Built
// once per call: call it once per class, when the class is created.
inline PyMethodDef* join_method_tables(std::initializer_list<PyMethodDef*> tables) {
  std::size_t count = 0;
  for (PyMethodDef* table : tables)
    for (PyMethodDef* def = table; def->ml_name != nullptr; ++def) ++count;
  auto* joined = new PyMethodDef[count + 1]{};
  std::size_t i = 0;
  for (PyMethodDef* table : tables)
    for (PyMethodDef* def = table; def->ml_name != nullptr; ++def) joined[i++] = *def;
  return joined;
}

}  // namespace marlune::py
