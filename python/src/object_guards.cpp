#include "object_guards.h"

#include "python_callback.h"

#include <quorvix/driver/camera/base/i_camera.h>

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

void closeAllCameras() {
    auto& cameras = liveCameras();
    std::vector<std::shared_ptr<ICamera>> alive;
    for (auto& live : cameras) {
        if (auto camera = live.camera.lock()) alive.push_back(std::move(camera));
    }
    cameras.clear();
    for (auto& camera : alive) {
        auto guard = guardOf(camera);
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(*guard);
        camera->close();
    }
    py::gil_scoped_release nogil;
    alive.clear();
}

}  // namespace

void releaseWithoutLock(std::shared_ptr<void> object) noexcept {
    if (interpreterAlive() && PyGILState_Check()) {
        py::gil_scoped_release nogil;
        object.reset();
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
    for (auto it = cameras.begin(); it != cameras.end();) {
        // Not locked: a share taken here could become the last, and destroy a camera under the lock.
        if (it->camera.expired()) {
            it = cameras.erase(it);
            continue;
        }
        known = known || it->address == camera.get();
        ++it;
    }
    if (!known) cameras.push_back(LiveCamera{camera.get(), camera});
    return holdWithoutLock(std::move(camera));
}

void closeCamerasAtExit() {
    py::module_::import("atexit").attr("register")(py::cpp_function(&closeAllCameras));
}

}  // namespace quorvix::python
