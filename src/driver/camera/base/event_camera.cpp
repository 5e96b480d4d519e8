// The threading contract that this file keeps is stated once, in i_camera.h.
#include <quorvix/base/logging/logger.h>
#include <quorvix/base/utility/ev_file_header.h>
#include <quorvix/driver/camera/base/camera_closer.h>
#include <quorvix/driver/camera/base/event_camera.h>

#include "base/utility/path_check.h"
#include "driver/camera/base/recording_writer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace quorvix {

namespace {

// Counts a stream end asked, from before the lifecycle lock is taken until it is released.
class EndingGate {
public:
    explicit EndingGate(std::atomic<int>& ending) : ending_(ending) { ++ending_; }
    ~EndingGate() { --ending_; }
    EndingGate(const EndingGate&) = delete;
    EndingGate& operator=(const EndingGate&) = delete;

private:
    std::atomic<int>& ending_;
};

}  // namespace

EventCamera::EventCamera(CameraDescription description)
    : ICamera(std::move(description)), recorder_(std::make_unique<RecordingWriter>()),
      statistics_(newStatisticsState()) {
    file_info_.width = 1280;
    file_info_.height = 720;
    file_info_.serial_number = description_.serial;
}

// A most derived class that did not end the camera leaves it to here, where its
// own part is gone: the last report is dropped, since its callback could reach
// that part.
EventCamera::~EventCamera() { endOfLife(false); }

void EventCamera::endOfLife(bool with_last_report) {
    if (ended_.exchange(true)) return;
    std::optional<CameraCloser::Closing> closing;
    if (holdsDevice()) closing.emplace(*this);
    // The last reference may go inside one of the camera's own callbacks. No
    // lock: nobody else can call the camera any more.
    ++ending_;
    const OwnThread own = ownThread();
    if (own == OwnThread::kPipeline && pipeline_) {
        if (pipeline_->decoder_) pipeline_->decoder_->counters_.store(nullptr);
        own_pipeline_.store(nullptr);
        DataPipeline::dispose(replacePipeline(nullptr));
    }
    LastReport last;
    try {
        closeLocked(own, last);
    } catch (...) {
        Logger::Instance().error(__FILE__, __LINE__, "Error closing camera: %s", "unknown exception");
    }
    // A close that failed half-way may leave a thread behind; destroying a joinable thread ends the process.
    status_.store(STOPPED);
    endStatisticsThread(own);
    recorder_->stop();
    // The camera is closed for good here: its calls answer as on a closed camera, and init is refused.
    if (with_last_report) deliverLastReport(last);
}

std::shared_ptr<Interface> EventCamera::link() const { return interface_.get(); }

void EventCamera::setLink(std::shared_ptr<Interface> link) { interface_.set(std::move(link)); }

EventCamera::OwnThread EventCamera::ownThread() const {
    if (onStatisticsThread()) return OwnThread::kStatistics;
    const DataPipeline* current = DataPipeline::current();
    if (current != nullptr && current == own_pipeline_.load()) return OwnThread::kPipeline;
    return OwnThread::kNone;
}

bool EventCamera::onOwnThread() const { return ownThread() != OwnThread::kNone; }

bool EventCamera::holdsDevice() const {
    const std::shared_ptr<Interface> current = link();
    return current && current->isOpen();
}

bool EventCamera::refusedOnOwnThread(const char* operation) const {
    if (ownThread() == OwnThread::kNone) return false;
    // Stop and close join these threads, and a wait there would hold up the stream it waits for.
    Logger::Instance().error(__FILE__, __LINE__, "Camera %s: %s from one of its own callbacks is refused",
                             description_.serial.c_str(), operation);
    return true;
}

// An application callback whose calls stop beginning the moment a stop or close
// is asked, before that call has the lifecycle lock: whatever holds it up (a
// statistics report, a registration waiting for the registry) the stream's
// callbacks do not run on meanwhile.
template <typename Callback>
Callback EventCamera::gated(Callback callback) const {
    if (!callback) return callback;
    return [this, callback = std::move(callback)](auto&&... args) {
        if (ending_.load() == 0) callback(std::forward<decltype(args)>(args)...);
    };
}

bool EventCamera::init() {
    if (refusedOnOwnThread("init")) return false;
    if (ended_.load()) {
        Logger::Instance().error(__FILE__, __LINE__, "Camera %s: init while it is destroyed is refused",
                                 description_.serial.c_str());
        return false;
    }
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    return bringUp();
}

