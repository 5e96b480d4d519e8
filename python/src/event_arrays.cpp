#include "event_arrays.h"

#include "released_call.h"

#include <cstddef>
#include <cstring>
#include <exception>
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

// pybind11 loads numpy's C interface under a once-flag that an exception
// leaves taken for good: a Ctrl-C during that load would hang every later
// caller. Loaded on a thread of its own, where no signal handler runs.
void loadNumpyInterface() {
    std::exception_ptr error;
    {
        py::gil_scoped_release nogil;
        std::thread([&] {
            py::gil_scoped_acquire lock;
            try {
                py::detail::npy_api::get();
            } catch (...) {
                error = std::current_exception();
            }
        }).join();
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace

py::dtype event2d_dtype() {
    // Never destroyed: an object released after the interpreter is gone would crash at exit.
    static py::dtype* made = nullptr;  // read and set with the interpreter lock held
    if (made != nullptr) return *made;
    // The first call loads numpy, handing the lock around: the exit hook must wait for it.
    ReleasedCalls::Counted counted;
    // No once-flag here: the load may raise (Ctrl-C during it), and a later call then tries again.
    py::module_::import("numpy");
    loadNumpyInterface();
    py::list names, formats, offsets;
    for (const char* name : {"x", "y", "polarity", "timestamp"}) names.append(name);
    for (const char* format : {"<u2", "<u2", "u1", "<u8"}) formats.append(format);
    for (int offset : {8, 10, 12, 0}) offsets.append(offset);
    py::dtype dtype(names, formats, offsets, sizeof(Event2D));
    if (made == nullptr) made = new py::dtype(std::move(dtype));  // another thread may have made it meanwhile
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
