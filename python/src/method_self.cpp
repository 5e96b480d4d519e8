// The binding library lets None through as `self` for a method declared
// without named arguments, as a null object that the method then follows
// (a crash). Declared afterwards as not-None, such a method refuses None with
// the same TypeError as every method with arguments already does.
#include "bindings.h"

#include <cstring>

namespace quorvix::python {

void refuseNoneAsSelf(py::handle type) {
    auto members = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(type.ptr())->tp_dict);
    for (auto member : members) {
        py::handle function = py::detail::get_function(member.second);
        if (!function || !PyCFunction_Check(function.ptr())) continue;  // static methods, properties
        py::handle self = PyCFunction_GET_SELF(function.ptr());
        for (auto* record = py::detail::function_record_ptr_from_PyObject(self.ptr()); record != nullptr;
             record = record->next) {
            if (!record->is_method || record->is_constructor || !record->args.empty()) continue;
            // The record frees its argument names: the name is its own copy.
            record->args.emplace_back(strdup("self"), nullptr, py::handle(), /*convert=*/true, /*none=*/false);
        }
    }
}

}  // namespace quorvix::python
