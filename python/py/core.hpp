// The small layer over the CPython C API that the rest of the module is
// written against: owned references, "a Python exception is set" as an error
// value, the C++-exception fence of every entry point, the interpreter lock,
// and releasing references from threads that do not hold it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <cstdint>
#include <expected>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace marlune::py {

// The error of every operation of this layer: a Python exception is pending in
// the calling thread. It carries nothing because the interpreter holds it.
struct Raised {};

template <class T>
using Result = std::expected<T, Raised>;

inline std::unexpected<Raised> raised() noexcept { return std::unexpected(Raised{}); }

// True when the interpreter is shutting down: no thread may take the lock then.
bool interpreter_finalizing() noexcept;

// A strong reference, released on destruction. Only for threads holding the GIL.
class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  // A new reference from a C API call: nullptr (with the exception set) becomes an error.
  static Result<Ref> checked(PyObject* p) noexcept {
    if (p == nullptr) return raised();
    return Ref(p);
  }

  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) {
    if (this != &other) drop(std::exchange(p_, std::exchange(other.p_, nullptr)));
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() noexcept(false) { drop(p_); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  Ref share() const noexcept { return borrow(p_); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}

  // Releasing can run Python code (a finaliser), and so end the thread at
  // exit (see guard below). The references held by the frames that unwind
  // then are not released: that thread no longer holds the interpreter lock
  // while the main thread tears objects down, and the process is ending.
  static void drop(PyObject* p) {
    if (p != nullptr && !interpreter_finalizing()) [[likely]] Py_DECREF(p);
  }

  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Raising

// Joins texts into one string (without the temporaries of operator+).
template <class... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

// `__name__` of an object's type, for messages.
std::string type_name(PyObject* object);

Raised set_error(PyObject* type, std::string_view message);
Raised type_error(std::string_view message);
Raised value_error(std::string_view message);
Raised overflow_error(std::string_view message);
Raised runtime_error(std::string_view message);
// "'{type}' object is not an instance of '{expected}'"
Raised not_an_instance(PyObject* object, std::string_view expected);

// Attaches a note to the pending exception (BaseException.add_note where the
// interpreter has it, else a `__notes__` list as that method would make).
void add_note_to_pending(std::string_view note);

// Takes the pending exception out of the thread as a normalised instance
// (nullptr when none is pending).
Ref fetch_exception();
// Makes `exception` the pending exception again.
void restore_exception(Ref exception);

// The fence of every entry point called by the interpreter: a C++ exception
// never crosses into it. Out of memory becomes MemoryError, anything else
// RuntimeError with the exception's text.
//
// One thing must cross it: at interpreter exit, a daemon thread that wants the
// interpreter lock back is ended by pthread_exit, which unwinds its stack
// with abi::__forced_unwind. Swallowing that unwind, or meeting a noexcept
// frame on its way, aborts the process. So no frame that can call into Python
// is noexcept, and every catch-all lets the unwind through first.
void set_error_from_current_exception();

template <class F>
PyObject* guard(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

template <class F>
int guard_int(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

// ---------------------------------------------------------------------------
// Text

// The UTF-8 text of a str (the str keeps the buffer alive); a str holding an
// unpaired surrogate raises the interpreter's UnicodeEncodeError.
Result<std::string_view> utf8(PyObject* str) noexcept;
Result<Ref> new_str(std::string_view text) noexcept;

// An interned str made once per process and never released: attribute and
// method names looked up on every call.
PyObject* interned(const char* text) noexcept;

// ---------------------------------------------------------------------------
// Calls that do not go through attribute dictionaries each time

Result<Ref> call_method0(PyObject* self, PyObject* name);
Result<Ref> call_method1(PyObject* self, PyObject* name, PyObject* arg);

// ---------------------------------------------------------------------------
// The interpreter lock

// Releases the lock for a scope (blocking waits). Taking it back can end the
// thread at exit (see guard above).
class AllowThreads {
 public:
  AllowThreads() noexcept : state_(PyEval_SaveThread()) {}
  ~AllowThreads() noexcept(false) { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// Takes the lock from a thread that may not hold it. `acquired()` is false when
// the interpreter is finalising: the caller must then leave Python alone.
class Gil {
 public:
  Gil();
  ~Gil();
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;
  bool acquired() const noexcept { return acquired_; }

 private:
  PyGILState_STATE state_{};
  bool acquired_ = false;
};

// Drops a strong reference from any thread. With the lock held it is released
// at once; otherwise it is queued and released by the next thread that calls
// release_pending() with the lock (during finalisation it is left alone).
void release_anywhere(PyObject* object);
// Releases what other threads queued. Called with the lock held.
void release_pending();

}  // namespace marlune::py
