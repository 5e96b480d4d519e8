// The library's enumerations. Scoped ones compare equal only to their own
// members, unscoped ones also to plain ints, as the binding library makes them.
#include "bindings.h"

#include <quorvix/base/define/camera_types.h>
#include <quorvix/hal/tools/tool_info.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvix::python {
namespace {

// The binding library makes a member of any integer, as a cast would; a value
// that is none of the enumerators is undefined behaviour for an unscoped
// enumeration. Construction and unpickling take only the enumerators' values.
template <typename Enum>
void onlyEnumerators(py::enum_<Enum>& cls) {
    std::vector<int64_t> values;
    for (auto member : py::dict(cls.attr("__members__"))) values.push_back(py::cast<int64_t>(py::int_(py::reinterpret_borrow<py::object>(member.second))));
    const std::string name = py::str(cls.attr("__name__"));
    auto member = [values, name](int64_t value) {
        if (std::find(values.begin(), values.end(), value) == values.end()) {
            throw py::value_error(std::to_string(value) + " is not a valid " + name);
        }
        return static_cast<Enum>(value);
    };
    py::delattr(cls, "__init__");
    cls.def(py::init(member), py::arg("value"));
    cls.attr("__setstate__") = py::cpp_function(
        [member](py::detail::value_and_holder& v_h, int64_t state) {
            py::detail::initimpl::setstate<py::class_<Enum>>(v_h, member(state), Py_TYPE(v_h.inst) != v_h.type->type);
        },
        py::detail::is_new_style_constructor(), py::name("__setstate__"), py::is_method(cls), py::arg("state"),
        py::pos_only());
}

}  // namespace

void bindEnumerations(py::module_& m) {
    py::enum_<InterfaceType> interface_type(m, "InterfaceType");
    interface_type.value("USB", InterfaceType::USB).value("MIPI", InterfaceType::MIPI).export_values();
    onlyEnumerators(interface_type);
    py::enum_<BatchConditionType> batch_condition(m, "BatchConditionType");
    batch_condition.value("NO_CONDITION", NO_CONDITION)
        .value("N_EVENTS", N_EVENTS)
        .value("N_US", N_US)
        .export_values();
    onlyEnumerators(batch_condition);
    py::enum_<CameraStatus> camera_status(m, "CameraStatus");
    camera_status.value("STOPPED", STOPPED).value("STARTED", STARTED).export_values();
    onlyEnumerators(camera_status);
    py::enum_<ToolType> tool_type(m, "ToolType");
    tool_type.value("TOOL_BIAS", ToolType::TOOL_BIAS)
        .value("TOOL_TRIGGER_IN", ToolType::TOOL_TRIGGER_IN)
        .value("TOOL_SYNC", ToolType::TOOL_SYNC)
        .value("TOOL_ANTI_FLICKER", ToolType::TOOL_ANTI_FLICKER)
        .value("TOOL_EVENT_TRAIL_FILTER", ToolType::TOOL_EVENT_TRAIL_FILTER)
        .value("TOOL_EVENT_RATE_CONTROL", ToolType::TOOL_EVENT_RATE_CONTROL)
        .value("TOOL_ROI", ToolType::TOOL_ROI)
        .export_values();
    onlyEnumerators(tool_type);
    py::enum_<ToolParameterType> parameter_type(m, "ToolParameterType");
    parameter_type.value("INT", ToolParameterType::INT)
        .value("FLOAT", ToolParameterType::FLOAT)
        .value("BOOL", ToolParameterType::BOOL)
        .value("STRING", ToolParameterType::STRING)
        .value("ENUM", ToolParameterType::ENUM)
        .export_values();
    onlyEnumerators(parameter_type);
}

}  // namespace quorvix::python
