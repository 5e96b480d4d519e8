// CameraTool: one sensor tool of a camera, shared with the camera's tool map.
// Every call keeps the interpreter lock: parameter access is short register I/O.
#include "bindings.h"

#include <quorvix/hal/tools/camera_tool.h>

#include <pybind11/stl.h>

#include <string>

namespace quorvix::python {
namespace {

template <typename T>
py::object readParam(CameraTool& tool, const std::string& name) {
    T value{};
    if (!tool.getParam(std::string(name), value)) return py::none();
    return py::cast(value);
}

}  // namespace

void bindCameraTool(CameraToolClass& cls) {
    cls.def("get_tool_info", &CameraTool::getToolInfo, "Get tool information")
        .def("get_all_param_info", &CameraTool::getAllParamInfo, "Get basic info of all parameters")
        .def("get_param_int", &readParam<int>, py::arg("name"),
             "Get integer parameter value (returns None if not found)")
        .def("get_param_float", &readParam<float>, py::arg("name"),
             "Get float parameter value (returns None if not found)")
        .def("get_param_bool", &readParam<bool>, py::arg("name"),
             "Get bool parameter value (returns None if not found)")
        .def("get_param_string", &readParam<std::string>, py::arg("name"),
             "Get string parameter value (returns None if not found)")
        .def("set_param_int",
             [](CameraTool& tool, const std::string& name, int value) { return tool.setParam(name, value); },
             py::arg("name"), py::arg("value"), "Set integer parameter")
        .def("set_param_float",
             [](CameraTool& tool, const std::string& name, float value) { return tool.setParam(name, value); },
             py::arg("name"), py::arg("value"), "Set float parameter")
        // Only True and False: None or a number would otherwise pass silently as a bool.
        .def("set_param_bool",
             [](CameraTool& tool, const std::string& name, bool value) { return tool.setParam(name, value); },
             py::arg("name"), py::arg("value").noconvert(), "Set bool parameter")
        .def("set_param_string",
             [](CameraTool& tool, const std::string& name, const std::string& value) {
                 return tool.setParam(name, value);
             },
             py::arg("name"), py::arg("value"), "Set string parameter");
}

}  // namespace quorvix::python
