// Entry point of quorvix_core. The interpreter check, the two-phase
// initialisation and the refusal of sub-interpreters are the binding library's.
#include "bindings.h"

#include "collectable_type.h"
#include "event_arrays.h"
#include "file_reader_handle.h"
#include "object_guards.h"

#include <quorvix/base/define/version.h>
#include <quorvix/driver/camera/base/ev_camera_service.h>
#include <quorvix/driver/camera/base/i_camera.h>
#include <quorvix/hal/tools/camera_tool.h>

#include <string>

namespace py = pybind11;

PYBIND11_MODULE(quorvix_core, m) {
    using namespace quorvix::python;
    m.doc() = "Quorvix Event Camera Python SDK";
    registerExceptionText();
    loadEventType();
    bindEnumerations(m);
    bindRecords(m);
    // Every class object first: a signature names a Python class only when
    // that class exists as the method is defined.
    CameraServiceClass service(m, "EvCameraService",
                               collectedType<quorvix::EvCameraService, &visitHandedOut, &clearHandedOut>());
    CameraToolClass tool(m, "CameraTool");
    CameraClass camera(m, "ICamera", collectableType<quorvix::ICamera, &heldByPythonAlone>());
    FileReaderClass reader(m, "EvFileReader", collectableType<FileReaderHandle, &heldByPythonAlone>());
    bindCameraService(service);
    bindCameraTool(tool);
    bindCamera(camera);
    bindFileReader(reader);
    for (py::handle type : {service.ptr(), tool.ptr(), camera.ptr(), reader.ptr()}) refuseNoneAsSelf(type);
    m.def("get_version", [] { return std::string(QUORVIX_VERSION); }, "Get library version");
    m.def("get_build_date", [] { return std::string(QUORVIX_BUILD_DATE); }, "Get build date");
    makeEveryClassWholeOrRefused(m);
}
