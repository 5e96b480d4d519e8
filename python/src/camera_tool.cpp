// CameraTool: one sensor tool of a camera, shared with the camera's tool map.
// Every call keeps the interpreter lock: parameter access is short register I/O.
// In a forked child a tool taken in the parent refuses every call before it
// reaches the tool: the device link behind it is the parent's, and a lock of
// that link may have been held by a parent thread at the fork.
#include "bindings.h"

#include "object_guards.h"

#include <quorvix/hal/tools/camera_tool.h>

#include <pybind11/stl.h>

#include <string>

namespace quorvix::python {
namespace {

using ToolPtr = std::shared_ptr<CameraTool>;

CameraTool& toolOf(const ToolPtr& tool) {
    refuseInheritedCamera(tool);
    return *tool;
}

template <typename T>
py::object readParam(const ToolPtr& self, const std::string& name) {
    T value{};
    if (!toolOf(self).getParam(std::string(name), value)) return py::none();
    return py::cast(value);
}

template <typename T>
bool writeParam(const ToolPtr& self, const std::string& name, const T& value) {
    return toolOf(self).setParam(name, value);
}

}  // namespace

void bindCameraTool(CameraToolClass& cls) {
    cls.def(
           "get_tool_info", [](const ToolPtr& self) { return toolOf(self).getToolInfo(); }, "Get tool information")
        .def(
            "get_all_param_info", [](const ToolPtr& self) { return toolOf(self).getAllParamInfo(); },
            "Get basic info of all parameters")
        .def("get_param_int", &readParam<int>, py::arg("name"),
             "Get integer parameter value (returns None if not found)")
        .def("get_param_float", &readParam<float>, py::arg("name"),
             "Get float parameter value (returns None if not found)")
        .def("get_param_bool", &readParam<bool>, py::arg("name"),
             "Get bool parameter value (returns None if not found)")
        .def("get_param_string", &readParam<std::string>, py::arg("name"),
             "Get string parameter value (returns None if not found)")
        .def("set_param_int", &writeParam<int>, py::arg("name"), py::arg("value"), "Set integer parameter")
        .def("set_param_float", &writeParam<float>, py::arg("name"), py::arg("value"), "Set float parameter")
        // Only True and False: None or a number would otherwise pass silently as a bool.
        .def("set_param_bool", &writeParam<bool>, py::arg("name"), py::arg("value").noconvert(), "Set bool parameter")
        .def("set_param_string", &writeParam<std::string>, py::arg("name"), py::arg("value"),
             "Set string parameter");
}

}  // namespace quorvix::python
