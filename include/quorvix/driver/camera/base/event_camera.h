#pragma once

#include <quorvix/base/define/camera_types.h>
#include <quorvix/base/define/event_types.h>
#include <quorvix/base/define/export.h>
#include <quorvix/base/utility/shared_value.h>
#include <quorvix/driver/camera/base/event_batch_slot.h>
#include <quorvix/driver/camera/base/i_camera.h>
#include <quorvix/hal/common/interface.h>
#include <quorvix/hal/data_stream/decoder.h>
#include <quorvix/hal/data_stream/raw_event_stream_encoding_type.h>
#include <quorvix/hal/pipeline/data_pipeline.h>
#include <quorvix/hal/register/register_controller.h>
#include <quorvix/hal/sensor/sensor.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvix {

class RecordingWriter;

// The streaming camera fed by one data pipeline: callback registration, start,
// stop and close, statistics once a second, event batches by count or by time
// span, and RAW recording. A concrete camera's bringUp builds the device link,
// register controller, sensor, pipeline and tools. Which thread may call what,
// the lock each call takes and where application code runs: the threading
// contract in i_camera.h.
class QUORVIX_EXPORT EventCamera : public ICamera {
public:
    explicit EventCamera(CameraDescription description);
    ~EventCamera() override;

    uint32_t registerEventBatchCallback(EventBatchCallback callback) override;
    bool unregisterEventBatchCallback(uint32_t id) override;
    uint32_t registerTriggerInCallback(TriggerInCallback callback) override;
    bool unregisterTriggerInCallback(uint32_t id) override;
    bool getNextBatch(std::vector<Event2D>& out) override;
    void setBatchEventsNum(uint64_t count) override;
    void setBatchEventsTime(uint64_t microseconds) override;
    bool start() override;
    bool stop() override;
    bool close() override;
    bool startRecording(const std::string& path) override;
    bool stopRecording() override;
    void setStatisticsCallback(StatisticsCallback callback) override;
    bool firmwareUpgrade(const std::string& path) override;
    // Takes the lifecycle lock and runs the concrete camera's bringUp.
    bool init() final;
    bool onOwnThread() const override;
    bool holdsDevice() const override;

    // The raw format the decoder is built from.
    virtual RawEventStreamFormat getRawEventStreamFormat() = 0;

protected:
    // The device link as it stands, from any thread: the caller's share keeps it alive through a close.
    std::shared_ptr<Interface> link() const;
    // Replaces the device link (lifecycle lock held).
    void setLink(std::shared_ptr<Interface> link);

    // The end of the camera, run first by the most derived destructor while the
    // whole object exists: it closes the camera and delivers the last report,
    // whose callback may still call the camera (it answers as a closed camera
    // and refuses init). Runs once; later calls do nothing.
    void endOfLife(bool with_last_report = true);

    // The concrete camera's init, with the lifecycle lock held.
    virtual bool bringUp() = 0;
    // Puts next in the place of the pipeline, once no registration uses it,
    // and gives back the one it replaces (stopped), for the caller to destroy
    // outside the registrations' lock. Lifecycle lock held.
    std::unique_ptr<DataPipeline> replacePipeline(std::unique_ptr<DataPipeline> next);

    // The camera's event handler: cuts each decoded block into batches. Pipeline thread only.
    void eventStreamArrived(Event2D* first, Event2D* last);
    // Queues a copy of a raw buffer for the recording. Pipeline thread only.
    void enqueueRawDataForRecording(const std::vector<uint8_t>& data);

    BatchConditionType batch_condition_ = NO_CONDITION;
    std::mutex batch_condition_mutex_;
    uint64_t batch_events_num_ = 131072;
    uint64_t batch_events_time_ = 10000;  // microseconds

    std::shared_ptr<RegisterController> register_controller_;
    // Replaced only through setLink, under the lifecycle lock.
    SharedValue<Interface> interface_;
    std::unique_ptr<Sensor> sensor_;
    // Replaced only through replacePipeline: read under the lifecycle lock or pipeline_users_mutex_.
    std::unique_ptr<DataPipeline> pipeline_;
    bool inited_ = false;  // under lifecycle_mutex_
    std::atomic<CameraStatus> status_{STOPPED};
    // Orders init, start, stop, close, the recording calls, the firmware upgrade and the destructor.
    std::mutex lifecycle_mutex_;

    EventBatchSlot count_batch_;  // N_EVENTS
    EventBatchSlot time_batch_;   // N_US

    EvFileInfo file_info_;
    const std::unique_ptr<RecordingWriter> recorder_;

