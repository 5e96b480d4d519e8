#pragma once

// Calls into the library made with the interpreter lock released. The lock is
// taken back in an ordinary frame, never in a destructor: a thread that asks
// for it while the interpreter finalises is ended by CPython with an unwind
// that no destructor can pass. At exit, the module's hook waits (bounded) for
// the released calls to return and then closes the door: later calls keep the
// lock, a call still out stays parked, and library threads leave Python alone.
#include "forced_unwind.h"

#include <pybind11/pybind11.h>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorvix::python {

namespace py = pybind11;

class ReleasedCalls {
public:
    // Releases the lock unless the door is closed; null then.
    static PyThreadState* leave();
    // Takes the lock back for `state` (null: nothing to do). Parks the thread
    // for good when the door closed meanwhile.
    static void enter(PyThreadState* state);
    // The exit hook: waits up to `bound` for the calls out to return, lock released, then closes the door.
    static void closeDoor(std::chrono::milliseconds bound);
    static bool doorClosed();
    // Blocks this thread until the process ends.
    [[noreturn]] static void park();
    // In a forked child: the calls out were the parent's threads, and one of
    // them may have held the door's lock at the fork. A new door, none out.
    static void forgetOtherThreads();
};

// Keeps the door open, and so the interpreter from finalising, while a thread
// takes the interpreter lock in a frame that no unwind may leave (a
// destructor): CPython ends a thread that asks for the lock while it
// finalises. open() is false once the door closed: leave Python alone then.
class DoorHeldOpen {
public:
    DoorHeldOpen();
    ~DoorHeldOpen();
    DoorHeldOpen(const DoorHeldOpen&) = delete;
    DoorHeldOpen& operator=(const DoorHeldOpen&) = delete;

    bool open() const { return open_; }

private:
    bool open_;
};

// Runs fn() with the interpreter lock released and gives back its result;
// exceptions of fn pass once the lock is taken again. A callback that fn runs
// on this thread may be ended by the interpreter's finalisation with a forced
// unwind: the thread then stays parked here, as a call out when the door
// closed does, since the binding library's dispatcher above names the
// unwind's type to let it pass (undefined behaviour).
template <typename Fn>
auto withoutLock(Fn&& fn) -> decltype(fn()) {
    using Result = decltype(fn());
    PyThreadState* state = ReleasedCalls::leave();
    std::exception_ptr error;
    if constexpr (std::is_void_v<Result>) {
        try {
            fn();
        } catch (...) {
            if (isForcedUnwind()) ReleasedCalls::park();
            error = std::current_exception();
        }
        ReleasedCalls::enter(state);
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<Result> result;
        try {
            result.emplace(fn());
        } catch (...) {
            if (isForcedUnwind()) ReleasedCalls::park();
            error = std::current_exception();
        }
        ReleasedCalls::enter(state);
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
}

}  // namespace quorvix::python
