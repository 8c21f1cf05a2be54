/*
 * Implements the helpers declared in core.hpp. Errors are set as the thread's pending Python
 * exception, and a `Raised` value is returned to say so. fetch_exception and restore_exception
 * move that pending exception into a Ref and back; add_note_to_pending wraps its work between the
 * two. Gil takes the interpreter lock only while the interpreter is not finalising.
 * release_anywhere and release_pending share `g_pending`, a lock-free stack: threads that cannot
 * release a reference push it, and a thread holding the lock drains it.
 */
#include "py/core.hpp"

#include <atomic>
#include <exception>
#include <string>

namespace marlune::py {

std::string type_name(PyObject* object) {
  // tp_name is "module.Name" for types made in C and the bare name for classes
  // made in Python; the part after the last dot is `__name__` either way.
  std::string_view name = Py_TYPE(object)->tp_name;
  // For "builtins.Client" the last dot is at 8, so remove_prefix(9) leaves "Client"; a name with
  // no dot is kept whole.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return std::string(name);
}

Raised set_error(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  // If building the message fails, that MemoryError stays pending instead, so the returned Raised
  // still holds.
  if (text != nullptr) {
    // PyErr_SetObject takes its own reference to the value, so ours is dropped.
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  return Raised{};
}

Raised type_error(std::string_view message) { return set_error(PyExc_TypeError, message); }
Raised value_error(std::string_view message) { return set_error(PyExc_ValueError, message); }
Raised overflow_error(std::string_view message) { return set_error(PyExc_OverflowError, message); }
Raised runtime_error(std::string_view message) { return set_error(PyExc_RuntimeError, message); }

Raised not_an_instance(PyObject* object, std::string_view expected) {
  return type_error(concat("'", type_name(object), "' object is not an instance of '", expected, "'"));
}

Ref fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref::steal(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return {};
  PyErr_NormalizeException(&type, &value, &traceback);
  // Attaching the traceback to the instance lets restore_exception rebuild the triple from the
  // instance alone.
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  // Only the instance is kept; its type is recovered from Py_TYPE(value).
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return Ref::steal(value);
#endif
}

void restore_exception(Ref exception) {
  if (!exception) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception.release());
#else
  PyObject* value = exception.release();
  // PyErr_Restore steals all three references, so the type gets its own; PyException_GetTraceback
  // already returns a new one.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

void add_note_to_pending(std::string_view note) {
  // The exception is taken out so that calling add_note runs with nothing pending, then it is put
  // back.
  Ref exception = fetch_exception();
  if (!exception) return;
  PyObject* text = PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size()));
  if (text == nullptr) {
    // Keep the original error rather than replacing it with a MemoryError.
    PyErr_Clear();
    restore_exception(std::move(exception));
    return;
  }
#if PY_VERSION_HEX >= 0x030B0000
  PyObject* done = PyObject_CallMethodOneArg(exception.get(), interned("add_note"), text);
  Py_XDECREF(done);
  // A failed add_note is cleared, so the original exception remains the one restored.
  if (done == nullptr) PyErr_Clear();
#else
  PyObject* notes = PyObject_GetAttrString(exception.get(), "__notes__");
  if (notes == nullptr) {
    PyErr_Clear();
    notes = PyList_New(0);
    // If the list cannot be stored on the exception, the note is dropped.
    if (notes != nullptr && PyObject_SetAttrString(exception.get(), "__notes__", notes) < 0) {
      Py_CLEAR(notes);
    }
  }
  if (notes != nullptr && PyList_Check(notes)) PyList_Append(notes, text);
  Py_XDECREF(notes);
  // Clears any failure of the lookup or append, leaving only the original exception to restore.
  PyErr_Clear();
#endif
  Py_DECREF(text);
  restore_exception(std::move(exception));
}

// Must run inside a catch handler: `throw;` rethrows the exception being handled, and with none it
// calls std::terminate.
void set_error_from_current_exception() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception");
  }
}

Result<std::string_view> utf8(PyObject* str) noexcept {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return raised();
  return std::string_view(data, static_cast<std::size_t>(size));
}

Result<Ref> new_str(std::string_view text) noexcept {
  return Ref::checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyObject* interned(const char* text) noexcept { return PyUnicode_InternFromString(text); }

Result<Ref> call_method0(PyObject* self, PyObject* name) {
  return Ref::checked(PyObject_CallMethodNoArgs(self, name));
}

Result<Ref> call_method1(PyObject* self, PyObject* name, PyObject* arg) {
  return Ref::checked(PyObject_CallMethodOneArg(self, name, arg));
}

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// While finalising, acquired_ stays false and the destructor releases nothing.
Gil::Gil() {
  if (interpreter_finalizing()) return;
  state_ = PyGILState_Ensure();
  acquired_ = true;
}

Gil::~Gil() {
  if (acquired_) PyGILState_Release(state_);
}

namespace {

struct Pending {
  PyObject* object;
  Pending* next;
};

std::atomic<Pending*> g_pending{nullptr};

}  // namespace

void release_anywhere(PyObject* object) {
  if (object == nullptr) return;
  // A direct decref needs both a live interpreter and this thread holding the lock, which
  // PyGILState_Check reports.
  if (!interpreter_finalizing() && PyGILState_Check()) {
    Py_DECREF(object);
    return;
  }
  auto* node = new (std::nothrow) Pending{object, nullptr};
  if (node == nullptr) return;  // out of memory: leaking one reference is the safe choice
  // Push onto the stack: on failure compare_exchange_weak reloads the current head into
  // node->next, and the loop retries; release ordering publishes the node to the acquire in
  // release_pending.
  node->next = g_pending.load(std::memory_order_relaxed);
  while (!g_pending.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

void release_pending() {
  // A cheap relaxed check skips the exchange when nothing is queued.
  if (g_pending.load(std::memory_order_relaxed) == nullptr) return;
  // Taking the whole stack at once lets other threads keep pushing onto a fresh one; nodes are
  // then released newest first.
  Pending* node = g_pending.exchange(nullptr, std::memory_order_acquire);
  while (node != nullptr) {
    Pending* next = node->next;
    Py_DECREF(node->object);
    delete node;
    node = next;
  }
}

}  // namespace marlune::py
