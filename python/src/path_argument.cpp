// File names from Python: a str may hold NUL bytes, which a C string cannot.
#include "bindings.h"

namespace quorvix::python {

const std::string& checkedPath(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    return path;
}

}  // namespace quorvix::python
