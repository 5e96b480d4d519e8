#include <quorvix/driver/camera/base/ev_camera_service.h>

#include <quorvix/base/logging/logger.h>
#include <quorvix/driver/camera/base/camera_closer.h>
#include <quorvix/driver/camera/base/deduvoder_dez3_camera.h>
#include <quorvix/driver/camera/base/deduvoder_evk4_camera.h>
#include <quorvix/driver/camera/base/deduvoder_evk5_camera.h>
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

std::vector<std::pair<uint16_t, uint16_t>> modelIds() {
    std::vector<std::pair<uint16_t, uint16_t>> ids;
    for (const Model& model : kModels) ids.emplace_back(model.vendor_id, model.product_id);
    return ids;
}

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

// The longest an open waits for a close of the same device still under way.
constexpr auto kCloseWait = std::chrono::seconds(5);

}  // namespace

EvCameraService::EvCameraService() = default;

EvCameraService::~EvCameraService() = default;

// A camera's lifecycle calls run application code (its last statistics report,
// its destructor's), which may call this service again: they run after the
// service's lock is released, on the cameras collected under it. Those asked
// from a camera's thread cannot close there: the closer closes them.
void EvCameraService::closeAll(Pruned& pruned) {
    for (const std::shared_ptr<ICamera>& camera : pruned.gone) camera->close();
    for (std::shared_ptr<ICamera>& camera : pruned.deferred) CameraCloser::instance().closeLater(std::move(camera));
    // The service's share goes here too: it may be the camera's last.
    pruned.gone.clear();
    pruned.deferred.clear();
}

// A close joins its camera's threads; run on another camera's thread it could
// wait for a thread that waits for this one (two cameras unplugged at once,
// each callback asking the service). A pipeline's thread counts as a camera's
// even when the camera is not this service's.
bool EvCameraService::onCameraThreadLocked() const {
    if (DataPipeline::current() != nullptr) return true;
    return std::any_of(cameras_.begin(), cameras_.end(),
                       [](const auto& entry) { return entry.second->onOwnThread(); });
}

EvCameraService::TurnEnd::~TurnEnd() {
    if (!held) return;
    {
        std::lock_guard<std::mutex> lock(service.mutex_);
        service.initing_.reset();
        service.initing_thread_ = std::thread::id();
    }
    service.init_ended_.notify_all();
}

int EvCameraService::refresh() {
    Pruned pruned;
    int known = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        known = refreshLocked(pruned);
    }
    closeAll(pruned);
    return known;
}

std::shared_ptr<ICamera> EvCameraService::open(const std::string& serial) {
    CameraCloser& closer = CameraCloser::instance();
    bool inside_its_callback = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = cameras_.find(serial);
        inside_its_callback = found != cameras_.end() && found->second->onOwnThread();
    }
    for (int attempt = 0;; ++attempt) {
        // A close of this device under way (a camera let go of inside its own
        // callback, or closed on another thread) frees it when it ends; inside
        // that camera's own callback, the close would wait for this very call.
        if (!inside_its_callback && !closer.waitForCloses(serial, kCloseWait)) {
            Logger::Instance().warn(__FILE__, __LINE__, "Camera %s: a close of it still runs after %lld s",
                                    serial.c_str(), static_cast<long long>(kCloseWait.count()));
        }
        const uint64_t closes = closer.closesEnded(serial);
        Pruned pruned;
        std::shared_ptr<ICamera> camera;
        bool on_camera_thread = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            on_camera_thread = onCameraThreadLocked();
            // Opens take turns: an init opens its device and probes the others
            // of its model, which a second init or a discovery meanwhile finds busy.
            while (initing_) {
                // Its init may join this very thread, or it began on this thread (a last report run by that open).
                if (initing_->onOwnThread() || initing_thread_ == std::this_thread::get_id()) {
                    const std::string other = initing_->getDescription().serial;
                    lock.unlock();
                    Logger::Instance().error(__FILE__, __LINE__,
                                             "Camera %s could not be opened: on a thread of camera %s, which "
                                             "another open brings up",
                                             serial.c_str(), other.c_str());
                    return nullptr;
                }
                init_ended_.wait(lock);
            }
            refreshLocked(pruned);
            Logger::Instance().debug(__FILE__, __LINE__, "Camera serial: %s", serial.c_str());
            const auto found = cameras_.find(serial);
            if (found != cameras_.end()) {
                camera = found->second;
                initing_ = camera;
                initing_thread_ = std::this_thread::get_id();
            }
        }
        // The turn ends however this open ends.
        const TurnEnd turn_end{*this, camera != nullptr};
        closeAll(pruned);
        if (camera && camera->init()) return camera;
        // A close that began after the wait may have held the device meanwhile: once it ended, once more.
        const bool closed_meanwhile =
            !inside_its_callback && (closer.closesEnded(serial) != closes || !closer.waitForCloses(serial, {}));
        const bool elsewhere = openElsewhere(serial, camera.get());
        // Stays in the map until the next refresh forgets it as not connected.
        if (camera) {
            if (on_camera_thread) {
                closer.closeLater(camera);
            } else {
                camera->close();
            }
        }
        if (attempt == 0 && closed_meanwhile) continue;
        // Refused by the claim, or not even described by discovery, which cannot read a held device.
        if (elsewhere) {
            Logger::Instance().error(__FILE__, __LINE__, "Camera %s is already open in this process", serial.c_str());
        } else if (camera) {
            Logger::Instance().error(__FILE__, __LINE__, "Camera %s could not be opened: its initialisation failed",
                                     serial.c_str());
        } else {
            Logger::Instance().error(__FILE__, __LINE__, "Camera %s could not be opened: no such camera is attached",
                                     serial.c_str());
        }
        return nullptr;
    }
}

