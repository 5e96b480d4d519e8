// The plain records, each Python object owning its own copy.
#include "bindings.h"

#include <quorvix/base/define/camera_types.h>
#include <quorvix/base/define/event_types.h>
#include <quorvix/hal/tools/tool_info.h>

#include <pybind11/stl.h>

#include <string>

namespace quorvix::python {
namespace {

// Strings from devices and recordings need not be UTF-8: a repr must still
// print, so undecodable bytes are shown escaped instead of raising.
py::str reprText(const std::string& text) {
    // A null result is taken to mean a Python error is pending and is thrown as error_already_set.
    // Otherwise the new reference is stolen, so the returned py::str owns it and no extra
    // reference is added.
    PyObject* s = escapedText(text.data(), text.size());
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

}  // namespace

// Each record becomes a Python class with a default constructor and read-write attributes.
// def_readwrite reads and writes the field of the C++ value held inside that Python object. Reprs
// that include text from a device or a recording go through reprText so they still print.
void bindRecords(py::module_& m) {
    py::class_<ToolInfo>(m, "ToolInfo")
        .def(py::init<>())
        .def_readwrite("tool_type", &ToolInfo::tool_type)
        .def_readwrite("tool_name", &ToolInfo::tool_name)
        .def_readwrite("parameter_names", &ToolInfo::parameter_names)
        .def_readwrite("description", &ToolInfo::description)
        .def("__repr__", [](const ToolInfo& info) {
            // Only the number of parameter names appears in the repr, not the names themselves.
            // For example, three names give "params=3".
            return reprText("<ToolInfo name='" + info.tool_name +
                            "' params=" + std::to_string(info.parameter_names.size()) + ">");
        });

    py::class_<BasicParameterInfo>(m, "BasicParameterInfo")
        .def(py::init<>())
        .def_readwrite("name", &BasicParameterInfo::name)
        .def_readwrite("description", &BasicParameterInfo::description)
        .def_readwrite("type", &BasicParameterInfo::type)
        .def("__repr__", [](const BasicParameterInfo& info) {
            // The type is shown as the text ToolParameterTypeToString returns. The whole string
            // still goes through reprText, because the name may not decode.
            return reprText("<BasicParameterInfo name='" + info.name +
                            "' type=" + ToolParameterTypeToString(info.type) + ">");
        });

    py::class_<CameraDescription>(m, "CameraDescription")
        .def(py::init<>())
        .def_readwrite("serial", &CameraDescription::serial)
        .def_readwrite("product", &CameraDescription::product)
        .def_readwrite("manufacturer", &CameraDescription::manufacturer)
        .def_readwrite("vid", &CameraDescription::vid)
        .def_readwrite("pid", &CameraDescription::pid)
        .def_readwrite("interface_type", &CameraDescription::interface_type)
        .def_readwrite("firmware_version", &CameraDescription::firmware_version)
        .def("__repr__", [](const CameraDescription& d) {
            // Only serial and product appear in the repr. The other fields stay reachable as
            // attributes.
            return reprText("<CameraDescription serial='" + d.serial + "' product='" + d.product + "'>");
        });

    // Besides the empty constructor, Python can pass all four fields positionally or by the
    // keywords x, y, polarity and timestamp.
    py::class_<Event2D>(m, "Event2D")
        .def(py::init<>())
        .def(py::init<uint16_t, uint16_t, uint8_t, uint64_t>(), py::arg("x"), py::arg("y"), py::arg("polarity"),
             py::arg("timestamp"))
        .def_readwrite("x", &Event2D::x)
        .def_readwrite("y", &Event2D::y)
        .def_readwrite("polarity", &Event2D::polarity)
        .def_readwrite("timestamp", &Event2D::timestamp)
        .def("__repr__", [](const Event2D& e) {
            // Only numbers go into this repr, so it skips reprText and the std::string is
            // converted directly. The uint8_t polarity is promoted to int by std::to_string, so
            // polarity 1 prints as "polarity=1" and not as a control character.
            return "<Event2D x=" + std::to_string(e.x) + " y=" + std::to_string(e.y) +
                   " polarity=" + std::to_string(e.polarity) + " timestamp=" + std::to_string(e.timestamp) + ">";
        });

    // There is no __repr__ here, so Python's default object repr is used. The constructor takes
    // id, polarity and timestamp in that order.
    py::class_<EventTriggerIn>(m, "EventTriggerIn")
        .def(py::init<>())
        .def(py::init<int16_t, int16_t, uint64_t>(), py::arg("id"), py::arg("polarity"), py::arg("timestamp"))
        .def_readwrite("id", &EventTriggerIn::id)
        .def_readwrite("polarity", &EventTriggerIn::polarity)
        .def_readwrite("timestamp", &EventTriggerIn::timestamp);

    // The two-argument constructor takes bandwidth_byte first and events_count second.
    py::class_<EvCameraStatisticInfo>(m, "EvCameraStatisticInfo")
        .def(py::init<>())
        .def(py::init<uint64_t, uint64_t>(), py::arg("bandwidth_byte"), py::arg("events_count"))
        .def_readwrite("bandwidth_byte", &EvCameraStatisticInfo::bandwidth_byte)
        .def_readwrite("events_count", &EvCameraStatisticInfo::events_count);

    py::class_<EvFileInfo>(m, "EvFileInfo")
        .def(py::init<>())
        .def_readwrite("start_timestamp", &EvFileInfo::start_timestamp)
        .def_readwrite("end_timestamp", &EvFileInfo::end_timestamp)
        .def_readwrite("max_events", &EvFileInfo::max_events)
        .def_readwrite("width", &EvFileInfo::width)
        .def_readwrite("height", &EvFileInfo::height)
        .def_readwrite("serial_number", &EvFileInfo::serial_number)
        .def("__repr__", [](const EvFileInfo& info) {
            // max_events is shown as "events=", and width and height are joined by "x". For
            // example, 640 and 480 give "size=640x480". The serial number goes through reprText
            // with the rest of the string.
            return reprText("<EvFileInfo events=" + std::to_string(info.max_events) + " size=" +
                            std::to_string(info.width) + "x" + std::to_string(info.height) + " serial='" +
                            info.serial_number + "'>");
        });
}

}  // namespace quorvix::python
