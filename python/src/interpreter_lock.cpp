#include "interpreter_lock.h"

#include "python_callback.h"
#include "released_call.h"

namespace quorvix::python {
namespace {

// The thread state that a library thread keeps from its first callback on.
struct KeptThreadState {
    bool kept = false;
    PyGILState_STATE ensured{};

    ~KeptThreadState() {
        if (!kept) return;
        // After the interpreter is gone the state is its to drop; touching it would end the thread.
        DoorHeldOpen door;
        if (!door.open() || !interpreterAlive()) return;
        PyEval_RestoreThread(PyGILState_GetThisThreadState());
        PyGILState_Release(ensured);  // the last release deletes the state
    }
};

thread_local KeptThreadState kept_state;

}  // namespace

InterpreterLock::InterpreterLock() {
    PyThreadState* state = PyGILState_GetThisThreadState();
    if (state != nullptr && state == py::detail::get_thread_state_unchecked()) return;
    taken_ = true;
    if (state != nullptr) {
        PyEval_RestoreThread(state);
        return;
    }
    kept_state.ensured = PyGILState_Ensure();
    kept_state.kept = true;
}

void InterpreterLock::release() {
    if (!taken_) return;
    taken_ = false;
    PyEval_SaveThread();
}

}  // namespace quorvix::python
