#pragma once

#include <quorvix/base/define/export.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quorvix {

class ICamera;

// The closes of the process's cameras, by serial number. A camera cannot be
// closed on its own threads (inside its callbacks, where stop and close would
// wait for themselves), nor soundly on another camera's (that camera's close
// could be waiting for this one): closeLater closes it on the closer's own
// thread as soon as it can. In the words of the threading table in i_camera.h,
// every call is thread-safe: any application thread, and from any camera's own
// callbacks. Every close that releases a device is marked here while it runs,
// so that an open of the same serial can wait for the device to be free.
//
// The process may end at any point of a close on the closer's thread: exit
// neither waits for it nor stops it. Whatever a close uses must therefore
// outlive the exit handlers and static destructors: what the camera owns,
// constants, and objects that are never destroyed (no namespace-scope or
// function-local static with a destructor).
class QUORVIX_EXPORT CameraCloser {
public:
    // The process's one closer; never destroyed, since cameras may be let go of until the process ends.
    static CameraCloser& instance();

    CameraCloser(const CameraCloser&) = delete;
    CameraCloser& operator=(const CameraCloser&) = delete;

    // Closes the camera on the closer's thread, then lets go of the closer's
    // share there (which may be the last). Marked as a close of its serial from
    // now on; a camera already waiting is not queued twice. Never blocks: from
    // a camera's own callbacks, that camera's close begins once they return.
    void closeLater(std::shared_ptr<ICamera> camera);

    // Marks a close of this serial's device as under way for its lifetime; made
    // and destroyed on the closing thread, never blocking.
    class QUORVIX_EXPORT Closing {
    public:
        explicit Closing(std::string serial);
        ~Closing();
        Closing(const Closing&) = delete;
        Closing& operator=(const Closing&) = delete;

    private:
        std::string serial_;
    };

    // How many closes of this serial have ended so far. Never blocks.
    uint64_t closesEnded(const std::string& serial);
    // Waits until no close of this serial is under way or waiting, at most
    // `limit`; false when the limit passed first. Inside a callback of the
    // camera being closed it waits the whole limit (that close waits for the
    // callback): ask there with a zero limit only.
    bool waitForCloses(const std::string& serial, std::chrono::milliseconds limit);

private:
    struct Serial {
        int under_way = 0;
        uint64_t ended = 0;
    };

    CameraCloser() = default;
    void begin(const std::string& serial);
    void end(const std::string& serial);
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Serial> serials_;
    std::deque<std::shared_ptr<ICamera>> queue_;
    bool working_ = false;  // a worker thread takes from the queue until it is empty
};

}  // namespace quorvix
