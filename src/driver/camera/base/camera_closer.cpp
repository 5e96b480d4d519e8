#include <quorvix/driver/camera/base/camera_closer.h>

#include <quorvix/base/logging/logger.h>
#include <quorvix/driver/camera/base/i_camera.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

namespace quorvix {

CameraCloser& CameraCloser::instance() {
    static auto* closer = new CameraCloser();
    return *closer;
}

CameraCloser::Closing::Closing(std::string serial) : serial_(std::move(serial)) { instance().begin(serial_); }

CameraCloser::Closing::~Closing() { instance().end(serial_); }

void CameraCloser::begin(const std::string& serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++serials_[serial].under_way;
}

void CameraCloser::end(const std::string& serial) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Serial& s = serials_[serial];
        --s.under_way;
        ++s.ended;
    }
    changed_.notify_all();
}

uint64_t CameraCloser::closesEnded(const std::string& serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = serials_.find(serial);
    return found == serials_.end() ? 0 : found->second.ended;
}

bool CameraCloser::waitForCloses(const std::string& serial, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        const auto found = serials_.find(serial);
        return found == serials_.end() || found->second.under_way == 0;
    });
}

void CameraCloser::closeLater(std::shared_ptr<ICamera> camera) {
    if (!camera) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(queue_.begin(), queue_.end(), camera) != queue_.end()) return;
    ++serials_[camera->getDescription().serial].under_way;
    queue_.push_back(std::move(camera));
    if (working_) return;
    working_ = true;
    try {
        // Detached: it ends once the queue is empty, and the closer it uses is
        // never destroyed, so no join is owed (a finished thread left joinable
        // would be a leak at exit).
        std::thread(&CameraCloser::run, this).detach();
    } catch (...) {
        working_ = false;
        Logger::Instance().error(__FILE__, __LINE__, "Camera closer: no thread to close %zu cameras on",
                                 queue_.size());
    }
}

void CameraCloser::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!queue_.empty()) {
        std::shared_ptr<ICamera> camera = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        const std::string serial = camera->getDescription().serial;
        try {
            camera->close();
        } catch (const std::exception& e) {
            Logger::Instance().error(__FILE__, __LINE__, "Error closing camera: %s", e.what());
        } catch (...) {
            Logger::Instance().error(__FILE__, __LINE__, "Error closing camera: %s", "unknown exception");
        }
        // The destructor, when this share is the last, runs here too.
        camera.reset();
        end(serial);
        lock.lock();
    }
    working_ = false;
}

}  // namespace quorvix
