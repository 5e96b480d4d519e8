// Library messages that are not UTF-8 (a parser quoting the bytes of a file)
// would turn the library's exception into a UnicodeDecodeError in Python:
// those reach Python as the same exception, their bad bytes escaped.
#include "bindings.h"

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace quorvix::python {
namespace {

// The exception type that the binding library gives a standard exception.
PyObject* pythonTypeOf(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e)) return PyExc_MemoryError;
    if (dynamic_cast<const std::out_of_range*>(&e)) return PyExc_IndexError;
    if (dynamic_cast<const std::overflow_error*>(&e)) return PyExc_OverflowError;
    if (dynamic_cast<const std::domain_error*>(&e) || dynamic_cast<const std::invalid_argument*>(&e) ||
        dynamic_cast<const std::length_error*>(&e) || dynamic_cast<const std::range_error*>(&e)) {
        return PyExc_ValueError;
    }
    return PyExc_RuntimeError;
}

}  // namespace

PyObject* escapedText(const char* text, size_t size) {
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(size), "backslashreplace");
}

std::string escapedUtf8(const std::string& text) {
    PyObject* decoded = escapedText(text.data(), text.size());
    if (decoded == nullptr) throw py::error_already_set();
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(decoded, &size);
    std::string out = utf8 != nullptr ? std::string(utf8, static_cast<size_t>(size)) : std::string();
    Py_DECREF(decoded);
    if (utf8 == nullptr) throw py::error_already_set();
    return out;
}

void registerExceptionText() {
    py::register_local_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const py::error_already_set&) {
            throw;
        } catch (const py::builtin_exception&) {
            throw;
        } catch (const std::exception& e) {
            const char* text = e.what();
            const Py_ssize_t size = static_cast<Py_ssize_t>(std::strlen(text));
            PyObject* message = PyUnicode_DecodeUTF8(text, size, "strict");
            if (message != nullptr) {
                Py_DECREF(message);
                throw;  // valid text: the binding library's own translation
            }
            PyErr_Clear();
            message = escapedText(text, static_cast<size_t>(size));
            if (message == nullptr) return;  // its error stands
            PyErr_SetObject(pythonTypeOf(e), message);
            Py_DECREF(message);
        }
    });
}

}  // namespace quorvix::python
