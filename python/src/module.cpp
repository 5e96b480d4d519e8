// Entry point of quorvix_core. The interpreter check, the two-phase
// initialisation and the refusal of sub-interpreters are the binding library's.
#include "bindings.h"

#include <quorvix/base/define/version.h>
#include <quorvix/hal/tools/camera_tool.h>

namespace py = pybind11;

PYBIND11_MODULE(quorvix_core, m) {
    using namespace quorvix::python;
    m.doc() = "Quorvix Event Camera Python SDK";
    bindEnumerations(m);
    bindRecords(m);
    CameraToolClass tool(m, "CameraTool");
    bindCameraTool(tool);
    m.def("get_version", [] { return std::string(QUORVIX_VERSION); }, "Get library version");
    m.def("get_build_date", [] { return std::string(QUORVIX_BUILD_DATE); }, "Get build date");
}
