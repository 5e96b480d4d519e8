#include <quorvix/base/logging/logger.h>
#include <quorvix/driver/camera/base/camera_closer.h>
#include <quorvix/driver/camera/base/deduvoder_dez3_camera.h>
#include <quorvix/driver/camera/base/deduvoder_evk4_camera.h>
#include <quorvix/driver/camera/base/deduvoder_evk5_camera.h>
#include <quorvix/driver/camera/base/ev_camera_service.h>
#include <quorvix/driver/camera/base/nivara_halo_camera.h>
#include <quorvix/driver/camera/base/quorvix_zarvo_vision_s1_camera.h>
#include <quorvix/hal/common/usb_interface.h>
#include <quorvix/hal/pipeline/data_pipeline.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

namespace quorvix {

namespace {

// One supported model: its USB identifiers and how to make its camera.
struct Model {
    uint16_t vendor_id;
    uint16_t product_id;
    std::shared_ptr<ICamera> (*make)(const CameraDescription& description);
};

template <typename Camera>
constexpr Model modelOf() {
    return {Camera::vendor_id, Camera::product_id,
            [](const CameraDescription& description) -> std::shared_ptr<ICamera> {
                return std::make_shared<Camera>(description);
            }};
}

// In the order discovery asks for them and the model choice tries them.
constexpr std::array<Model, 5> kModels = {modelOf<DeduvoderEvk4Camera>(), modelOf<DeduvoderEvk5Camera>(),
                                          modelOf<NivaraHaloCamera>(), modelOf<DeduvoderDez3Camera>(),
                                          modelOf<QuorvixZarvoVisionS1Camera>()};

// Every camera that a service of this process made, so that an open refused
// because another service holds the device can say so.
struct MadeCameras {
    std::mutex mutex;
    std::vector<std::weak_ptr<ICamera>> cameras;
};

MadeCameras& madeCameras() {
    static auto* made = new MadeCameras;
    return *made;
}

void noteMade(const std::shared_ptr<ICamera>& camera) {
    MadeCameras& made = madeCameras();
    std::lock_guard<std::mutex> lock(made.mutex);
    made.cameras.erase(std::remove_if(made.cameras.begin(), made.cameras.end(),
                                      [](const std::weak_ptr<ICamera>& c) { return c.expired(); }),
                       made.cameras.end());
    made.cameras.push_back(camera);
}

// Whether a camera other than `mine` has this serial's device open. The shares
// are taken outside the registry's lock: a last one let go runs its destructor.
bool openElsewhere(const std::string& serial, const ICamera* mine) {
    std::vector<std::weak_ptr<ICamera>> candidates;
    {
        MadeCameras& made = madeCameras();
        std::lock_guard<std::mutex> lock(made.mutex);
        candidates = made.cameras;
    }
    for (const std::weak_ptr<ICamera>& candidate : candidates) {
        const std::shared_ptr<ICamera> camera = candidate.lock();
        if (camera && camera.get() != mine && camera->getDescription().serial == serial && camera->isConnected()) {
            return true;
        }
    }
    return false;
}

// The longest an open waits, in all, for a close of the same device and for another open's bring-up from a callback.
constexpr auto kCloseWait = std::chrono::seconds(5);

}  // namespace

EvCameraService::EvCameraService() = default;

// The cameras are let go of outside the lock: their last reports may call the
// service, which answers as an ending one. The members live on until the calls
// in flight and the closes handed over (whose last reports may call it too)
// have ended, except those that wait for this very thread.
EvCameraService::~EvCameraService() {
    std::map<std::string, std::shared_ptr<ICamera>> cameras;
    bool on_camera_thread = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
        on_camera_thread = onCameraThreadLocked();
        cameras.swap(cameras_);
    }
    changed_.notify_all();
    cameras.clear();
    const std::thread::id me = std::this_thread::get_id();
    std::vector<const ICamera*> handed;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] {
            return std::all_of(calls_.begin(), calls_.end(), [&](std::thread::id call) { return call == me; });
        });
        handed.swap(handed_);
    }
    if (on_camera_thread) return;
    for (const ICamera* camera : handed) CameraCloser::instance().waitForEnd(camera);
}

