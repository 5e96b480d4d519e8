// EvCameraService: discovers, keeps and opens cameras. Discovery, bring-up and
// the closing of cameras that went away run with the interpreter lock
// released, since closing joins camera threads that may be waiting for it.
#include "bindings.h"

#include "object_guards.h"
#include "python_callback.h"
#include "released_call.h"

#include <quorvix/driver/camera/base/ev_camera_service.h>

#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace quorvix::python {
namespace {

using ServicePtr = std::shared_ptr<EvCameraService>;

// The service may close the camera whose thread runs the callback.
void refuseInCallback(const char* method) {
    if (CallbackScope::insideAnyCallback()) {
        throw std::runtime_error(std::string("EvCameraService.") + method + " cannot be called from a callback");
    }
}

std::vector<CameraDescription> listCameras(EvCameraService& service) {
    refuseInCallback("list_cameras");
    return withoutLock([&] { return service.listCameras(); });
}

}  // namespace

void bindCameraService(CameraServiceClass& cls) {
    cls.def(py::init([] { return holdWithoutLock(std::make_shared<EvCameraService>()); }))
        .def(
            "refresh",
            [](EvCameraService& self) {
                refuseInCallback("refresh");
                return withoutLock([&] { return self.refresh(); });
            },
            "Refresh the list of connected cameras and return the count")
        .def("list", &listCameras, "Get the list of camera descriptions")
        .def("list_cameras", &listCameras, "Get the list of camera descriptions")
        .def(
            "open",
            [](EvCameraService& self, const std::string& serial) {
                refuseInCallback("open");
                return holdCamera(withoutLock([&] { return self.open(serial); }));
            },
            py::arg("serial"), "Open a camera by its serial number and return ICamera");
}

}  // namespace quorvix::python
