#include "object_guards.h"

#include "batch_waiter.h"
#include "python_callback.h"
#include "released_call.h"

#include <quorvix/driver/camera/base/ev_camera_service.h>
#include <quorvix/driver/camera/base/i_camera.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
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
    std::string serial;
};

std::vector<LiveCamera>& liveCameras() {
    static auto* cameras = new std::vector<LiveCamera>();
    return *cameras;
}

std::atomic<unsigned> generation{0};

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

// A wait for a batch that Python gave up on (Ctrl-C) goes on in the waiter's
// thread with a share of the camera. Once every other share is gone, that one
// alone must not keep the camera streaming and its device claimed: closing
// ends the wait, and the waiter's share ending then destroys the camera.
void closeCamerasOnlyAWaitHolds() noexcept {
    std::vector<std::pair<std::shared_ptr<ICamera>, std::shared_ptr<std::mutex>>> orphans;
    try {
        for (auto& live : liveCameras()) {
            // No new wait can begin meanwhile: asking for one takes the interpreter lock.
            if (!live.waiter || live.camera.use_count() != 1 || !live.waiter->holdsCamera()) continue;
            if (CallbackScope::insideCallbackOf(live.address)) continue;  // its own thread cannot close it
            if (auto camera = live.camera.lock()) orphans.emplace_back(camera, guardOf(camera));
        }
    } catch (const std::exception&) {
        // out of memory: left to the exit hook
    }
    if (orphans.empty()) return;
    PyThreadState* state = ReleasedCalls::leave();
    for (auto& orphan : orphans) {
        std::lock_guard<std::mutex> lock(*orphan.second);
        try {
            orphan.first->close();
        } catch (const std::exception&) {
            // the destructor closes it once the wait ends
        }
    }
    orphans.clear();  // may hold the last shares
    ReleasedCalls::enter(state);
}

void forgetInherited() {
    // Their threads did not come along, and their locks may have been held
    // by those threads at the fork: nothing of them is touched again here.
    generation.fetch_add(1);
    new std::vector<LiveCamera>(std::move(liveCameras()));
    liveCameras().clear();
    ReleasedCalls::forgetOtherThreads();
}

}  // namespace

unsigned processGeneration() { return generation.load(); }

bool madeInParentProcess(const std::shared_ptr<void>& object) {
    const auto* share = std::get_deleter<PythonShare>(object);
    return share != nullptr && share->process != processGeneration();
}

void PythonShare::operator()(const void*) noexcept {
    if (process != processGeneration()) {
        new std::shared_ptr<void>(std::move(held));  // left to the parent that made it
        return;
    }
    releaseWithoutLock(std::move(held));
    if (afterRelease != nullptr && interpreterAlive() && PyGILState_Check()) afterRelease();
}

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
        if (live.address != &camera) continue;
        // The holder's share, and the one of a wait that Python gave up on, which a last release closes.
        const long waiting = live.waiter && live.waiter->holdsCamera() ? 1 : 0;
        return live.camera.use_count() == 1 + waiting;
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
    if (!known) {
        cameras.push_back(LiveCamera{camera.get(), camera, nullptr, camera->getDescription().serial});
        guardOf(camera);  // made now: the service's next init of this camera takes it
    }
    endWaiters(idle);
    ICamera* raw = camera.get();
    return std::shared_ptr<ICamera>(raw,
                                    PythonShare{std::move(camera), processGeneration(), &closeCamerasOnlyAWaitHolds});
}

std::vector<std::shared_ptr<std::mutex>> guardsOfCameras(const std::string& serial) {
    std::vector<std::shared_ptr<std::mutex>> found;
    for (const auto& live : liveCameras()) {
        if (live.serial != serial || live.camera.expired()) continue;
        auto entry = guards().find(live.address);
        if (entry != guards().end() && !entry->second.object.expired()) found.push_back(entry->second.guard);
    }
    std::sort(found.begin(), found.end());  // one order for all who take several
    return found;
}

std::shared_ptr<BatchWaiter> batchWaiterOf(const std::shared_ptr<ICamera>& camera) {
    auto& cameras = liveCameras();
    for (auto& live : cameras) {
        if (live.address == camera.get() && !live.camera.expired()) {
            if (!live.waiter) live.waiter = std::make_shared<BatchWaiter>();
            return live.waiter;
        }
    }
    std::shared_ptr<ICamera> library = libraryShareOf(camera);  // a weak share of Python's would expire early
    cameras.push_back(
        LiveCamera{library.get(), library, std::make_shared<BatchWaiter>(), library->getDescription().serial});
    return cameras.back().waiter;
}

void closeCamerasAtExit() {
    py::module_::import("atexit").attr("register")(py::cpp_function(&closeAllCameras));
}

std::shared_ptr<EvCameraService> holdService(std::shared_ptr<EvCameraService> service) {
    EvCameraService* raw = service.get();
    // Its map may have held the last share besides a wait given up on.
    return std::shared_ptr<EvCameraService>(raw, PythonShare{std::move(service), processGeneration(),
                                                             &closeCamerasOnlyAWaitHolds});
}

void forgetParentAtFork() {
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") =
                                                           py::cpp_function(&forgetInherited));
}

}  // namespace quorvix::python
