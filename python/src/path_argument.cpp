#include "path_argument.h"

namespace pybind11::detail {

bool type_caster<quorvix::python::FilePath>::load(handle source, bool) {
    PyObject* encoded = nullptr;
    if (PyUnicode_FSConverter(source.ptr(), &encoded) == 0) {
        // Not a path: the binding library's own refusal. Anything else (a NUL, a failing __fspath__) stands.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw error_already_set();
        PyErr_Clear();
        return false;
    }
    value.bytes.assign(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
    Py_DECREF(encoded);
    return true;
}

}  // namespace pybind11::detail
