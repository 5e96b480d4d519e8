#pragma once

// The declaration steps of the module, one per bound class or group. The
// module creates the four class objects first, so that every signature names
// the Python classes, then lets each step add its methods.
#include <pybind11/pybind11.h>

#include <memory>

namespace quorvix {
class CameraTool;
}  // namespace quorvix

namespace quorvix::python {

namespace py = pybind11;

using CameraToolClass = py::class_<CameraTool, std::shared_ptr<CameraTool>>;

void bindEnumerations(py::module_& m);
void bindRecords(py::module_& m);
void bindCameraTool(CameraToolClass& cls);

}  // namespace quorvix::python
