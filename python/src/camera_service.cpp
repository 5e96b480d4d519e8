// EvCameraService: discovers, keeps and opens cameras. Discovery, bring-up and
// the closing of cameras that went away run with the interpreter lock
// released, since closing joins camera threads that may be waiting for it.
#include "bindings.h"

#include "interpreter_events.h"
#include "object_guards.h"
#include "python_callback.h"
#include "released_call.h"

#include <quorvix/driver/camera/base/ev_camera_service.h>

#include <pybind11/stl.h>

#include <chrono>
#include <mutex>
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

void refuseInherited(const ServicePtr& service) {
    if (madeInParentProcess(service)) {
        throw std::runtime_error("camera service made in the parent process; make a new one in this process");
    }
}

// A call that refreshes the service's map: Python then lets go of the cameras that it dropped.
template <typename Fn>
auto refreshing(const ServicePtr& service, const char* method, Fn&& fn) {
    refuseInherited(service);
    refuseInCallback(method);
    auto result = fn();
    forgetDropped(*service);
    return result;
}

std::vector<CameraDescription> listCameras(const ServicePtr& service) {
    return refreshing(service, "list_cameras", [&] { return withoutLock([&] { return service->listCameras(); }); });
}

// The service initialises the camera it opens: as the only caller into any
// camera of that serial that Python holds.
// The Python camera is kept by the service's Python object while its map holds the camera.
std::shared_ptr<ICamera> openCamera(const ServicePtr& service, const std::string& serial) {
    return refreshing(service, "open", [&] {
        // A camera that another thread's collection found unreachable holds its
        // device until that pass gets to it; the service then waits for its close.
        waitForCollectionsElsewhere(serial, *service, std::chrono::seconds(5));
        std::vector<std::shared_ptr<std::mutex>> guards = guardsOfCameras(serial);
        watchCollections();
        std::shared_ptr<ICamera> camera = holdCamera(withoutLock([&] {
            std::vector<std::unique_lock<std::mutex>> locks;
            for (auto& guard : guards) locks.emplace_back(*guard);
            return service->open(serial);
        }));
        // The same Python object as the one returned: the binding library finds it by its address.
        if (camera) {
            noteOpened(camera);
            handedOut(*service, py::cast(camera));
        }
        return camera;
    });
}

}  // namespace

void bindCameraService(CameraServiceClass& cls) {
    cls.def(py::init([] { return holdService(std::make_shared<EvCameraService>()); }))
        .def(
            "refresh",
            [](const ServicePtr& self) {
                return refreshing(self, "refresh", [&] { return withoutLock([&] { return self->refresh(); }); });
            },
            "Refresh the list of connected cameras and return the count")
        .def("list", &listCameras, "Get the list of camera descriptions")
        .def("list_cameras", &listCameras, "Get the list of camera descriptions")
        .def("open", &openCamera, py::arg("serial"), "Open a camera by its serial number and return ICamera");
}

}  // namespace quorvix::python
