#pragma once

// Lets the garbage collector see the Python callables that a bound object has
// handed to the library: a cycle from a callable back to the object (a bound
// method of something that holds it) is then found and broken like any other.
#include "python_callback.h"

#include <pybind11/pybind11.h>

namespace quorvix::python {

// `Collectable` answers whether Python alone keeps the library object alive;
// while the library keeps it too, its callables count as reachable.
template <typename T, bool (*Collectable)(const T&)>
py::custom_type_setup collectableType() {
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        PyTypeObject* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
            Py_VISIT(Py_TYPE(self));
            if (!py::detail::is_holder_constructed(self)) return 0;
            const T& object = py::cast<const T&>(py::handle(self));
            return Collectable(object) ? visitCallbacksOf(&object, visit, arg) : 0;
        };
        type->tp_clear = [](PyObject* self) {
            if (!py::detail::is_holder_constructed(self)) return 0;
            const T& object = py::cast<const T&>(py::handle(self));
            if (Collectable(object)) clearCallbacksOf(&object);
            return 0;
        };
    });
}

}  // namespace quorvix::python