// No registration takes the lifecycle lock: a stop holds it while it waits
// for a callback call, which may itself be registering here, on its own camera
// or on another one whose stop waits for a callback registering on this one.
// The call runs outside pipeline_users_mutex_ too, since an unregister waits
// for a callback call that may register here.
template <typename Answer, typename Call>
Answer EventCamera::onPipeline(Answer none, Call&& call) {
    DataPipeline* pipeline = nullptr;
    {
        std::lock_guard<std::mutex> lock(pipeline_users_mutex_);
        if (!pipeline_) return none;
        pipeline = pipeline_.get();
        ++pipeline_users_;
    }
    struct Release {
        EventCamera& camera;
        ~Release() {
            std::lock_guard<std::mutex> lock(camera.pipeline_users_mutex_);
            if (--camera.pipeline_users_ == 0) camera.pipeline_unused_.notify_all();
        }
    } release{*this};
    return call(*pipeline);
}

// Every caller has stopped the pipeline it replaces, so no registration still
// in it waits for a callback call, and the wait here is short.
std::unique_ptr<DataPipeline> EventCamera::replacePipeline(std::unique_ptr<DataPipeline> next) {
    std::unique_lock<std::mutex> lock(pipeline_users_mutex_);
    pipeline_unused_.wait(lock, [this] { return pipeline_users_ == 0; });
    pipeline_.swap(next);
    return next;
}

uint32_t EventCamera::registerEventBatchCallback(EventBatchCallback callback) {
    return onPipeline(kNoCallbackId, [&](DataPipeline& p) { return p.registerEventCallback(gated(std::move(callback))); });
}

bool EventCamera::unregisterEventBatchCallback(uint32_t id) {
    return onPipeline(false, [&](DataPipeline& p) { return p.unregisterEventCallback(id); });
}

uint32_t EventCamera::registerTriggerInCallback(TriggerInCallback callback) {
    return onPipeline(kNoCallbackId,
                      [&](DataPipeline& p) { return p.registerTriggerCallback(gated(std::move(callback))); });
}

bool EventCamera::unregisterTriggerInCallback(uint32_t id) {
    return onPipeline(false, [&](DataPipeline& p) { return p.unregisterTriggerCallback(id); });
}

// ---------------------------------------------------------------- lifecycle

bool EventCamera::start() {
    if (refusedOnOwnThread("start")) return false;
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    if (!inited_) throw std::runtime_error("Camera is not inited");
    if (status_.load() == STARTED) {
        Logger::Instance().warn(__FILE__, __LINE__, "Camera already started.");
        return true;
    }
    bool sensor_started = false;
    const char* failed_step = nullptr;
    try {
        endStatisticsThread(OwnThread::kNone);
        if (pipeline_) {
            own_pipeline_.store(pipeline_.get());
            event_handler_id_ =
                pipeline_->registerEventCallback([this](Event2D* first, Event2D* last) { eventStreamArrived(first, last); });
            raw_handler_id_ = pipeline_->registerRawBufferCallback([this](const std::vector<uint8_t>& data) {
                if (recorder_->isRecording()) enqueueRawDataForRecording(data);
            });
            pipeline_->setStreamEndCallback([this] { onStreamEnded(); });
        }
        count_batch_.startPeriod();
        time_batch_.startPeriod();
        status_.store(STARTED);
        if (pipeline_) {
            // Attached before the first buffer can be decoded, so the reports hold every byte.
            if (pipeline_->decoder_) attachStatisticsCounters(*pipeline_->decoder_);
            // The source drains what an earlier stream left and has its transfers in flight
            // before the sensor streams: drained later, the new stream's head would go too.
            if (!pipeline_->start()) failed_step = "the data transfers could not be started";
        }
        if (!failed_step && sensor_) {
            sensor_started = true;
            if (sensor_->startStreaming() != 0) failed_step = "the sensor's start sequence did not reach the device";
        }
        if (!failed_step) startStatisticsThread();
    } catch (...) {
        undoStart(sensor_started);
        throw;
    }
    if (failed_step) {
        Logger::Instance().error(__FILE__, __LINE__, "Camera %s: start failed: %s", description_.serial.c_str(),
                                 failed_step);
        undoStart(sensor_started);
        // As after a stop: init comes first, and replaces a link that no longer answers.
        inited_ = false;
        return false;
    }
    Logger::Instance().info(__FILE__, __LINE__, "Camera started successfully");
    return true;
}

void EventCamera::undoStart(bool sensor_started) {
    status_.store(STOPPED);
    try {
        stopPipeline();
        if (sensor_ && sensor_started) sensor_->stopStreaming();
        endBatchPeriods();
    } catch (const std::exception& e) {
        Logger::Instance().error(__FILE__, __LINE__, "Error stopping camera: %s", e.what());
    }
}

