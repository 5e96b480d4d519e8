#pragma once

// CPython ends a thread that asks for the interpreter lock while it finalises
// with a forced unwind, which must pass. It is no C++ exception: a handler
// naming its type binds a reference to no object, so it is told apart inside
// `catch (...)`, where it alone has no exception_ptr.
#include <exception>

namespace quorvix::python {

// Only inside a catch handler.
inline bool isForcedUnwind() noexcept {
    return !std::current_exception();
}

}  // namespace quorvix::python
