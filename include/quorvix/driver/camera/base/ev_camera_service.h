#pragma once

#include <quorvix/base/define/camera_types.h>
#include <quorvix/base/define/export.h>
#include <quorvix/driver/camera/base/i_camera.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvix {

// Finds the attached cameras of the supported models, keeps one camera object
// per serial number and opens one on request. Cameras are shared with the
// callers of open. In the words of the threading table in i_camera.h, every
// call is thread-safe: any application thread, and from any camera's own
// callbacks. Calls run on the caller's thread and may block on USB traffic;
// the service's mutex is never held across a camera's lifecycle call or
// application code. No close runs on a camera's thread, nor while an open
// brings a camera up: the process's CameraCloser runs those, each on its own
// thread. A camera whose close is pending or holds its device stays known and
// is never answered by open. Once the destructor has begun, calls answer
// empty, 0 or null; it returns once the calls in flight and the closes it
// handed over have ended.
class QUORVIX_EXPORT EvCameraService {
public:
    EvCameraService();
    ~EvCameraService();
    EvCameraService(const EvCameraService&) = delete;
    EvCameraService& operator=(const EvCameraService&) = delete;

    // Forgets the cameras that are not connected, then adds the newly found
    // ones; answers how many cameras are known afterwards. A camera found not
    // connected that holds its device is closed by the closer and stays known
    // until its device is let go: on an application thread the refresh waits
    // for that close, on a camera's thread it does not. A camera that the
    // closer or another thread closes already is left to that close. A camera
    // that an open brings up stands as it is; discovery passes by the devices
    // held in this process and probes a model's others after a probe of that
    // model under way (a probe would find a device that another one holds busy).
    int refresh();
    // Refreshes, then initialises the camera with this serial number; null when
    // there is none or its init fails (the camera is then closed), with an error
    // line saying why. Opens of different serials run side by side, the
    // sensor's init included. Only the probe that finds the camera's device
    // among those of its model, and the device's open and claim, take turns
    // with the other opens and the discoveries of that model: a probe opens
    // each device of the model in turn and would find busy one that another
    // probe holds, while a device once held is passed by. Threads that open one
    // serial at once share one bring-up and get the same camera. Before it, the
    // open waits for the release of this serial's device by a close pending or
    // under way, at most 5 s in all, and answers null when it is still held:
    // never the camera object being closed. It does not wait for a close's last
    // report, nor for a close that waits for the caller (inside that camera's
    // own callbacks). From a camera's own callbacks it answers null for that
    // camera (its init is refused there), and its waits for another open's
    // bring-up of the same serial end with the same 5 s.
    std::shared_ptr<ICamera> open(const std::string& serial);
    // Refreshes, then the descriptions of all known cameras in serial order. Thread-safe, as refresh.
    std::vector<CameraDescription> listCameras();

    // The first half of refresh; thread-safe, as refresh.
    void pruneDisconnectedCameras();
    // Asks discovery once more at once when its first answer is empty. Thread-safe; passes by the devices held
    // in this process.
    uint64_t discoverAll();
    // Thread-safe, never blocks on USB traffic.
    uint64_t registerDiscoveredCameras(const std::vector<CameraDescription>& discovered);
    // A new, closed camera of the model with the description's identifiers; null when none has them.
    // Thread-safe, never blocks.
    std::shared_ptr<ICamera> createCameraDevice(const CameraDescription& description) const;

private:
    // An open's turn on one serial: its thread and the camera it brings up.
    struct Turn {
        std::thread::id thread;
        std::shared_ptr<ICamera> camera;
    };
    // What a prune leaves for after the lock: closes to run here, cameras
    // handed to the closer with their device, shares to let go of.
    struct Pruned {
        std::vector<std::shared_ptr<ICamera>> to_close;
        std::vector<std::shared_ptr<ICamera>> handed;
        std::vector<std::shared_ptr<ICamera>> let_go;
    };
    // A call from its entry to its return; refused once the service ends.
    class Call {
    public:
        explicit Call(EvCameraService& service);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        bool refused() const { return refused_; }

    private:
        EvCameraService& service_;
        bool refused_ = false;
    };
    // Ends an open's turn on every way out of it.
    struct TurnEnd {
        EvCameraService& service;
        std::string serial;
        ~TurnEnd();
    };

    // Prunes and discovers, with the waits that an application thread owes,
    // then runs `read` under the lock. False when the service ends.
    template <typename Read>
    bool refreshed(bool discover, Read&& read);
    // close_here: the cameras without a device that it forgets are closed by the caller, not the closer.
    void pruneLocked(Pruned& pruned, bool close_here);
    static void finish(Pruned& pruned);
    void handOverLocked(const std::shared_ptr<ICamera>& camera);
    // Whether the caller runs on one of a camera's own threads (inside a callback).
    bool onCameraThreadLocked() const;
    uint64_t discoverLocked();
    uint64_t registerLocked(const std::vector<CameraDescription>& discovered);

    std::mutex mutex_;
    // Turns ended and calls left.
    std::condition_variable changed_;
    std::map<std::string, std::shared_ptr<ICamera>> cameras_;
    std::map<std::string, Turn> turns_;
    uint64_t turns_ended_ = 0;
    // The threads of the calls in flight, one entry per call.
    std::vector<std::thread::id> calls_;
    // Cameras this service handed to the closer whose close may not have ended; only compared.
    std::vector<const ICamera*> handed_;
    bool ending_ = false;
};

}  // namespace quorvix