std::vector<CameraDescription> EvCameraService::listCameras() {
    Pruned pruned;
    std::vector<CameraDescription> descriptions;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        refreshLocked(pruned);
        descriptions.reserve(cameras_.size());
        for (const auto& entry : cameras_) descriptions.push_back(entry.second->getDescription());
    }
    closeAll(pruned);
    return descriptions;
}

void EvCameraService::pruneDisconnectedCameras() {
    Pruned pruned;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pruneLocked(pruned);
    }
    closeAll(pruned);
}

uint64_t EvCameraService::discoverAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    return discoverLocked();
}

uint64_t EvCameraService::registerDiscoveredCameras(const std::vector<CameraDescription>& discovered) {
    std::lock_guard<std::mutex> lock(mutex_);
    return registerLocked(discovered);
}

std::shared_ptr<ICamera> EvCameraService::createCameraDevice(const CameraDescription& description) const {
    for (const Model& model : kModels) {
        if (description.vid == model.vendor_id && description.pid == model.product_id) return model.make(description);
    }
    return nullptr;
}

// While an open brings a camera up the known cameras stand as they are: a
// discovery would probe the device that the init opens, and a prune without
// one would forget the cameras not opened.
int EvCameraService::refreshLocked(Pruned& pruned) {
    if (!initing_) {
        pruneLocked(pruned);
        discoverLocked();
    }
    return static_cast<int>(cameras_.size());
}

void EvCameraService::pruneLocked(Pruned& pruned) {
    const bool on_camera_thread = onCameraThreadLocked();
    CameraCloser& closer = CameraCloser::instance();
    for (auto it = cameras_.begin(); it != cameras_.end();) {
        // Not connected yet while its init runs.
        if (it->second == initing_ || it->second->isConnected()) {
            ++it;
            continue;
        }
        const std::string serial = it->second->getDescription().serial;
        Logger::Instance().debug(__FILE__, __LINE__, "Camera %s disconnected", serial.c_str());
        if (on_camera_thread) {
            // Kept known until the closer has closed it; then forgotten, its
            // share let go of on the closer's thread too.
            pruned.deferred.push_back(it->second);
            if (handed_to_closer_.count(serial) == 0 || !closer.waitForCloses(serial, {})) {
                handed_to_closer_.insert(serial);
                ++it;
                continue;
            }
        } else {
            pruned.gone.push_back(std::move(it->second));
        }
        handed_to_closer_.erase(serial);
        it = cameras_.erase(it);
    }
}

uint64_t EvCameraService::discoverLocked() {
    if (initing_) return 0;
    const std::vector<std::pair<uint16_t, uint16_t>> ids = modelIds();
    std::vector<CameraDescription> found = UsbInterface::findUsbCameras(ids);
    // A device that is still settling on the bus may be missed by the first look.
    if (found.empty()) found = UsbInterface::findUsbCameras(ids);
    return registerLocked(found);
}

uint64_t EvCameraService::registerLocked(const std::vector<CameraDescription>& discovered) {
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
