// Rows of awaitable methods. The entry point matches and extracts the
// arguments by the row's table, takes the owner's core handle (a cheap clone),
// calls the row's body with the method's context text, the handle and the
// typed values, and hands the resulting coroutine to the bridge. A body may
// also convert its arguments first and fail: it then returns
// py::Result<Body>, and the call raises before any awaitable exists.
//
//   py::async_method<ClientOwner>("refresh_token", "Token refresh failed", "prose", &refresh_token_body)
//   Body refresh_token_body(std::string_view context, client::Client client);
//
// The context text is a literal with static storage, so a body may keep the
// string_view across its awaits. Bodies take everything by value: they run
// after the call has returned.
#pragma once

#include <string_view>
#include <type_traits>

#include "bridge/bridge.hpp"
#include "py/methods.hpp"

namespace marlune::python {

template <class T>
struct IsBodyResult : std::false_type {};
template <>
struct IsBodyResult<py::Result<Body>> : std::true_type {};

template <class Owner, class F, class... K>
struct AsyncRow {
  const char* name;
  const char* context;
  const char* doc;
  F body;
  std::array<py::ParamInfo, sizeof...(K)> params;

  std::string signature() const { return py::text_signature(name, true, params); }
  int flags() const { return sizeof...(K) == 0 ? METH_NOARGS : METH_FASTCALL | METH_KEYWORDS; }

  template <const auto& Rows, std::size_t I, class... V>
  static PyObject* launch(PyObject* self, V&&... values) {
    constexpr const auto& row = std::get<I>(Rows);
    auto body = row.body(std::string_view(row.context), Owner::handle(self), std::forward<V>(values)...);
    if constexpr (IsBodyResult<decltype(body)>::value) {
      if (!body) return nullptr;
      return start(std::move(*body));
    } else if constexpr (std::is_same_v<decltype(body), PlacedBody>) {
      return start(std::move(body.body), std::move(body.where));
    } else if constexpr (std::is_same_v<decltype(body), WatchedBody>) {
      return start_watched(std::move(body.body), std::move(body.watch));
    } else {
      static_assert(std::is_same_v<decltype(body), Body>,
                    "a body returns Body, PlacedBody, WatchedBody or py::Result<Body>");
      return start(std::move(body));
    }
  }

  template <const auto& Rows, std::size_t I>
  static PyObject* entry_noargs(PyObject* self, PyObject*) {
    return py::guard([&] { return launch<Rows, I>(self); });
  }

  template <const auto& Rows, std::size_t I>
  static PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> PyObject* {
      constexpr const auto& row = std::get<I>(Rows);
      PyObject* slots[sizeof...(K) + 1];
      if (!py::match_arguments({Owner::class_name, row.name}, row.params, args, PyVectorcall_NARGS(nargs), kwnames,
                               slots))
        return nullptr;
      auto values = py::extract_arguments<K...>(row.params, slots);
      if (!values) return nullptr;
      return std::apply([self](auto&&... v) { return launch<Rows, I>(self, std::move(v)...); }, std::move(*values));
    });
  }

  template <const auto& Rows, std::size_t I>
  static PyCFunction c_function() {
    if constexpr (sizeof...(K) == 0) {
      return &entry_noargs<Rows, I>;
    } else {
      return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<Rows, I>));
    }
  }
};

template <class Owner, class F, class... K>
consteval auto async_method(const char* name, const char* context, const char* doc, F body, py::Param<K>... params) {
  return AsyncRow<Owner, F, K...>{name, context, doc, body, {params.info...}};
}

}  // namespace marlune::python
