#pragma once

// The interpreter lock taken for one call into Python, on any thread. A thread
// that Python did not start gets one thread state on its first call and keeps
// it until the thread ends, so a library thread does not make and free a thread
// state for every callback. Only while the interpreter is alive.
//
// The lock is given back by release(), in an ordinary frame, never by the
// destructor: CPython ends a thread that asks for the lock while it finalises
// with a forced unwind, and a release run by that unwind would give back a
// lock that the thread does not hold.
#include <pybind11/pybind11.h>

namespace quorvix::python {

class InterpreterLock {
public:
    InterpreterLock();
    ~InterpreterLock() = default;
    InterpreterLock(const InterpreterLock&) = delete;
    InterpreterLock& operator=(const InterpreterLock&) = delete;

    // Gives back what the constructor took; once.
    void release();

private:
    bool taken_ = false;  // false when this thread held the lock already
};

}  // namespace quorvix::python