    std::thread statistics_thread_;

private:
    // Counters, callback and wake-up of the statistics thread, shared with it so
    // that a camera destroyed inside its own statistics callback leaves the
    // thread something to return to.
    struct StatisticsState;
    enum class OwnThread { kNone, kPipeline, kStatistics };
    // The counts stop took for the last report, which runs once the lifecycle lock is released.
    struct LastReport {
        bool due = false;
        uint64_t bytes = 0;
        uint64_t events = 0;
    };

    // The application's callback, held back while a stream end is asked (ending_).
    template <typename Callback>
    Callback gated(Callback callback) const;
    // call(pipeline) for the (un)registrations, with the lifecycle lock unless
    // on the camera's own threads; `none` without a pipeline.
    template <typename Answer, typename Call>
    Answer onPipeline(Answer none, Call&& call);

    // Which of the camera's own threads calls, if any.
    OwnThread ownThread() const;
    // True (with an error line) when called on one of the camera's own threads.
    bool refusedOnOwnThread(const char* operation) const;
    // A lifecycle call that may end the stream: locked runs under the lifecycle
    // lock, and the last report it leaves runs once that lock is released.
    bool endingStream(const char* operation, const std::function<bool(LastReport&)>& locked);
    bool stopLocked(OwnThread own, LastReport& last);
    bool closeLocked(OwnThread own, LastReport& last);
    bool upgradeLocked(const std::string& path, LastReport& last);
    // The pipeline thread learnt that its source ended (device gone, transfer failed).
    void onStreamEnded();
    // Ends both batching periods: waiters wake, one warning line per mode that dropped batches.
    void endBatchPeriods();
    static void statisticLoop(std::shared_ptr<StatisticsState> state);
    void cutByCount(Event2D* first, Event2D* last, uint64_t count);
    void cutByTime(Event2D* first, Event2D* last, uint64_t span);
    // The statistics thread's report: skipped while another report runs (the
    // counts wait for the next one). Reports {0, 0} too.
    static void reportStatistics(StatisticsState& state);
    // The last report of a stop, on the thread that stopped, with no camera lock held.
    void deliverLastReport(const LastReport& last);
    // Calls the callback with the state's mutex released; the caller marked the report as running.
    static void callStatistics(StatisticsState& state, std::unique_lock<std::mutex>& lock,
                               const EvCameraStatisticInfo& info);
    // Ends the statistics thread; on that thread itself it is left to return on its own.
    void endStatisticsThread(OwnThread own);
    static std::shared_ptr<StatisticsState> newStatisticsState();
    bool onStatisticsThread() const;
    // Counts from 0 into the decoder's counters, before the first buffer is decoded.
    void attachStatisticsCounters(Decoder& decoder);
    void resetStatisticsCounters();
    void startStatisticsThread();
    // The counts left for the last report, when a callback is set to receive them.
    void takeLastReport(LastReport& last);
    // Undoes a start that failed half-way, before its exception goes on.
    void undoStart(bool sensor_started);
    void stopPipeline();

    // The batching settings as the pipeline thread last read them: it takes
    // batch_condition_mutex_ again only when a setter has changed them since.
    std::atomic<uint64_t> batch_settings_version_{0};  // bumped under batch_condition_mutex_
    uint64_t seen_settings_version_ = ~uint64_t{0};
    BatchConditionType seen_condition_ = NO_CONDITION;
    uint64_t seen_events_num_ = 0;
    uint64_t seen_events_time_ = 0;

    // The camera's own handlers on the current pipeline, so a failed start can take them back.
    uint32_t event_handler_id_ = kNoCallbackId;
    uint32_t raw_handler_id_ = kNoCallbackId;
    // Stops, closes and upgrades asked and not yet through the lifecycle lock (the destructor keeps one).
    std::atomic<int> ending_{0};
    // Registrations reach the pipeline through this lock, not the lifecycle
    // lock that a stop holds while it waits for a callback call: a callback of
    // another camera, registering here while both cameras stop, must not wait
    // for this camera's stop.
    std::mutex pipeline_users_mutex_;
    std::condition_variable pipeline_unused_;
    int pipeline_users_ = 0;  // registrations in a call of pipeline_, under pipeline_users_mutex_
    std::atomic<bool> ended_{false};  // endOfLife has run
    // The pipeline whose thread counts as the camera's own; set while it may run.
    std::atomic<const DataPipeline*> own_pipeline_{nullptr};
    const std::shared_ptr<StatisticsState> statistics_;
};

}  // namespace quorvix
