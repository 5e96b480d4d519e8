#include "object_guards.h"

#include "batch_waiter.h"
#include "python_callback.h"
#include "released_call.h"

#include <quorvix/driver/camera/base/camera_closer.h>
#include <quorvix/driver/camera/base/ev_camera_service.h>
#include <quorvix/driver/camera/base/i_camera.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvix::python {
namespace {

// A Python camera that a service handed out, kept while the service's map
// holds its camera: the collector then sees the service's share of the
// camera as the reference from one Python object to another that it is.
struct HandedOut {
    py::object camera;
    const ICamera* address;
};

// What the binding keeps of one library object that Python holds, by its
// address (compared, never followed: the object may be gone).
struct Record {
    std::weak_ptr<void> object;
    std::shared_ptr<std::mutex> guard;  // serialises the calls of Python threads into it
    bool is_camera = false;
    std::shared_ptr<BatchWaiter> waiter;  // cameras: made on the first get_next_batch
    std::string serial;                   // cameras
    bool close_asked = false;             // cameras: Python asked to close it
    bool closed_by_python = false;        // cameras: Python closed it, and no open has answered it since
    std::vector<HandedOut> handed_out;    // services
};

using Records = std::unordered_map<const void*, Record>;

// Touched only with the interpreter lock held; never destroyed, since its
// holders may be let go of until the process ends.
Records& records() {
    static auto* map = new Records();
    return *map;
}

std::atomic<unsigned> generation{0};
std::atomic<bool> kept_until_exit{false};

// The Python holders made of each camera, by its address: open makes one each
// time, and the binding library keeps only the first for the Python object.
// The camera's Python object is gone when the last of them goes.
struct CameraHolders {
    std::mutex mutex;
    std::unordered_map<const void*, int> count;
};

CameraHolders& cameraHolders() {
    static auto* holders = new CameraHolders();
    return *holders;
}

void holderMade(const void* address) {
    CameraHolders& h = cameraHolders();
    std::lock_guard<std::mutex> lock(h.mutex);
    ++h.count[address];
}

// True when the holder let go of was the camera's last.
bool lastHolderGone(const void* address) {
    CameraHolders& h = cameraHolders();
    std::lock_guard<std::mutex> lock(h.mutex);
    const auto it = h.count.find(address);
    if (it == h.count.end() || --it->second > 0) return false;
    h.count.erase(it);
    return true;
}

// Drops the records of objects that are gone. Their waiters run no wait (it
// would hold a share) and are ended without the lock; their Python objects
// are let go of after the table is consistent again, since a release may
// come back to it.
void sweep() {
    std::vector<std::shared_ptr<BatchWaiter>> idle;
    std::vector<HandedOut> released;
    auto& map = records();
    for (auto it = map.begin(); it != map.end();) {
        // Not locked: a share taken here could become the last, and destroy an object under the lock.
        if (!it->second.object.expired()) {
            ++it;
            continue;
        }
        if (it->second.waiter) idle.push_back(std::move(it->second.waiter));
        for (auto& handed : it->second.handed_out) released.push_back(std::move(handed));
        it = map.erase(it);
    }
    endWaiters(idle);
}

Record& recordOf(const std::shared_ptr<void>& object) {
    auto& map = records();
    auto it = map.find(object.get());
    if (it != map.end() && !it->second.object.expired()) return it->second;
    if (it != map.end()) {
        sweep();  // an object gone, and another one now at its address
    } else if (map.size() > 64) {
        sweep();
    }
    Record& record = map[object.get()];
    record.object = object;
    record.guard = std::make_shared<std::mutex>();
    return record;
}

Record* findRecord(const void* address) {
    auto it = records().find(address);
    return it == records().end() || it->second.object.expired() ? nullptr : &it->second;
}

// A wait for a batch that Python gave up on (Ctrl-C) goes on in the waiter's
// thread with a share of the camera. Once every other share is gone, that one
// alone must not keep the camera streaming and its device claimed: closing
// ends the wait, and the waiter's share ending then destroys the camera.
void closeCamerasOnlyAWaitHolds() noexcept {
    std::vector<std::pair<std::shared_ptr<ICamera>, std::shared_ptr<std::mutex>>> orphans;
    try {
        for (auto& entry : records()) {
            Record& record = entry.second;
            // No new wait can begin meanwhile: asking for one takes the interpreter lock.
            if (!record.waiter || record.object.use_count() != 1 || !record.waiter->holdsCamera()) continue;
            auto camera = std::static_pointer_cast<ICamera>(record.object.lock());
            if (!camera) continue;
            if (CallbackScope::insideCallbackOf(entry.first) || camera->onOwnThread()) {
                // Its own thread cannot close it: the closer does, as soon as the callback returns.
                CameraCloser::instance().closeLater(std::move(camera));
                continue;
            }
            orphans.emplace_back(std::move(camera), record.guard);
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

// The service is gone, and with it its map's shares of the cameras.
void forgetService(const void* address) noexcept {
    std::vector<HandedOut> released;
    auto it = records().find(address);
    if (it != records().end()) {
        released = std::move(it->second.handed_out);
        records().erase(it);
    }
    released.clear();  // may destroy cameras: their holders release them without the lock
    closeCamerasOnlyAWaitHolds();
}

void afterCameraRelease(const void*) noexcept { closeCamerasOnlyAWaitHolds(); }

// The Python object of a camera is gone: the camera is closed now, also while
// the services being collected with it still share it (their release comes
// later in the same pass), so that its device is free for the next open. On
// the camera's own thread (a collection inside one of its callbacks) the
// closer closes it. `closing` marks the close for an open to wait for, until
// the release that follows has run.
void endWithPythonObject(const std::shared_ptr<void>& held, std::optional<CameraCloser::Closing>& closing) {
    if (!held) return;
    const bool others = held.use_count() > 1;  // otherwise the release destroys it, and that closes it
    auto camera = std::static_pointer_cast<ICamera>(held);
    closing.emplace(camera->getDescription().serial);
    if (!others) return;
    if (camera->onOwnThread()) {
        CameraCloser::instance().closeLater(std::move(camera));
    } else if (interpreterAlive() && PyGILState_Check()) {
        PyThreadState* state = ReleasedCalls::leave();
        camera->close();
        ReleasedCalls::enter(state);
    } else {
        camera->close();
    }
}

}  // namespace

void endWaiters(std::vector<std::shared_ptr<BatchWaiter>>& waiters) {
    if (!waiters.empty()) withoutLock([&] { waiters.clear(); });
}

std::vector<HeldCamera> takeHeldCameras() {
    std::vector<HeldCamera> held;
    for (auto& entry : records()) {
        Record& record = entry.second;
        if (!record.is_camera) continue;
        held.push_back(HeldCamera{std::static_pointer_cast<ICamera>(record.object.lock()), record.guard,
                                  std::move(record.waiter)});
    }
    return held;
}

void keepSharesUntilExit() { kept_until_exit.store(true); }

void forgetInheritedRecords() {
    // Their threads did not come along, and their locks may have been held
    // by those threads at the fork: nothing of them is touched again here.
    generation.fetch_add(1);
    new Records(std::move(records()));
    records().clear();
}

unsigned processGeneration() { return generation.load(); }

bool madeInParentProcess(const std::shared_ptr<void>& object) {
    const auto* share = std::get_deleter<PythonShare>(object);
    return share != nullptr && share->process != processGeneration();
}

void refuseInheritedCamera(const std::shared_ptr<void>& object) {
    if (madeInParentProcess(object)) {
        throw std::runtime_error("camera opened in the parent process; open it again in this process");
    }
}

void PythonShare::operator()(const void* address) noexcept {
    if (process != processGeneration()) {
        new std::shared_ptr<void>(std::move(held));  // left to the parent that made it
        return;
    }
    if (kept_until_exit.load()) {
        new std::shared_ptr<void>(std::move(held));  // a close under way would be waited for
        return;
    }
    std::optional<CameraCloser::Closing> closing;
    if (afterRelease == &afterCameraRelease && lastHolderGone(address)) {
        try {
            endWithPythonObject(held, closing);
        } catch (const std::exception&) {
            // out of memory, or a close that threw: the release below still ends the camera
        }
    }
    releaseWithoutLock(std::move(held));
    if (afterRelease != nullptr && interpreterAlive() && PyGILState_Check()) afterRelease(address);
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
    const Record* record = findRecord(&camera);
    if (record == nullptr) return false;
    // The holder's share, the one of a wait that Python gave up on (which a
    // last release closes), and those of the services that Python holds and
    // that handed the camera out.
    long python = 1 + (record->waiter && record->waiter->holdsCamera() ? 1 : 0);
    for (const auto& entry : records()) {
        for (const auto& handed : entry.second.handed_out) python += handed.address == &camera ? 1 : 0;
    }
    return record->object.use_count() == python;
}

std::shared_ptr<std::mutex> guardOf(const std::shared_ptr<void>& object) { return recordOf(object).guard; }

std::shared_ptr<ICamera> holdCamera(std::shared_ptr<ICamera> camera) {
    if (!camera) return nullptr;
    sweep();
    if (findRecord(camera.get()) == nullptr) {
        Record& record = recordOf(camera);  // its guard made now: the service's next init of this camera takes it
        record.is_camera = true;
        record.serial = camera->getDescription().serial;
    }
    ICamera* raw = camera.get();
    holderMade(raw);
    return std::shared_ptr<ICamera>(raw, PythonShare{std::move(camera), processGeneration(), &afterCameraRelease});
}

std::vector<std::shared_ptr<std::mutex>> guardsOfCameras(const std::string& serial) {
    std::vector<std::shared_ptr<std::mutex>> found;
    for (const auto& entry : records()) {
        const Record& record = entry.second;
        if (record.is_camera && record.serial == serial && !record.object.expired()) found.push_back(record.guard);
    }
    std::sort(found.begin(), found.end());  // one order for all who take several
    return found;
}

std::shared_ptr<BatchWaiter> batchWaiterOf(const std::shared_ptr<ICamera>& camera) {
    // A weak share of Python's would expire early: the record is the library's.
    Record& record = recordOf(libraryShareOf(camera));
    if (!record.is_camera) {
        record.is_camera = true;
        record.serial = camera->getDescription().serial;
    }
    if (!record.waiter) record.waiter = std::make_shared<BatchWaiter>();
    return record.waiter;
}

void noteCloseAsked(const std::shared_ptr<ICamera>& camera) {
    Record& record = recordOf(libraryShareOf(camera));
    record.close_asked = true;
    record.closed_by_python = true;
}

void noteOpened(const std::shared_ptr<ICamera>& camera) {
    if (Record* record = findRecord(camera.get())) record->closed_by_python = false;
}

bool collectableOpenCamera(const std::string& serial, const EvCameraService& service) {
    const Record* asking = findRecord(&service);
    for (const auto& entry : records()) {
        const Record& record = entry.second;
        if (!record.is_camera || record.serial != serial || record.closed_by_python || record.object.expired()) {
            continue;
        }
        // A camera that this service handed out is reachable through it, the service being in use.
        if (asking != nullptr && std::any_of(asking->handed_out.begin(), asking->handed_out.end(),
                                             [&](const HandedOut& h) { return h.address == entry.first; })) {
            continue;
        }
        CameraHolders& h = cameraHolders();
        std::lock_guard<std::mutex> lock(h.mutex);
        const auto held = h.count.find(entry.first);
        if (held != h.count.end() && held->second > 0) return true;
    }
    return false;
}

bool closeAsked(const std::shared_ptr<ICamera>& camera) {
    const Record* record = findRecord(camera.get());
    return record != nullptr && record->close_asked;
}

std::shared_ptr<EvCameraService> holdService(std::shared_ptr<EvCameraService> service) {
    EvCameraService* raw = service.get();
    recordOf(service);
    // Its map may have held the last share besides a wait given up on.
    return std::shared_ptr<EvCameraService>(raw,
                                            PythonShare{std::move(service), processGeneration(), &forgetService});
}

void handedOut(const EvCameraService& service, py::object camera) {
    Record* record = findRecord(&service);
    if (record == nullptr || camera.is_none()) return;
    const auto* address = camera.cast<const ICamera*>();
    auto& handed = record->handed_out;
    if (std::none_of(handed.begin(), handed.end(), [&](const HandedOut& h) { return h.address == address; })) {
        handed.push_back(HandedOut{std::move(camera), address});
    }
}

void forgetDropped(const EvCameraService& service) {
    Record* record = findRecord(&service);
    if (record == nullptr) return;
    // A refresh drops exactly the cameras that it finds not connected; none of
    // them connects again. One that goes away after the refresh is dropped
    // here too, early: the collector then sees an outside share, and keeps it.
    std::vector<HandedOut> dropped;
    auto& handed = record->handed_out;
    for (auto it = handed.begin(); it != handed.end();) {
        if (it->address->isConnected()) {
            ++it;
            continue;
        }
        dropped.push_back(std::move(*it));
        it = handed.erase(it);
    }
}

int visitHandedOut(const EvCameraService& service, visitproc visit, void* arg) {
    const Record* record = findRecord(&service);
    if (record == nullptr) return 0;
    for (const auto& handed : record->handed_out) Py_VISIT(handed.camera.ptr());
    return 0;
}

void clearHandedOut(const EvCameraService& service) {
    Record* record = findRecord(&service);
    if (record == nullptr) return;
    std::vector<HandedOut> dropped = std::move(record->handed_out);
    record->handed_out.clear();
}

}  // namespace quorvix::python
