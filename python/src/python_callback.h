#pragma once

// Python callables handed to the library, which calls them from its own
// threads. A wrapped callable is shared by every copy of the library callback
// and released, under the interpreter lock, when the last copy goes; calls
// and releases after the interpreter began to shut down are dropped. The
// callables are listed by the object they were handed to, so that the garbage
// collector can see and break the cycles that run through the library.
#include "forced_unwind.h"
#include "interpreter_lock.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

namespace quorvix::python {

namespace py = pybind11;

using PythonCallback = std::shared_ptr<py::function>;

// Needs the interpreter lock.
PythonCallback make_python_callback(py::function callable, const void* owner);

// True for a callable wrapped in the parent of this forked process. It is
// never called here: the library thread that forked from inside a callback
// is the child's only thread, and it goes on delivering the parent's stream.
bool wrappedInParentProcess(const PythonCallback& callable);

// The garbage collector's view of the callables handed to `owner`: visited,
// or dropped (a dropped callable is no longer called). Interpreter lock held.
int visitCallbacksOf(const void* owner, visitproc visit, void* arg);
void clearCallbacksOf(const void* owner);

// False once the interpreter is gone or shutting down, or the module's exit
// hook has closed the door on released calls: library threads must then
// leave Python alone.
bool interpreterAlive();

// Marks the library object whose callback runs on this thread, so that a
// callback cannot stop or close the object whose thread runs it.
class CallbackScope {
public:
    explicit CallbackScope(const void* owner);
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

    static bool insideCallbackOf(const void* owner);
    static bool insideAnyCallback();

private:
    const void* previous_;
};

// Held by a Python call that runs library callbacks on its own thread (a file
// read): what a signal's handler raised, between two callbacks or inside one,
// and a KeyboardInterrupt or SystemExit that a callback raised, is kept; no
// callback is called after it, and the call raises it once the library
// returns, as any other wait of the module raises a handler's exception.
// Interpreter lock held, but for interrupted().
class KeptInterrupt {
public:
    KeptInterrupt();
    ~KeptInterrupt();
    KeptInterrupt(const KeptInterrupt&) = delete;
    KeptInterrupt& operator=(const KeptInterrupt&) = delete;

    // Raises the interrupt kept, if any.
    void raiseKept();
    // True when the call on this thread keeps an interrupt: its callbacks are not called any more.
    static bool interrupted();
    // Runs the handlers of the signals that arrived, for a call that keeps
    // what they raise; throws what one raised.
    static void handleSignals();
    // True when a call on this thread keeps `error` (`fromSignal`: a handler
    // raised it), or one kept earlier.
    static bool keep(py::error_already_set& error, bool fromSignal);

private:
    KeptInterrupt* previous_;
    std::unique_ptr<py::error_already_set> kept_;
};

namespace detail {
// Reports the pending Python error, or the C++ exception being handled, through
// the interpreter's unraisable-exception hook.
void reportCallbackError(py::error_already_set& error);
void reportCurrentException();
}  // namespace detail

// Calls `callable` with the argument that `build` makes, on any thread. Never
// throws: a failure is reported as unraisable and the caller goes on. The one
// exception is the forced unwind by which CPython ends a thread that asks for
// the interpreter lock while it finalises: it passes, the lock is not given
// back (the thread does not hold it), and the objects of the call are left to
// the interpreter, since releasing them needs the lock.
template <typename Build>
void invokePython(const PythonCallback& callable, const void* owner, Build&& build) {
    if (!interpreterAlive() || wrappedInParentProcess(callable) || KeptInterrupt::interrupted()) return;
    CallbackScope scope(owner);
    InterpreterLock lock;
    {
        // The call may drop the library callback that holds this one (a camera released inside its own callback).
        PythonCallback keep = callable;
        py::object argument;
        py::object call;
        bool signalled = true;
        try {
            KeptInterrupt::handleSignals();
            signalled = false;
            // Building may run a collection that drops the callable: looked at again after it, and
            // held here, so that the argument's packing cannot drop it mid-call either.
            if (*keep) argument = build();
            if (*keep) call = *keep;
            if (call) {
                // Called directly: no temporary of the binding library between here and Python.
                PyObject* result = PyObject_CallOneArg(call.ptr(), argument.ptr());
                if (result == nullptr) throw py::error_already_set();
                Py_DECREF(result);
            }
        } catch (py::error_already_set& error) {
            if (!KeptInterrupt::keep(error, signalled)) detail::reportCallbackError(error);
        } catch (...) {
            if (isForcedUnwind()) {
                argument.release();
                call.release();
                throw;
            }
            detail::reportCurrentException();
        }
    }
    lock.release();
}

}  // namespace quorvix::python
