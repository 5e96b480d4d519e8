#pragma once

#include <quorvix/base/define/export.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvix {

class ICamera;

// The process's record of where each camera's close stands (pending, closing,
// device released), which the service and its opens read, and the closes that
// cannot run where they were asked: on a camera's own threads (inside its
// callbacks) or on another camera's. Each close handed over runs on a thread
// of its own, so a slow close delays no other. In the words of the threading
// table in i_camera.h, every call is thread-safe: any application thread, and
// from any camera's own callbacks.
//
// The process may end at any point of a close on the closer's threads: exit
// neither waits for them nor stops them. Whatever a close uses must therefore
// outlive the exit handlers and static destructors: what the camera owns,
// constants, and objects that are never destroyed (no namespace-scope or
// function-local static with a destructor).
class QUORVIX_EXPORT CameraCloser {
public:
    // Where one camera object's close stands.
    enum class State {
        kNone,      // no close of it pending or under way: open, or closed for good
        kPending,   // handed to the closer; its close has not taken its device yet
        kClosing,   // a close of it holds its device
        kReleased,  // its device is let go; the close's last report or destructor still run
    };

    // The process's one closer; never destroyed, since cameras may be let go of until the process ends.
    static CameraCloser& instance();

    CameraCloser(const CameraCloser&) = delete;
    CameraCloser& operator=(const CameraCloser&) = delete;

    // Closes the camera on a new thread, then lets go of the closer's share
    // there (which may be the last). Pending from now on; a camera whose close
    // is pending or under way already is not closed twice. Never blocks: from
    // a camera's own callbacks, that camera's close goes on once they return.
    void closeLater(std::shared_ptr<ICamera> camera);

    // The camera's state; kNone for one the closer has no record of. The
    // address is only compared, never followed. Never blocks.
    State state(const ICamera* camera);

    // Marks a close under way for its lifetime; made and destroyed on the
    // closing thread, never blocking. Of a camera: its close while it holds its
    // device, until released() or the end. Of a serial: a caller's close of a
    // camera of that serial, for its whole lifetime (an open of the serial on
    // another thread waits for it; one on the marking thread does not).
    class QUORVIX_EXPORT Closing {
    public:
        explicit Closing(const ICamera& camera);
        explicit Closing(std::string serial);
        ~Closing();
        Closing(const Closing&) = delete;
        Closing& operator=(const Closing&) = delete;

    private:
        const ICamera* camera_ = nullptr;
        std::string serial_;
    };
    // The camera's close has let go of its device; its last report has not run yet. Never blocks.
    void released(const ICamera& camera);

    // How many times a close has let go of a device of this serial so far. Never blocks.
    uint64_t releases(const std::string& serial);
    // Waits until no close of a device of this serial is pending or holds it,
    // until the deadline at most; false when the deadline came first. Leaves
    // out the closes that wait for the caller: of a camera on whose own thread
    // it runs, and those marked on its own thread.
    bool waitForRelease(const std::string& serial, std::chrono::steady_clock::time_point deadline);
    // Waits until no close of this camera is pending or under way (its last
    // report included; the closer may still be letting go of its share).
    // Never on that camera's own thread (its close waits for it).
    void waitForClose(const ICamera& camera);
    // Waits until the closer has no record of this camera: its close, last
    // report and the closer's share included, have ended. The address is only compared.
    void waitForEnd(const ICamera* camera);

private:
    // One camera object whose close is pending or under way. Its address stays
    // valid while the record is pending or closing: the closer's thread holds a
    // share, or a close of it runs.
    struct Record {
        std::string serial;
        bool pending = false;  // handed over, its close has not begun holding the device
        bool holding = false;  // a close holds the device
        int closes = 0;        // Closing marks alive
        int jobs = 0;          // closer threads with a share of it
    };
    struct SerialMark {
        std::string serial;
        std::thread::id thread;
    };

    CameraCloser() = default;
    void run(std::shared_ptr<ICamera> camera);
    void forgetIfDone(const ICamera* camera);
    // Whether a close of this serial's device that does not wait for the caller is pending or holds it.
    bool closeOfSerialOwed(const std::string& serial) const;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<const ICamera*, Record> records_;
    std::vector<SerialMark> serial_marks_;
    std::map<std::string, uint64_t> releases_;
};

}  // namespace quorvix