EvCameraService::Call::Call(EvCameraService& service) : service_(service) {
    std::lock_guard<std::mutex> lock(service_.mutex_);
    service_.calls_.push_back(std::this_thread::get_id());
    refused_ = service_.ending_;
}

EvCameraService::Call::~Call() {
    {
        std::lock_guard<std::mutex> lock(service_.mutex_);
        auto& calls = service_.calls_;
        calls.erase(std::find(calls.begin(), calls.end(), std::this_thread::get_id()));
    }
    service_.changed_.notify_all();
}

EvCameraService::TurnEnd::~TurnEnd() {
    {
        std::lock_guard<std::mutex> lock(service.mutex_);
        service.turns_.erase(serial);
        ++service.turns_ended_;
    }
    service.changed_.notify_all();
}

// Run once the lock is released: a close, and a last share let go of, run
// application code (a last report, a destructor's) that may call the service.
void EvCameraService::finish(Pruned& pruned) {
    for (const std::shared_ptr<ICamera>& camera : pruned.to_close) camera->close();
    pruned.to_close.clear();
    pruned.handed.clear();
    pruned.let_go.clear();
}

// A close joins its camera's threads; run on another camera's thread it could
// wait for a thread that waits for this one (two cameras unplugged at once,
// each callback asking the service). A pipeline's thread counts as a camera's
// even when the camera is not this service's.
bool EvCameraService::onCameraThreadLocked() const {
    if (DataPipeline::current() != nullptr) return true;
    const auto own = [](const std::shared_ptr<ICamera>& camera) { return camera && camera->onOwnThread(); };
    return std::any_of(cameras_.begin(), cameras_.end(), [&](const auto& entry) { return own(entry.second); }) ||
           std::any_of(turns_.begin(), turns_.end(), [&](const auto& entry) { return own(entry.second.camera); });
}

void EvCameraService::handOverLocked(const std::shared_ptr<ICamera>& camera) {
    CameraCloser& closer = CameraCloser::instance();
    handed_.erase(std::remove_if(handed_.begin(), handed_.end(),
                                 [&](const ICamera* c) { return closer.state(c) == CameraCloser::State::kNone; }),
                  handed_.end());
    closer.closeLater(camera);
    handed_.push_back(camera.get());
}

template <typename Read>
bool EvCameraService::refreshed(bool discover, Read&& read) {
    Pruned pruned;
    bool on_camera_thread = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ending_) return false;
        on_camera_thread = onCameraThreadLocked();
        pruneLocked(pruned, !on_camera_thread);
        // A camera handed over with its device is forgotten, and its device found again, once let go of.
        if (on_camera_thread || pruned.handed.empty()) {
            if (discover) discoverLocked();
            read();
        }
    }
    const bool again = !on_camera_thread && !pruned.handed.empty();
    std::vector<std::shared_ptr<ICamera>> waited = std::move(pruned.handed);
    finish(pruned);
    if (!again) return true;
    for (const std::shared_ptr<ICamera>& camera : waited) CameraCloser::instance().waitForClose(*camera);
    waited.clear();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ending_) return false;
        pruneLocked(pruned, true);
        if (discover) discoverLocked();
        read();
    }
    finish(pruned);
    return true;
}

int EvCameraService::refresh() {
    const Call call(*this);
    if (call.refused()) return 0;
    int known = 0;
    refreshed(true, [&] { known = static_cast<int>(cameras_.size()); });
    return known;
}

std::vector<CameraDescription> EvCameraService::listCameras() {
    std::vector<CameraDescription> descriptions;
    const Call call(*this);
    if (call.refused()) return descriptions;
    refreshed(true, [&] {
        descriptions.clear();
        descriptions.reserve(cameras_.size());
        for (const auto& entry : cameras_) descriptions.push_back(entry.second->getDescription());
    });
    return descriptions;
}

