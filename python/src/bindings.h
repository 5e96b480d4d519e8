#pragma once

// The declaration steps of the module, one per bound class or group. The
// module creates the four class objects first, so that every signature names
// the Python classes, then lets each step add its methods.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <string>

namespace quorvix {
class CameraTool;
class EvCameraService;
class ICamera;
}  // namespace quorvix

namespace quorvix::python {

namespace py = pybind11;

struct FileReaderHandle;

using CameraServiceClass = py::class_<EvCameraService, std::shared_ptr<EvCameraService>>;
using CameraToolClass = py::class_<CameraTool, std::shared_ptr<CameraTool>>;
using CameraClass = py::class_<ICamera, std::shared_ptr<ICamera>>;
using FileReaderClass = py::class_<FileReaderHandle>;

void bindEnumerations(py::module_& m);
void bindRecords(py::module_& m);
void bindCameraService(CameraServiceClass& cls);
void bindCameraTool(CameraToolClass& cls);
void bindCamera(CameraClass& cls);
void bindFileReader(FileReaderClass& cls);
void registerExceptionText();
// After the methods of the class `type` are declared: None is no `self` for any of them.
void refuseNoneAsSelf(py::handle type);
// Once every class of the module is declared: an instance made without a value
// refuses every use, and pickling goes through the constructor or is refused.
void makeEveryClassWholeOrRefused(py::module_& m);

// Text from a device or a file as Python shows it: the bytes that are not
// UTF-8 escaped (\xNN). A new reference, or null with the Python error set.
PyObject* escapedText(const char* text, size_t size);
// The same, as UTF-8 bytes; needs the interpreter lock.
std::string escapedUtf8(const std::string& text);

}  // namespace quorvix::python
