#include "event_arrays.h"

#include <cstddef>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

namespace quorvix::python {
namespace {

static_assert(sizeof(Event2D) == 16 && offsetof(Event2D, timestamp) == 0 && offsetof(Event2D, x) == 8 &&
                  offsetof(Event2D, y) == 10 && offsetof(Event2D, polarity) == 12,
              "event2d_dtype describes this layout");

py::ssize_t rangeLength(const Event2D* first, const Event2D* last) {
    const auto bytes = reinterpret_cast<const char*>(last) - reinterpret_cast<const char*>(first);
    return bytes < 1 ? 0 : static_cast<py::ssize_t>(bytes / static_cast<std::ptrdiff_t>(sizeof(Event2D)));
}

// Made once, at import, and kept for the life of the process: an object
// released after the interpreter is gone would crash at exit.
py::dtype* made = nullptr;
// Why numpy could not be loaded at import; raised at each use.
std::string* load_error = nullptr;

// pybind11 loads numpy's C interface under the std::call_once of its
// gil_safe_call_once_and_store, which an exception leaves taken for good: a
// Ctrl-C during that load would hang every later caller. numpy is imported and
// its interface loaded on a thread of its own, where no signal handler runs.
void loadNumpy() {
    std::exception_ptr error;
    {
        py::gil_scoped_release nogil;
        std::thread([&] {
            py::gil_scoped_acquire lock;
            try {
                py::module_::import("numpy");
                py::detail::npy_api::get();
            } catch (...) {
                error = std::current_exception();
            }
        }).join();
    }
    if (error) std::rethrow_exception(error);
}

py::dtype makeEventType() {
    py::list names, formats, offsets;
    for (const char* name : {"x", "y", "polarity", "timestamp"}) names.append(name);
    for (const char* format : {"<u2", "<u2", "u1", "<u8"}) formats.append(format);
    for (int offset : {8, 10, 12, 0}) offsets.append(offset);
    return py::dtype(names, formats, offsets, sizeof(Event2D));
}

}  // namespace

void loadEventType() {
    try {
        loadNumpy();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        // The module works without numpy; only the event arrays need it.
        load_error = new std::string(e.what());
        return;
    }
    made = new py::dtype(makeEventType());
}

py::dtype event2d_dtype() {
    if (made == nullptr) {
        throw py::import_error("numpy could not be loaded when quorvix_core was imported: " +
                               (load_error != nullptr ? *load_error : std::string("not tried")));
    }
    return *made;
}

py::array empty_event_array() { return py::array(event2d_dtype(), py::array::ShapeContainer{0}); }

py::array events_to_array(const Event2D* first, const Event2D* last) {
    const py::ssize_t n = rangeLength(first, last);
    if (n == 0) return empty_event_array();
    py::array array(event2d_dtype(), py::array::ShapeContainer{n});
    std::memcpy(array.mutable_data(), first, static_cast<size_t>(n) * sizeof(Event2D));
    return array;
}

py::array events_view(const Event2D* first, const Event2D* last) {
    const py::ssize_t n = rangeLength(first, last);
    if (n == 0) return empty_event_array();
    // The library owns the memory: a capsule without destructor frees nothing.
    py::capsule base(static_cast<const void*>(first));
    py::array array(event2d_dtype(), py::array::ShapeContainer{n},
                    py::array::StridesContainer{static_cast<py::ssize_t>(sizeof(Event2D))}, first, base);
    py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return array;
}

}  // namespace quorvix::python
