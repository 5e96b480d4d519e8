#pragma once

// The interpreter lock taken for one call into Python, on any thread. A thread
// that Python did not start gets one thread state on its first call and keeps
// it until the thread ends, so a library thread does not make and free a thread
// state for every callback. Only while the interpreter is alive.
#include <pybind11/pybind11.h>

namespace quorvix::python {

class InterpreterLock {
public:
    InterpreterLock();
    ~InterpreterLock();
    InterpreterLock(const InterpreterLock&) = delete;
    InterpreterLock& operator=(const InterpreterLock&) = delete;

private:
    bool taken_ = false;  // false when this thread held the lock already
};

}  // namespace quorvix::python
