#include "interpreter_events.h"

#include <pybind11/pybind11.h>
#include <quorvix/driver/camera/base/i_camera.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "batch_waiter.h"
#include "object_guards.h"
#include "released_call.h"

namespace quorvix::python {
namespace {

// The cyclic collector's passes under way, by thread. The objects a pass found
// unreachable are let go of one after the other, with the interpreter lock
// released in between: a camera among them is closed only once the pass gets
// to it, though its application object is gone already.
struct Collections {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::thread::id> threads;
};

Collections& collections() {
    static auto* c = new Collections();
    return *c;
}

void onCollection(const std::string& phase, const py::dict&) {
    Collections& c = collections();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (phase == "start") {
            c.threads.push_back(std::this_thread::get_id());
        } else {
            const auto it = std::find(c.threads.begin(), c.threads.end(), std::this_thread::get_id());
            if (it != c.threads.end()) c.threads.erase(it);
        }
    }
    c.done.notify_all();
}

// How long the exit waits for the cameras' closes, which run side by side, and
// so for their callbacks in progress: one that waits for the main thread (a
// full queue's put, an event never set) would never return while it
// finalises.
constexpr std::chrono::seconds kCloseBound{3};

struct Closes {
    std::mutex mutex;
    std::condition_variable ended;
    size_t pending = 0;
};

// True when every close ended within the bound. Each runs on a thread of its
// own, which holds no share of the camera once its close returns.
bool closeWithinBound(std::vector<HeldCamera>& held) {
    auto closes = std::make_shared<Closes>();
    for (HeldCamera& entry : held) {
        if (!entry.camera) continue;
        {
            std::lock_guard<std::mutex> lock(closes->mutex);
            ++closes->pending;
        }
        std::thread([camera = entry.camera, guard = entry.guard, closes]() mutable {
            {
                std::lock_guard<std::mutex> lock(*guard);
                camera->close();
            }
            camera.reset();
            std::lock_guard<std::mutex> lock(closes->mutex);
            --closes->pending;
            closes->ended.notify_all();
        }).detach();
    }
    py::gil_scoped_release nogil;
    std::unique_lock<std::mutex> lock(closes->mutex);
    return closes->ended.wait_for(lock, kCloseBound, [&] { return closes->pending == 0; });
}

void closeAllCameras() {
    std::vector<HeldCamera> held = takeHeldCameras();
    std::vector<std::shared_ptr<BatchWaiter>> waiters;
    for (HeldCamera& entry : held) {
        if (entry.waiter) waiters.push_back(std::move(entry.waiter));
    }
    if (closeWithinBound(held)) {
        endWaiters(waiters);
        py::gil_scoped_release nogil;
        held.clear();
    } else {
        // A callback still waits: its thread is left to the interpreter's
        // finalisation, and what the close holds to the process's end.
        keepSharesUntilExit();
        new std::vector<HeldCamera>(std::move(held));
        new std::vector<std::shared_ptr<BatchWaiter>>(std::move(waiters));
    }
    ReleasedCalls::closeDoor(std::chrono::milliseconds(2000));
}

void forgetInherited() {
    forgetInheritedRecords();
    new (&collections()) Collections();  // a pass of a parent thread never ends here
    ReleasedCalls::forgetOtherThreads();
}

}  // namespace

// Again when the application emptied gc.callbacks: its passes under way then never tell their end.
void watchCollections() {
    static PyObject* watcher = nullptr;  // never released: a pass may call it until the process ends
    py::list callbacks = py::module_::import("gc").attr("callbacks");
    if (watcher != nullptr && callbacks.contains(py::handle(watcher))) return;
    if (watcher == nullptr) watcher = py::cpp_function(&onCollection).release().ptr();
    {
        Collections& c = collections();
        std::lock_guard<std::mutex> lock(c.mutex);
        c.threads.clear();
    }
    callbacks.append(py::handle(watcher));
}

bool waitForCollectionsElsewhere(const std::string& serial, const EvCameraService& service,
                                 std::chrono::milliseconds limit) {
    // Only a pass that releases an open camera of that serial keeps its device;
    // a close that a release began is waited for by the service's open itself.
    if (!collectableOpenCamera(serial, service)) return true;
    watchCollections();
    Collections& c = collections();
    return withoutLock([&] {
        std::unique_lock<std::mutex> lock(c.mutex);
        const std::thread::id self = std::this_thread::get_id();
        return c.done.wait_for(lock, limit, [&] {
            return std::all_of(c.threads.begin(), c.threads.end(), [&](std::thread::id t) { return t == self; });
        });
    });
}

void closeCamerasAtExit() {
    py::module_::import("atexit").attr("register")(py::cpp_function(&closeAllCameras));
}

void forgetParentAtFork() {
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = py::cpp_function(&forgetInherited));
}

}  // namespace quorvix::python
