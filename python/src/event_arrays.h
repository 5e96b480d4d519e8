#pragma once

// Events as numpy structured arrays with the byte layout of Event2D. numpy is
// loaded once, when the module is imported. Every function here needs the
// interpreter lock.
#include <quorvix/base/define/event_types.h>

#include <pybind11/numpy.h>

namespace quorvix::python {

namespace py = pybind11;

// Loads numpy and makes the record type; called once, at import. Without
// numpy the module still imports, and every use of an event array raises
// ImportError.
void loadEventType();

// The one record type of every event array, kept for the life of the process.
py::dtype event2d_dtype();

// A new writable array of shape (0,).
py::array empty_event_array();

// A new array owning a copy of [first, last).
py::array events_to_array(const Event2D* first, const Event2D* last);

// A read-only array over [first, last) without a copy, valid only while the
// library keeps that memory.
py::array events_view(const Event2D* first, const Event2D* last);

}  // namespace quorvix::python