void EvCameraService::pruneDisconnectedCameras() {
    const Call call(*this);
    if (call.refused()) return;
    refreshed(false, [] {});
}

std::shared_ptr<ICamera> EvCameraService::open(const std::string& serial) {
    const Call call(*this);
    const auto refuse = [&](const char* why) -> std::shared_ptr<ICamera> {
        Logger::Instance().error(__FILE__, __LINE__, "Camera %s could not be opened: %s", serial.c_str(), why);
        return nullptr;
    };
    if (call.refused()) return refuse("the camera service is being destroyed");
    CameraCloser& closer = CameraCloser::instance();
    const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
    const std::thread::id me = std::this_thread::get_id();
    bool retried = false;
    for (;;) {
        // A close of this device pending or under way frees it when it lets go.
        if (!closer.waitForRelease(serial, deadline)) return refuse("a close of it still holds its device after 5 s");
        enum class Next { kInit, kAgain, kWaitTurn, kAbsent, kEnding, kOwnCallback, kOwnBringUp };
        Next next = Next::kInit;
        Pruned pruned;
        std::shared_ptr<ICamera> camera;
        bool on_camera_thread = false;
        uint64_t turns_seen = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            on_camera_thread = onCameraThreadLocked();
            turns_seen = turns_ended_;
            if (ending_) {
                next = Next::kEnding;
            } else {
                // Every close it finds due goes to the closer: none runs while an open holds a turn.
                pruneLocked(pruned, false);
                discoverLocked();
                Logger::Instance().debug(__FILE__, __LINE__, "Camera serial: %s", serial.c_str());
                const auto found = cameras_.find(serial);
                if (found != cameras_.end()) camera = found->second;
                const CameraCloser::State state = camera ? closer.state(camera.get()) : CameraCloser::State::kNone;
                const auto turn = turns_.find(serial);
                if (!camera) {
                    next = Next::kAbsent;
                } else if (camera->onOwnThread()) {
                    next = Next::kOwnCallback;
                } else if (state == CameraCloser::State::kPending || state == CameraCloser::State::kClosing) {
                    next = Next::kAgain;
                } else if (turn != turns_.end()) {
                    // Called again from inside its own bring-up on this thread: it would wait for itself.
                    next = turn->second.thread == me ? Next::kOwnBringUp : Next::kWaitTurn;
                } else {
                    turns_[serial] = Turn{me, camera};
                }
            }
        }
        finish(pruned);
        switch (next) {
            case Next::kEnding:
                return refuse("the camera service is being destroyed");
            case Next::kAbsent:
                // Not even described by discovery, which cannot read a device held elsewhere.
                if (openElsewhere(serial, nullptr)) {
                    Logger::Instance().error(__FILE__, __LINE__, "Camera %s is already open in this process",
                                             serial.c_str());
                    return nullptr;
                }
                return refuse("no such camera is attached");
            case Next::kOwnCallback:
                return refuse("from one of its own callbacks");
            case Next::kOwnBringUp:
                return refuse("from inside its own bring-up");
            case Next::kAgain:
                continue;
            case Next::kWaitTurn: {
                std::unique_lock<std::mutex> lock(mutex_);
                const auto turn_ended = [&] { return ending_ || turns_ended_ != turns_seen; };
                // From a callback, the bring-up waited for may wait for a thread that waits for this one.
                if (on_camera_thread) {
                    if (!changed_.wait_until(lock, deadline, turn_ended)) {
                        lock.unlock();
                        return refuse("another open still brings it up after 5 s");
                    }
                } else {
                    changed_.wait(lock, turn_ended);
                }
                continue;
            }
            case Next::kInit:
                break;
        }
        const uint64_t releases = closer.releases(serial);
        bool inited = false;
        {
            const TurnEnd turn_end{*this, serial};
            inited = camera->init();
        }
        if (inited) return camera;
        // A close that began after the wait may have held the device meanwhile: once it let go, once more.
        const bool released_meanwhile = closer.releases(serial) != releases;
        const bool elsewhere = openElsewhere(serial, camera.get());
        // Stays known until the next refresh forgets it as not connected.
        if (on_camera_thread) {
            std::lock_guard<std::mutex> lock(mutex_);
            handOverLocked(camera);
        } else {
            camera->close();
        }
        if (!retried && released_meanwhile) {
            retried = true;
            continue;
        }
        // Refused by the claim.
        if (elsewhere) {
            Logger::Instance().error(__FILE__, __LINE__, "Camera %s is already open in this process", serial.c_str());
            return nullptr;
        }
        return refuse("its initialisation failed");
    }
}

