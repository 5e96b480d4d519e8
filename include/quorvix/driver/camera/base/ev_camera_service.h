#pragma once

#include <quorvix/base/define/camera_types.h>
#include <quorvix/base/define/export.h>
#include <quorvix/driver/camera/base/i_camera.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvix {

// Finds the attached cameras of the supported models, keeps one camera object
// per serial number and opens one on request. Cameras are shared with the
// callers of open. Every operation runs on the caller's thread and may block on
// USB traffic (open for the sensor's bring-up); calls from several threads are
// serialised by the service's own mutex, which is never held across a camera's
// lifecycle call. In the words of the threading table in i_camera.h, every call
// is thread-safe: any application thread, and from any camera's own callbacks.
// No lifecycle call of one camera runs on another camera's thread: a close the
// service finds due while it is called on a camera's thread goes to the
// process's CameraCloser. Opens take turns (one init at a time).
class QUORVIX_EXPORT EvCameraService {
public:
    EvCameraService();
    ~EvCameraService();
    EvCameraService(const EvCameraService&) = delete;
    EvCameraService& operator=(const EvCameraService&) = delete;

    // Forgets the cameras that are not connected, then adds the newly found
    // ones; answers how many cameras are known afterwards. Thread-safe. Called
    // from a camera's own callbacks (any camera's), it closes none there: the
    // cameras found not connected stay known until the closer has closed them
    // (within milliseconds of the callbacks' ends). While an open brings a
    // camera up it answers the cameras known, forgetting none and probing no
    // device (that init's device would be found busy).
    int refresh();
    // Refreshes, then initialises the camera with this serial number; null when
    // there is none or its init fails (the camera is then closed), with an error
    // line saying why. Threads that open one serial at once all get the same
    // camera: an open waits for another's init under way. A close of this
    // serial's device under way is waited for first, a few seconds at most.
    // Thread-safe from an application thread. From a camera's own callbacks
    // it waits for no close of that camera, its init there is refused (null),
    // and it answers null while another thread's open brings that camera up.
    std::shared_ptr<ICamera> open(const std::string& serial);
    // Refreshes, then the descriptions of all known cameras in serial order. Thread-safe, as refresh.
    std::vector<CameraDescription> listCameras();

    // The first half of refresh; thread-safe, as refresh.
    void pruneDisconnectedCameras();
    // Asks discovery once more at once when its first answer is empty. Thread-safe; 0 while an open brings a
    // camera up.
    uint64_t discoverAll();
    // Thread-safe, never blocks on USB traffic.
    uint64_t registerDiscoveredCameras(const std::vector<CameraDescription>& discovered);
    // A new, closed camera of the model with the description's identifiers; null when none has them.
    // Thread-safe, never blocks.
    std::shared_ptr<ICamera> createCameraDevice(const CameraDescription& description) const;

private:
    // What a prune found not connected, closed once the lock is released: those
    // forgotten, and those kept while the closer closes them (the prune ran on
    // one of their own threads, where they cannot close).
    struct Pruned {
        std::vector<std::shared_ptr<ICamera>> gone;
        std::vector<std::shared_ptr<ICamera>> deferred;
    };
    int refreshLocked(Pruned& pruned);
    void pruneLocked(Pruned& pruned);
    static void closeAll(Pruned& pruned);
    // Whether the caller runs on one of a camera's own threads (inside a callback).
    bool onCameraThreadLocked() const;
    uint64_t discoverLocked();
    uint64_t registerLocked(const std::vector<CameraDescription>& discovered);

    // Ends an open's turn (when it took one) on every way out of it.
    struct TurnEnd {
        EvCameraService& service;
        bool held;
        ~TurnEnd();
    };

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<ICamera>> cameras_;
    // Serials of the known cameras that a prune handed to the closer.
    std::set<std::string> handed_to_closer_;
    // The camera whose init an open runs, and that open's thread; null when none.
    std::shared_ptr<ICamera> initing_;
    std::thread::id initing_thread_;
    std::condition_variable init_ended_;
};

}  // namespace quorvix
