// Every object of the module is made whole or refused. The binding library
// makes an instance by __new__ alone (as pickle does for a pickle without its
// state) and gives its first use uninitialised memory for a value: such an
// instance here refuses every use with TypeError. Before protocol 2, pickle
// makes an object through a base class that no instance can have, which ends
// the process: values pickle through their constructor at every protocol, and
// the other objects refuse every protocol, as they refused protocol 2.
#include <pybind11/typing.h>

#include <cstddef>
#include <cstring>
#include <exception>
#include <string>

#include "bindings.h"

namespace quorvix::python {
namespace {

constexpr const char* kNoValue = "this object has no value: it was made by __new__ without __init__";

// Where the binding library allocates the value that __init__ never made.
void* refuseUseWithoutValue(size_t) {
    throw py::type_error(kNoValue);
}

void makeWholeOrRefuse(py::handle type) {
    auto* python_type = reinterpret_cast<PyTypeObject*>(type.ptr());
    py::detail::get_type_info(python_type)->operator_new = &refuseUseWithoutValue;
    py::object cls = py::reinterpret_borrow<py::object>(type);
    if (py::hasattr(cls, "__members__")) {
        cls.attr("__reduce_ex__") = py::cpp_function(
            [](py::handle self, int) {
                return py::make_tuple(py::type::handle_of(self),
                                      py::make_tuple(py::int_(py::reinterpret_borrow<py::object>(self))));
            },
            py::name("__reduce_ex__"), py::is_method(cls), py::arg("protocol"));
        return;
    }
    const std::string name = python_type->tp_name;
    cls.attr("__reduce_ex__") = py::cpp_function(
        [name](py::handle, int) -> py::typing::NoReturn {
            throw py::type_error("cannot pickle '" + name + "' object");
        },
        py::name("__reduce_ex__"), py::is_method(cls), py::arg("protocol"));
}

}  // namespace

void makeEveryClassWholeOrRefused(py::module_& m) {
    for (auto entry : m.attr("__dict__").cast<py::dict>()) {
        auto* type = reinterpret_cast<PyTypeObject*>(entry.second.ptr());
        if (PyType_Check(entry.second.ptr()) && py::detail::get_type_info(type) != nullptr) {
            makeWholeOrRefuse(entry.second);
        }
    }
    // An instance of a class held by shared ownership meets no allocation: its holder is missing.
    py::register_local_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const py::cast_error& e) {
            if (std::strncmp(e.what(), "Unable to cast from non-held to held instance", 45) != 0) throw;
            PyErr_SetString(PyExc_TypeError, kNoValue);
        }
    });
}

}  // namespace quorvix::python
