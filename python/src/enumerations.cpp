// The library's enumerations. Scoped ones compare equal only to their own
// members, unscoped ones also to plain ints, as the binding library makes them.
#include "bindings.h"

#include <quorvix/base/define/camera_types.h>
#include <quorvix/hal/tools/tool_info.h>

namespace quorvix::python {

void bindEnumerations(py::module_& m) {
    py::enum_<InterfaceType>(m, "InterfaceType")
        .value("USB", InterfaceType::USB)
        .value("MIPI", InterfaceType::MIPI)
        .export_values();
    py::enum_<BatchConditionType>(m, "BatchConditionType")
        .value("NO_CONDITION", NO_CONDITION)
        .value("N_EVENTS", N_EVENTS)
        .value("N_US", N_US)
        .export_values();
    py::enum_<CameraStatus>(m, "CameraStatus")
        .value("STOPPED", STOPPED)
        .value("STARTED", STARTED)
        .export_values();
    py::enum_<ToolType>(m, "ToolType")
        .value("TOOL_BIAS", ToolType::TOOL_BIAS)
        .value("TOOL_TRIGGER_IN", ToolType::TOOL_TRIGGER_IN)
        .value("TOOL_SYNC", ToolType::TOOL_SYNC)
        .value("TOOL_ANTI_FLICKER", ToolType::TOOL_ANTI_FLICKER)
        .value("TOOL_EVENT_TRAIL_FILTER", ToolType::TOOL_EVENT_TRAIL_FILTER)
        .value("TOOL_EVENT_RATE_CONTROL", ToolType::TOOL_EVENT_RATE_CONTROL)
        .value("TOOL_ROI", ToolType::TOOL_ROI)
        .export_values();
    py::enum_<ToolParameterType>(m, "ToolParameterType")
        .value("INT", ToolParameterType::INT)
        .value("FLOAT", ToolParameterType::FLOAT)
        .value("BOOL", ToolParameterType::BOOL)
        .value("STRING", ToolParameterType::STRING)
        .value("ENUM", ToolParameterType::ENUM)
        .export_values();
}

}  // namespace quorvix::python
