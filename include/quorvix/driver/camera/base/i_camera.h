#pragma once

#include <quorvix/base/define/camera_types.h>
#include <quorvix/base/define/event_types.h>
#include <quorvix/base/define/export.h>
#include <quorvix/hal/tools/camera_tool.h>
#include <quorvix/hal/tools/tool_info.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvix {

// The camera an application holds: its description, its sensor tools and the
// streaming, batching, recording and statistics operations. Always held by
// shared ownership. Any application thread may call the operations: the
// lifecycle ones (init, start, stop, close, the recording calls, the firmware
// upgrade) take turns on one lock per camera. The order of the virtual
// operations is part of the interface (the Python module calls through it).
//
// The camera's own threads run the event, trigger and statistics callbacks.
// From them init, start, stop, close, getNextBatch, setStatisticsCallback,
// startRecording, stopRecording and firmwareUpgrade are refused with an error
// line and their failure answer (false; setStatisticsCallback does nothing),
// since stop and close join those threads. Dropping the last reference inside
// a callback is allowed: the camera is torn down without waiting for itself.
class QUORVIX_EXPORT ICamera {
public:
    using EventBatchCallback = std::function<void(Event2D* first, Event2D* last)>;
    using TriggerInCallback = std::function<void(const EventTriggerIn&)>;
    using StatisticsCallback = std::function<void(const EvCameraStatisticInfo&)>;

    explicit ICamera(CameraDescription description);
    virtual ~ICamera();

    ICamera(const ICamera&) = delete;
    ICamera& operator=(const ICamera&) = delete;

    // False once the device is gone or the camera closed; does not block.
    virtual bool isConnected() const = 0;
    // Receives every decoded block of 1 to 320 events on the pipeline thread, as
    // the decoder delivers them (not the batches of getNextBatch). A slow
    // callback holds up the stream. The id counts from 0 per init; 0xFFFFFFFF
    // before init and after close. Registrations end with close and with an init
    // after stop, which builds a new pipeline: register again after it.
    virtual uint32_t registerEventBatchCallback(EventBatchCallback callback) = 0;
    // Once it returns, the callback is not called again (it waits for a call in progress).
    virtual bool unregisterEventBatchCallback(uint32_t id) = 0;
    // Trigger-input edges, on the pipeline thread; ids and lifetime as for events.
    virtual uint32_t registerTriggerInCallback(TriggerInCallback callback) = 0;
    virtual bool unregisterTriggerInCallback(uint32_t id) = 0;
    // The oldest completed batch of the mode set last, oldest first from a
    // bounded queue. Blocks only while the camera streams and nothing is queued,
    // until the next batch (about the span, or the time the count takes to
    // arrive). Answers false at once with batching off. After stop and before
    // start it answers true at once: the batches still queued, then empty ones.
    // Once the stream ended on its own (an unplug, or a transfer error with the
    // device still there) it answers the batches still queued, then false: no
    // batch can come until init and start again, and a loop on it ends. After
    // close: true and empty. A waiting call never holds the lifecycle lock;
    // stop and close wake it.
    virtual bool getNextBatch(std::vector<Event2D>& out) = 0;
    // Batches of exactly `count` events (0 counts as 1); does not block.
    virtual void setBatchEventsNum(uint64_t count) = 0;
    // Batches of the events in [cut - span, cut) (0 counts as 1 us); a run of
    // empty spans gives one empty batch. Does not block.
    virtual void setBatchEventsTime(uint64_t microseconds) = 0;
    // Needs init (throws "Camera is not inited" otherwise, also after stop);
    // starts the sensor, the pipeline and the statistics thread. About 20 ms:
    // the sensor's register writes, then at most 20 ms of discarding what the
    // data endpoint held from before; a loaded host adds its delays.
    virtual bool start() = 0;
    // Stops streaming and wakes every getNextBatch waiter; waits for a callback
    // in progress and for the transfers to end (milliseconds). The statistics
    // callback then gets the last counts. A new start needs init first.
    virtual bool stop() = 0;
    // Stops, ends recording and releases the device; empties every batch.
    virtual bool close() = 0;
    // Writes the raw stream to a RAW file until stopRecording (needs init).
    virtual bool startRecording(const std::string& path) = 0;
    // Has no effect on any camera.
    virtual void setFileCacheTime(uint16_t time, const std::string& text);
    // Waits until everything queued is written (as long as the disk takes).
    virtual bool stopRecording() = 0;
    virtual uint16_t getWidth() = 0;
    virtual uint16_t getHeight() = 0;
    // Bytes and events about once a second on the statistics thread, and once
    // more on the thread that stops. Waits for a report in progress. The base ignores the callback.
    virtual void setStatisticsCallback(StatisticsCallback callback);
    // Stops, flashes the controller (seconds) and closes the camera. The base answers false.
    virtual bool firmwareUpgrade(const std::string& path);
    // Brings the camera up: about 2.5 s of sensor start-up on a real device.
    // After stop it builds a new pipeline, which drops the registered callbacks
    // and counts their ids from 0 again; the tools are kept.
    virtual bool init() = 0;

    const CameraDescription& getDescription() const { return description_; }
    // Empty, with the error "Tool not found", for a type the camera lacks.
    std::shared_ptr<CameraTool> getTool(ToolType type) const;
    // The first tool in type order whose tool_name equals the name exactly; empty, silently, otherwise.
    std::shared_ptr<CameraTool> getTool(const std::string& tool_name) const;
    // Throws std::runtime_error("Tool not found") for a type the camera lacks.
    ToolInfo getToolInfo(ToolType type) const;
    std::vector<ToolInfo> getToolsInfo() const;

    // Every tool parameter to and from a JSON file. Tool look-ups and these
    // must not run while another thread is in init or close.
    bool exportCameraConfig(const std::string& path);
    bool importCameraConfig(const std::string& path);

protected:
    CameraDescription description_;
    // Filled by init, emptied by close; never holds an empty pointer.
    std::map<ToolType, std::shared_ptr<CameraTool>> tools_;
};

}  // namespace quorvix
