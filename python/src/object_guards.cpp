#include "object_guards.h"

#include "batch_waiter.h"
#include "event_arrays.h"
#include "python_callback.h"
#include "released_call.h"

#include <quorvix/driver/camera/base/i_camera.h>

#include <chrono>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvix::python {
namespace {

struct Guarded {
    std::weak_ptr<void> object;
    std::shared_ptr<std::mutex> guard;
};

// Touched only with the interpreter lock held.
std::unordered_map<const void*, Guarded>& guards() {
    static auto* map = new std::unordered_map<const void*, Guarded>();  // outlives every holder
    return *map;
}

struct LiveCamera {
    const ICamera* address;  // compared, never followed: the camera may be gone
    std::weak_ptr<ICamera> camera;
    std::shared_ptr<BatchWaiter> waiter;
};

std::vector<LiveCamera>& liveCameras() {
    static auto* cameras = new std::vector<LiveCamera>();
    return *cameras;
}

template <typename Map>
void dropExpired(Map& map) {
    for (auto it = map.begin(); it != map.end();) {
        it = it->second.object.expired() ? map.erase(it) : std::next(it);
    }
}

// Ends waiter threads with the lock released: a thread that ran Python gives its state back as it ends.
void endWaiters(std::vector<std::shared_ptr<BatchWaiter>>& waiters) {
    if (!waiters.empty()) withoutLock([&] { waiters.clear(); });
}

void closeAllCameras() {
    // A thread still out must not make numpy's first load, which hands the
    // lock around in frames that cannot unwind, after the door closes.
    if (py::module_::import("sys").attr("modules").contains("numpy")) event2d_dtype();
    auto& cameras = liveCameras();
    std::vector<std::shared_ptr<ICamera>> alive;
    std::vector<std::shared_ptr<BatchWaiter>> waiters;
    for (auto& live : cameras) {
        if (auto camera = live.camera.lock()) alive.push_back(std::move(camera));
        if (live.waiter) waiters.push_back(std::move(live.waiter));
    }
    cameras.clear();
    for (auto& camera : alive) {
        auto guard = guardOf(camera);
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(*guard);
        camera->close();
    }
    endWaiters(waiters);
    {
        py::gil_scoped_release nogil;
        alive.clear();
    }
    ReleasedCalls::closeDoor(std::chrono::milliseconds(2000));
}

}  // namespace

void releaseWithoutLock(std::shared_ptr<void> object) noexcept {
    if (interpreterAlive() && PyGILState_Check()) {
        // Never throws: the reset does not, and a closed door keeps the lock.
        PyThreadState* state = ReleasedCalls::leave();
        object.reset();
        ReleasedCalls::enter(state);
    } else {
        object.reset();
    }
}

bool heldByPythonAlone(const ICamera& camera) {
    // Not locked: a share taken here could become the last and destroy the camera.
    for (const auto& live : liveCameras()) {
        if (live.address == &camera) return live.camera.use_count() == 1;  // the holder's share
    }
    return false;
}

std::shared_ptr<std::mutex> guardOf(const std::shared_ptr<void>& object) {
    auto& map = guards();
    auto it = map.find(object.get());
    if (it != map.end() && !it->second.object.expired()) return it->second.guard;
    if (map.size() > 64) dropExpired(map);
    auto guard = std::make_shared<std::mutex>();
    map[object.get()] = Guarded{object, guard};
    return guard;
}

std::shared_ptr<ICamera> holdCamera(std::shared_ptr<ICamera> camera) {
    if (!camera) return nullptr;
    auto& cameras = liveCameras();
    bool known = false;
    std::vector<std::shared_ptr<BatchWaiter>> idle;
    for (auto it = cameras.begin(); it != cameras.end();) {
        // Not locked: a share taken here could become the last, and destroy a camera under the lock.
        if (it->camera.expired()) {
            if (it->waiter) idle.push_back(std::move(it->waiter));  // no wait runs: it would hold a share
            it = cameras.erase(it);
            continue;
        }
        known = known || it->address == camera.get();
        ++it;
    }
    if (!known) cameras.push_back(LiveCamera{camera.get(), camera, nullptr});
    endWaiters(idle);
    return holdWithoutLock(std::move(camera));
}

std::shared_ptr<BatchWaiter> batchWaiterOf(const std::shared_ptr<ICamera>& camera) {
    auto& cameras = liveCameras();
    for (auto& live : cameras) {
        if (live.address == camera.get() && !live.camera.expired()) {
            if (!live.waiter) live.waiter = std::make_shared<BatchWaiter>();
            return live.waiter;
        }
    }
    cameras.push_back(LiveCamera{camera.get(), camera, std::make_shared<BatchWaiter>()});
    return cameras.back().waiter;
}

void closeCamerasAtExit() {
    py::module_::import("atexit").attr("register")(py::cpp_function(&closeAllCameras));
}

}  // namespace quorvix::python
