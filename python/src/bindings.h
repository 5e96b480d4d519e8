#pragma once

// The declaration steps of the module, one per bound class or group; the
// module's execution step calls them in the order Python users see.
#include <pybind11/pybind11.h>

namespace quorvix::python {

namespace py = pybind11;

void bindEnumerations(py::module_& m);
void bindRecords(py::module_& m);

}  // namespace quorvix::python
