#include "python_callback.h"

#include <cxxabi.h>

#include <new>
#include <stdexcept>

namespace quorvix::python {
namespace {

thread_local const void* current_owner = nullptr;

}  // namespace

bool interpreterAlive() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsInitialized() && !Py_IsFinalizing();
#else
    return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

PythonCallback make_python_callback(py::function callable) {
    // The deleter may run on any thread, with or without the lock.
    auto release = [](py::function* held) {
        if (!interpreterAlive()) return;  // too late to touch Python: leave it
        PyGILState_STATE state = PyGILState_Ensure();
        delete held;
        PyGILState_Release(state);
    };
    return PythonCallback(new py::function(std::move(callable)), release);
}

CallbackScope::CallbackScope(const void* owner) : previous_(current_owner) { current_owner = owner; }

CallbackScope::~CallbackScope() { current_owner = previous_; }

bool CallbackScope::insideCallbackOf(const void* owner) { return owner != nullptr && current_owner == owner; }

bool CallbackScope::insideAnyCallback() { return current_owner != nullptr; }

namespace detail {

void reportCallbackError(py::error_already_set& error) {
    if (!interpreterAlive()) return;
    py::object exception = error.value();
    error.discard_as_unraisable(exception);
}

void reportCurrentException() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;  // a thread being cancelled must unwind
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in a callback");
    }
    if (interpreterAlive()) {
        PyErr_WriteUnraisable(nullptr);
    } else {
        PyErr_Clear();
    }
}

}  // namespace detail
}  // namespace quorvix::python