void EventCamera::stopPipeline() {
    if (!pipeline_) return;
    // Stopped before the counters are detached, so the last report holds every decoded event.
    pipeline_->stop();
    if (pipeline_->decoder_) pipeline_->decoder_->counters_.store(nullptr);
    // Taken back so that only a start registers them, once.
    if (event_handler_id_ != kNoCallbackId) pipeline_->unregisterEventCallback(event_handler_id_);
    if (raw_handler_id_ != kNoCallbackId) pipeline_->unregisterRawBufferCallback(raw_handler_id_);
    event_handler_id_ = kNoCallbackId;
    raw_handler_id_ = kNoCallbackId;
}

bool EventCamera::endingStream(const char* operation, const std::function<bool(LastReport&)>& locked) {
    if (refusedOnOwnThread(operation)) return false;
    LastReport last;
    bool answer = false;
    {
        EndingGate gate(ending_);
        std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
        answer = locked(last);
    }
    // Open again before the report: that callback may start a new stream.
    deliverLastReport(last);
    return answer;
}

bool EventCamera::stop() {
    return endingStream("stop", [this](LastReport& last) { return stopLocked(OwnThread::kNone, last); });
}

bool EventCamera::stopLocked(OwnThread own, LastReport& last) {
    if (!inited_) return true;
    if (status_.load() != STARTED) return true;
    status_.store(STOPPED);
    try {
        // The stream ends first; the report in progress is waited for after it.
        stopPipeline();
        endStatisticsThread(own);
        // The counts after the pipeline stopped; not inside a report already running. Taken
        // now, so that a start after the lock is released cannot mix its own into them.
        if (own != OwnThread::kStatistics) takeLastReport(last);
        if (sensor_) sensor_->stopStreaming();
        // Every waiter: one that re-enters getNextBatch now returns at once.
        endBatchPeriods();
        inited_ = false;
    } catch (const std::exception& e) {
        Logger::Instance().error(__FILE__, __LINE__, "Error stopping camera: %s", e.what());
        return false;
    }
    return true;
}

bool EventCamera::close() {
    std::optional<CameraCloser::Closing> closing;
    if (holdsDevice() && !onOwnThread()) closing.emplace(*this);
    return endingStream("close", [this](LastReport& last) { return closeLocked(OwnThread::kNone, last); });
}

bool EventCamera::closeLocked(OwnThread own, LastReport& last) {
    const bool stopped = stopLocked(own, last);
    try {
        recorder_->stop();
        endStatisticsThread(own);
        // The pipeline goes first: its transfers must be over before the link closes.
        replacePipeline(nullptr).reset();
        own_pipeline_.store(nullptr);
        event_handler_id_ = kNoCallbackId;
        raw_handler_id_ = kNoCallbackId;
        if (const std::shared_ptr<Interface> current = link()) {
            const bool had_device = current->isOpen();
            current->close();
            // Before the last report: an open of this serial waits for this moment, not for the report.
            if (had_device && !current->isOpen()) CameraCloser::instance().released(*this);
        }
        clearTools();
        sensor_.reset();
        register_controller_.reset();
        // A reader's share keeps the closed link until the reader lets go.
        setLink(nullptr);
        count_batch_.clear();
        time_batch_.clear();
        endBatchPeriods();
        resetStatisticsCounters();
        status_.store(STOPPED);
        inited_ = false;
    } catch (const std::exception& e) {
        Logger::Instance().error(__FILE__, __LINE__, "Error closing camera: %s", e.what());
        return false;
    }
    return stopped;
}

// ---------------------------------------------------------------- recording

bool EventCamera::startRecording(const std::string& path) {
    if (refusedOnOwnThread("startRecording") || refusedPath(path, "startRecording")) return false;
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    if (!inited_) throw std::runtime_error("Camera is not inited");
    if (recorder_->isRecording()) {
        Logger::Instance().warn(__FILE__, __LINE__, "Recording already started.");
        return true;
    }
    // The clock as it stands now; the pipeline thread sets the exact one at the recording's first buffer.
    file_info_.start_timestamp = pipeline_ && pipeline_->decoder_ ? pipeline_->decoder_->getLastTimestamp() : 0;
    return recorder_->start(path, file_info_);
}

void EventCamera::enqueueRawDataForRecording(const std::vector<uint8_t>& data) {
    recorder_->enqueue(data, pipeline_ ? pipeline_->decoder_.get() : nullptr);
}

bool EventCamera::stopRecording() {
    if (refusedOnOwnThread("stopRecording")) return false;
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    return recorder_->stop();
}

}  // namespace quorvix
