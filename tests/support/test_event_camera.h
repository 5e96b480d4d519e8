#pragma once

// A streaming camera over an in-process source, for tests and benchmarks that
// need the camera's own logic without a USB device or the sensor bring-up.
//
//   auto camera = std::make_shared<TestEventCamera>();
//   camera->init();                      // pipeline, memory source, EVT 3.0 decoder, fake sensor
//   camera->source()->setFeed(...);      // or push() once started
//   camera->start();
//   camera->feedBlock(first, last);      // the event handler, called directly

#include <quorvix/driver/camera/base/event_camera.h>

#include "support/memory_data_transfer.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace quorvix::test {

// Counts what the camera asks of its sensor; answers 0.
class FakeSensor : public Sensor {
public:
    int init(std::shared_ptr<Interface> /*interface*/) override { return 0; }
    int startStreaming() override { return ++starts, 0; }
    int stopStreaming() override { return ++stops, 0; }
    int getRawEventSizeBytes() const override { return 2; }

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
};

class TestEventCamera : public EventCamera {
public:
    explicit TestEventCamera(CameraDescription description = defaultDescription());
    ~TestEventCamera() override;

    bool isConnected() const override { return pipeline_ != nullptr; }
    uint16_t getWidth() override { return 1280; }
    uint16_t getHeight() override { return 720; }
    RawEventStreamFormat getRawEventStreamFormat() override;

    // Valid until the next init or close; null when make_source_ gave the source.
    MemoryDataTransfer* source() const { return source_; }
    DataPipeline* pipeline() const { return pipeline_.get(); }
    FakeSensor* sensor() const { return static_cast<FakeSensor*>(sensor_.get()); }

    // The camera's event handler, as the pipeline thread would call it.
    void feedBlock(Event2D* first, Event2D* last) { eventStreamArrived(first, last); }
    // The raw-buffer handler's queueing for the recording, as the pipeline thread calls it (before the
    // buffer is decoded); without a stream the test thread stands in for it.
    void queueForRecording(const std::vector<uint8_t>& data) { enqueueRawDataForRecording(data); }
    // Stands in for the tools a concrete camera's init builds; close empties them.
    void addTool(ToolType type, std::shared_ptr<CameraTool> tool) { setTool(type, std::move(tool)); }
    EventBatchSlot& countBatches() { return count_batch_; }
    EventBatchSlot& timeBatches() { return time_batch_; }
    size_t recordQueuePeak();
    // The recording's written copies kept for reuse.
    size_t recordSpares();
    bool statisticsThreadRunning() const { return statistics_thread_.joinable(); }

    static CameraDescription defaultDescription();

    // Run by init once the source exists (a feed to set, a fault to arm).
    std::function<void(MemoryDataTransfer&)> on_init_;
    // Another source for init to use instead of the memory source (a USB one for benchmarks).
    std::function<std::unique_ptr<DataTransfer>()> make_source_;
    size_t buffer_size_ = 1u << 20;

protected:
    // Builds a new pipeline, source, decoder and sensor each time, as a real camera does.
    bool bringUp() override;

private:
    MemoryDataTransfer* source_ = nullptr;
};

}  // namespace quorvix::test