uint64_t EvCameraService::discoverAll() {
    const Call call(*this);
    if (call.refused()) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    return discoverLocked();
}

uint64_t EvCameraService::registerDiscoveredCameras(const std::vector<CameraDescription>& discovered) {
    const Call call(*this);
    if (call.refused()) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    return registerLocked(discovered);
}

std::shared_ptr<ICamera> EvCameraService::createCameraDevice(const CameraDescription& description) const {
    for (const Model& model : kModels) {
        if (description.vid == model.vendor_id && description.pid == model.product_id) return model.make(description);
    }
    return nullptr;
}

void EvCameraService::pruneLocked(Pruned& pruned, bool close_here) {
    if (ending_) return;
    CameraCloser& closer = CameraCloser::instance();
    for (auto it = cameras_.begin(); it != cameras_.end();) {
        const std::shared_ptr<ICamera>& camera = it->second;
        // Being brought up: not connected until its init has opened it.
        if (turns_.count(it->first) != 0) {
            ++it;
            continue;
        }
        const CameraCloser::State state = closer.state(camera.get());
        // Left to the close that has it; known until its device is let go, which
        // the link shows a moment before the close marks it.
        if ((state == CameraCloser::State::kPending || state == CameraCloser::State::kClosing) &&
            camera->holdsDevice()) {
            ++it;
            continue;
        }
        if (state == CameraCloser::State::kNone) {
            if (camera->isConnected()) {
                ++it;
                continue;
            }
            Logger::Instance().debug(__FILE__, __LINE__, "Camera %s disconnected",
                                     camera->getDescription().serial.c_str());
            if (camera->holdsDevice()) {
                handOverLocked(camera);
                pruned.handed.push_back(camera);
                ++it;
                continue;
            }
            if (close_here) {
                pruned.to_close.push_back(std::move(it->second));
            } else {
                handOverLocked(camera);
            }
        }
        if (it->second) pruned.let_go.push_back(std::move(it->second));
        it = cameras_.erase(it);
    }
}

uint64_t EvCameraService::discoverLocked() {
    if (ending_) return 0;
    std::vector<std::pair<uint16_t, uint16_t>> ids;
    for (const Model& model : kModels) ids.emplace_back(model.vendor_id, model.product_id);
    std::vector<CameraDescription> found = UsbInterface::findUsbCameras(ids);
    // A device that is still settling on the bus may be missed by the first look.
    if (found.empty()) found = UsbInterface::findUsbCameras(ids);
    return registerLocked(found);
}

uint64_t EvCameraService::registerLocked(const std::vector<CameraDescription>& discovered) {
    if (ending_) return 0;
    uint64_t added = 0;
    for (const CameraDescription& description : discovered) {
        if (cameras_.count(description.serial) != 0) continue;
        std::shared_ptr<ICamera> camera = createCameraDevice(description);
        if (!camera) continue;
        noteMade(camera);
        cameras_.emplace(description.serial, std::move(camera));
        ++added;
    }
    return added;
}

}  // namespace quorvix
