#pragma once

// A file name from Python as the system takes it, and as open() accepts it:
// str (encoded as os.fsencode does, so surrogate escapes give back their
// bytes), bytes, or any os.PathLike of either. A NUL byte, at which a C string
// would cut the name short, raises ValueError.
#include <pybind11/pybind11.h>

#include <string>

namespace quorvix::python {

struct FilePath {
    std::string bytes;
};

}  // namespace quorvix::python

namespace pybind11::detail {

template <>
struct type_caster<quorvix::python::FilePath> {
    PYBIND11_TYPE_CASTER(quorvix::python::FilePath, const_name("str | bytes | os.PathLike[str] | os.PathLike[bytes]"));

    bool load(handle source, bool convert);
};

}  // namespace pybind11::detail
