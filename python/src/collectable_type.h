#pragma once

// Lets the garbage collector see the Python objects that a bound object keeps
// through the library: the callables handed to it, and the cameras that a
// service keeps. A cycle through the library (a bound method of something that
// holds the object) is then found and broken like any other.
#include "python_callback.h"

#include <pybind11/pybind11.h>

namespace quorvix::python {

// `Visit` and `Clear` are the collector's traversal and clearing of a T.
template <typename T, int (*Visit)(const T&, visitproc, void*), void (*Clear)(const T&)>
py::custom_type_setup collectedType() {
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        PyTypeObject* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
            Py_VISIT(Py_TYPE(self));
            if (!py::detail::is_holder_constructed(self)) return 0;
            return Visit(py::cast<const T&>(py::handle(self)), visit, arg);
        };
        type->tp_clear = [](PyObject* self) {
            if (py::detail::is_holder_constructed(self)) Clear(py::cast<const T&>(py::handle(self)));
            return 0;
        };
    });
}

template <typename T, bool (*Collectable)(const T&)>
int visitCallbacksWhenCollectable(const T& object, visitproc visit, void* arg) {
    return Collectable(object) ? visitCallbacksOf(&object, visit, arg) : 0;
}

template <typename T, bool (*Collectable)(const T&)>
void clearCallbacksWhenCollectable(const T& object) {
    if (Collectable(object)) clearCallbacksOf(&object);
}

// `Collectable` answers whether Python alone keeps the library object alive;
// while the library keeps it too, its callables count as reachable.
template <typename T, bool (*Collectable)(const T&)>
py::custom_type_setup collectableType() {
    return collectedType<T, &visitCallbacksWhenCollectable<T, Collectable>,
                         &clearCallbacksWhenCollectable<T, Collectable>>();
}

}  // namespace quorvix::python
