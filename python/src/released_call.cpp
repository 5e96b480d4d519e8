#include "released_call.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace quorvix::python {
namespace {

struct Door {
    std::mutex mutex;
    std::condition_variable returned;
    int out = 0;
    std::atomic<bool> closed{false};  // set with the mutex held; read without it by callbacks
};

// Never destroyed: parked threads and library threads may look at it until the process ends.
std::atomic<Door*> current_door{new Door()};

Door& door() { return *current_door.load(); }

}  // namespace

PyThreadState* ReleasedCalls::leave() {
    Door& d = door();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.closed.load()) return nullptr;
        ++d.out;
    }
    return PyEval_SaveThread();
}

void ReleasedCalls::enter(PyThreadState* state) {
    if (state == nullptr) return;
    Door& d = door();
    std::unique_lock<std::mutex> lock(d.mutex);
    if (d.closed.load()) {
        --d.out;
        d.returned.notify_all();
        lock.unlock();
        // Finalisation may have begun: asking for the lock now would end this thread mid-frame.
        park();
    }
    lock.unlock();
    // Still counted while the lock is taken back: the door cannot close, nor finalisation begin, meanwhile.
    PyEval_RestoreThread(state);
    lock.lock();
    --d.out;
    d.returned.notify_all();
}

void ReleasedCalls::closeDoor(std::chrono::milliseconds bound) {
    Door& d = door();
    py::gil_scoped_release nogil;
    std::unique_lock<std::mutex> lock(d.mutex);
    d.returned.wait_for(lock, bound, [&] { return d.out == 0; });
    d.closed.store(true);
}

DoorHeldOpen::DoorHeldOpen() {
    Door& d = door();
    std::lock_guard<std::mutex> lock(d.mutex);
    open_ = !d.closed.load();
    if (open_) ++d.out;
}

DoorHeldOpen::~DoorHeldOpen() {
    if (!open_) return;
    Door& d = door();
    std::lock_guard<std::mutex> lock(d.mutex);
    --d.out;
    d.returned.notify_all();
}

void ReleasedCalls::park() {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) never.wait(lock);
}

void ReleasedCalls::forgetOtherThreads() { current_door.store(new Door()); }

bool ReleasedCalls::doorClosed() { return door().closed.load(std::memory_order_relaxed); }

}  // namespace quorvix::python
