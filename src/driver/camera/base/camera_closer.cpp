/*
 * Tracks, per camera object, the closes that are queued or under way, so that opens of the same
 * serial can wait until the device is let go. closeLater queues a close on a detached thread whose
 * run clears pending after close() and drops its job after the last share goes. Closing guards
 * mark a close as it runs, either against a camera's record or against a bare serial for the
 * current thread. released counts each let-go per serial. All state sits under one mutex, and its
 * condition variable is woken when a close ends, lets go or is undone.
 */
#include <quorvix/base/logging/logger.h>
#include <quorvix/driver/camera/base/camera_closer.h>
#include <quorvix/driver/camera/base/i_camera.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace quorvix {

CameraCloser& CameraCloser::instance() {
    // Made on first use and never destroyed, so detached run threads and late destructors can
    // always reach it.
    static auto* closer = new CameraCloser();
    return *closer;
}

// Creates the record if absent; closes counts overlapping closes of one camera, so holding only
// drops when the last ends.
CameraCloser::Closing::Closing(const ICamera& camera) : camera_(&camera) {
    CameraCloser& closer = instance();
    std::lock_guard<std::mutex> lock(closer.mutex_);
    Record& record = closer.records_[camera_];
    record.serial = camera.getDescription().serial;
    // Begun: from here an open waits for the release, not for the close's end.
    record.pending = false;
    record.holding = true;
    ++record.closes;
}

// Marks a close by serial for this thread only; other threads' waitForRelease waits on it, this
// thread does not.
CameraCloser::Closing::Closing(std::string serial) : serial_(std::move(serial)) {
    CameraCloser& closer = instance();
    std::lock_guard<std::mutex> lock(closer.mutex_);
    closer.serial_marks_.push_back({serial_, std::this_thread::get_id()});
}

CameraCloser::Closing::~Closing() {
    CameraCloser& closer = instance();
    {
        std::lock_guard<std::mutex> lock(closer.mutex_);
        if (camera_ != nullptr) {
            const auto found = closer.records_.find(camera_);
            if (found != closer.records_.end()) {
                Record& record = found->second;
                // A close that ended without letting go (a link that refused to close) holds it no longer either.
                if (--record.closes == 0) record.holding = false;
                closer.forgetIfDone(camera_);
            }
        } else {
            auto& marks = closer.serial_marks_;
            // Removes just one matching mark, so nested marks of one serial on one thread unwind
            // one at a time.
            const auto mine = std::find_if(marks.begin(), marks.end(), [&](const SerialMark& mark) {
                return mark.serial == serial_ && mark.thread == std::this_thread::get_id();
            });
            if (mine != marks.end()) marks.erase(mine);
        }
    }
    closer.changed_.notify_all();
}

void CameraCloser::released(const ICamera& camera) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted even without a record, so a caller comparing counts before and after learns that
        // a let-go happened in between.
        ++releases_[camera.getDescription().serial];
        const auto found = records_.find(&camera);
        if (found != records_.end()) found->second.holding = false;
    }
    changed_.notify_all();
}

// Caller holds mutex_; the record goes once nothing is pending, no Closing is alive and no run job
// remains.
void CameraCloser::forgetIfDone(const ICamera* camera) {
    const auto found = records_.find(camera);
    if (found == records_.end()) return;
    const Record& record = found->second;
    if (!record.pending && record.closes == 0 && record.jobs == 0) records_.erase(found);
}

// kReleased is a record with neither flag set: the device is let go, but a Closing or a run job
// still lives.
CameraCloser::State CameraCloser::state(const ICamera* camera) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = records_.find(camera);
    if (found == records_.end()) return State::kNone;
    if (found->second.holding) return State::kClosing;
    if (found->second.pending) return State::kPending;
    return State::kReleased;
}

uint64_t CameraCloser::releases(const std::string& serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = releases_.find(serial);
    return found == releases_.end() ? 0 : found->second;
}

// Caller holds mutex_, as the predicate of waitForRelease; marks of this thread are skipped, else
// it would wait on itself.
bool CameraCloser::closeOfSerialOwed(const std::string& serial) const {
    const std::thread::id me = std::this_thread::get_id();
    for (const SerialMark& mark : serial_marks_) {
        if (mark.serial == serial && mark.thread != me) return true;
    }
    for (const auto& entry : records_) {
        const Record& record = entry.second;
        if (record.serial != serial || !(record.pending || record.holding)) continue;
        // Alive while pending or holding. Inside its own callback the close waits for the caller.
        if (!entry.first->onOwnThread()) return true;
    }
    return false;
}

bool CameraCloser::waitForRelease(const std::string& serial, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    // True as soon as no close is owed; false if the deadline passes first.
    return changed_.wait_until(lock, deadline, [&] { return !closeOfSerialOwed(serial); });
}

// Returns once no close is pending or running; unlike waitForEnd, the run job may still be
// dropping its share.
void CameraCloser::waitForClose(const ICamera& camera) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
        const auto found = records_.find(&camera);
        return found == records_.end() || (!found->second.pending && found->second.closes == 0);
    });
}

void CameraCloser::waitForEnd(const ICamera* camera) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return records_.count(camera) == 0; });
}

void CameraCloser::closeLater(std::shared_ptr<ICamera> camera) {
    if (!camera) return;
    const ICamera* key = camera.get();
    const std::string serial = camera->getDescription().serial;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Record& record = records_[key];
        // One close job per camera at a time: a camera already queued, closing or with a job gets
        // no second thread.
        if (record.pending || record.closes > 0 || record.jobs > 0) return;
        record.serial = serial;
        record.pending = true;
        ++record.jobs;
    }
    // If no thread can be made, the bookkeeping below is undone so waiters are not left blocked;
    // the camera is not closed.
    try {
        // Detached: the closer it uses is never destroyed, so no join is owed
        // (a finished thread left joinable would be a leak at exit).
        std::thread(&CameraCloser::run, this, std::move(camera)).detach();
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            records_[key].pending = false;
            --records_[key].jobs;
            forgetIfDone(key);
        }
        changed_.notify_all();
        Logger::Instance().error(__FILE__, __LINE__, "Camera closer: no thread to close camera %s on", serial.c_str());
    }
}

// Trace: pending with jobs 1 (kPending), then Closing makes it kClosing, released makes it
// kReleased, then pending is cleared, and jobs 0 erases it (kNone).
void CameraCloser::run(std::shared_ptr<ICamera> camera) {
    const ICamera* key = camera.get();
    // close() errors are logged and swallowed, so pending and jobs are still cleared below.
    try {
        camera->close();
    } catch (const std::exception& e) {
        Logger::Instance().error(__FILE__, __LINE__, "Error closing camera: %s", e.what());
    } catch (...) {
        Logger::Instance().error(__FILE__, __LINE__, "Error closing camera: %s", "unknown exception");
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared before the share is let go, so waitForClose returns without waiting for the
        // destructor.
        records_[key].pending = false;
    }
    changed_.notify_all();
    // The destructor, when this share is the last, runs here too.
    camera.reset();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Dropped only after reset, so waitForEnd also covers the destructor.
        --records_[key].jobs;
        forgetIfDone(key);
    }
    changed_.notify_all();
}

}  // namespace quorvix
