#pragma once

#include <quorvix/base/define/camera_types.h>
#include <quorvix/base/define/event_types.h>
#include <quorvix/base/define/export.h>
#include <quorvix/base/utility/shared_value.h>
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
// shared ownership. The order of the virtual operations is part of the
// interface (the Python module calls through it).
//
// The threading contract of every camera. Thread-safe: any thread, at any
// moment of the lifecycle, beside init and close too. Lifecycle: any
// application thread; the lifecycle calls of one camera take turns on its
// lifecycle lock. Refused: called from one of the camera's own threads (a
// callback of this camera), the call logs an error line and gives its failure
// answer (false; nothing done), since stop and close join those threads.
//
//   call                            on an application thread              from the camera's own callbacks
//   ------------------------------  ------------------------------------  ----------------------------------
//   init start stop close           lifecycle; stop and close wait for    refused
//   startRecording stopRecording    the callback call and the report in
//   firmwareUpgrade                 progress (milliseconds unless a
//                                   callback is slow)
//   getNextBatch                    thread-safe; waits outside any        refused
//                                   camera lock, stop and close wake it
//   setStatisticsCallback           thread-safe; waits for the report in  refused; inside the last report
//                                   progress only                         it replaces the callback at once
//   (un)register event / trigger    the registry's mutex, never held      the same; refused inside a
//                                   across a call, and no lifecycle       callback of the same registry
//                                   lock: beside a stop it does not wait
//                                   for it; unregister waits for a call
//                                   of that callback in progress
//   setBatchEventsNum / Time        thread-safe, never blocks             the same
//   getTool, getToolInfo,           thread-safe, never blocks: a share    the same
//   getToolsInfo, getWidth,         of the tool map of that moment
//   getHeight, getDescription
//   isConnected                     thread-safe; asks the device on the   the same
//                                   link of that moment: one control
//                                   transfer (GET_DESCRIPTOR, 1 s
//                                   time-out) under the link's shared
//                                   lock. It takes the wire time, up to
//                                   1 s for a device that does not
//                                   answer, and a close of the link
//                                   waits for it. The Python module
//                                   keeps the interpreter lock for it.
//   export/importCameraConfig       thread-safe, on the tools of the      the same (slow: register traffic)
//                                   moment it starts
//   destructor (last reference)     closes the camera, last report        allowed: torn down without
//                                   included, while the whole camera      waiting for itself
//                                   exists
//
// Where application code runs:
//   - event and trigger callbacks: on the pipeline thread, holding no lock:
//     a callback may register on another camera whose callbacks register on
//     this one. Unregistering waits for a call of that callback in progress,
//     unless that call itself waits, through unregisters, for the caller.
//     Once stop, close or firmwareUpgrade is asked (before it has the
//     lifecycle lock), no call begins.
//   - statistics reports: on the statistics thread about once a second, with
//     no lock held; the last report on the thread that ended the stream
//     (stop, close, firmwareUpgrade, the destructor) once the lifecycle lock
//     is released. From there it may call the camera like any application
//     code; from the destructor's it finds a closed camera that refuses init.
// Locks held across application code: no camera, camera service, buffer
// pool or pipeline registry lock ever is. The library's others: the file
// reader's callback mutex around its trigger callbacks (refused from them),
// and a device link's request lock around the progress callback of
// UsbInterface::fwUpgrade (that callback must not use the same link). The lifecycle lock is held while stop waits for a
// callback call in progress; that call cannot take it (its lifecycle calls
// are refused, and no registration, on this camera or another, takes a
// lifecycle lock), so the wait ends, also while two cameras stop whose
// callbacks register on each other.
// The camera service may be called from any callback. A camera that it finds
// unplugged from inside any camera's callback is not closed there: the
// process's CameraCloser closes it on a thread of its own once the callbacks
// let it (one thread per close), and an open of the same serial waits for
// its device to be let go of, which a close does before its last report (up
// to 5 s); an open never answers a camera whose close is pending. The service
// never closes a camera on a camera's thread, nor while an open brings one up.
class QUORVIX_EXPORT ICamera {
public:
    using EventBatchCallback = std::function<void(Event2D* first, Event2D* last)>;
    using TriggerInCallback = std::function<void(const EventTriggerIn&)>;
    using StatisticsCallback = std::function<void(const EvCameraStatisticInfo&)>;

    explicit ICamera(CameraDescription description);
    virtual ~ICamera();

    ICamera(const ICamera&) = delete;
    ICamera& operator=(const ICamera&) = delete;

    // False once the device is gone or the camera closed. Asks the device (a
    // control transfer, the table above): blocks for the wire time, up to 1 s.
    // Safe from any thread at any moment, also beside init and close.
    virtual bool isConnected() const = 0;
    // Receives every decoded block of 1 to 320 events on the pipeline thread, as
    // the decoder delivers them (not the batches of getNextBatch). A slow
    // callback holds up the stream: the buffers not yet decoded wait in an
    // unbounded queue, so a callback slower than the stream grows memory for
    // as long as it streams (hundreds of MB within a minute). A callback must
    // not throw: one that does loses that call only (one error line per
    // streaming period, its further throws counted at stop). The id counts
    // from 0 per init; kNoCallbackId before init and after close. Registrations
    // end with close and with an init after stop, which builds a new pipeline:
    // register again after it. One made while a stop or close runs does not
    // wait for it: it joins the pipeline of that moment, which calls it no
    // more (the next init replaces it), or answers kNoCallbackId once the
    // close has let go of that pipeline.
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
    // data endpoint held from before; a loaded host adds its delays. False,
    // with an error line naming the step, when the data transfers cannot start
    // or the sensor's start sequence does not reach the device: what it started
    // is undone and, as after stop, the next start needs init first.
    virtual bool start() = 0;
    // Stops streaming and wakes every getNextBatch waiter. From the moment it
    // is called no event or trigger callback call begins; it waits for the
    // call in progress, the transfers (milliseconds) and a statistics report in
    // progress. The statistics callback then gets the last counts on this
    // thread, once no camera lock is held: from there it may call the camera.
    // A stop that leaves bytes undecoded names them all in one line: at the
    // info level for the tail its transfers held, a warning when a backlog
    // behind a slow callback is among them.
    // A new start needs init first.
    virtual bool stop() = 0;
    // Stops, ends recording and releases the device; empties every batch.
    virtual bool close() = 0;
    // Writes the raw stream to a RAW file until stopRecording (needs init). One
    // begun mid-stream opens with a few words that restate the clock, the row
    // and the vector base there: it holds every event the callbacks get from its
    // first buffer on.
    virtual bool startRecording(const std::string& path) = 0;
    // Has no effect on any camera.
    virtual void setFileCacheTime(uint16_t time, const std::string& text);
    // Waits until everything queued is written (as long as the disk takes).
    virtual bool stopRecording() = 0;
    virtual uint16_t getWidth() = 0;
    virtual uint16_t getHeight() = 0;
    // Bytes and events about once a second on the statistics thread (a report
    // that comes late starts the period again), and once more on the thread that
    // stops. Waits for the report in progress only; from inside the last report
    // it replaces the callback at once. The base ignores the callback.
    virtual void setStatisticsCallback(StatisticsCallback callback);
    // Stops, flashes the controller (seconds) and closes the camera. The base answers false.
    virtual bool firmwareUpgrade(const std::string& path);
    // Brings the camera up: about 2.5 s of sensor start-up on a real device.
    // After stop it builds a new pipeline, which drops the registered callbacks
    // and counts their ids from 0 again; the tools are kept.
    virtual bool init() = 0;
    // True on one of the camera's own threads (inside its callbacks), where its
    // lifecycle calls are refused; a service hands a close asked there to the
    // process's CameraCloser. False for a camera without threads.
    virtual bool onOwnThread() const { return false; }
    // True while the camera has its device open, from init until close lets it go. False for a camera without one.
    virtual bool holdsDevice() const { return false; }

    const CameraDescription& getDescription() const { return description_; }
    // The tool look-ups are safe from any thread at any moment, also beside
    // init and close: they answer from the tools of that moment. A tool held
    // across a close stays a valid object, but the device behind it is gone:
    // its description and its parameter reads answer as before, with the last
    // values the tool knew; its writes reach no device (the tool logs the failed
    // accesses; what a write answers is the tool's). The init after a close
    // builds new tools, and an old one never reaches the new link.
    // Empty, with the error "Tool not found", for a type the camera lacks.
    std::shared_ptr<CameraTool> getTool(ToolType type) const;
    // The first tool in type order whose tool_name equals the name exactly; empty, silently, otherwise.
    std::shared_ptr<CameraTool> getTool(const std::string& tool_name) const;
    // Throws std::runtime_error("Tool not found") for a type the camera lacks.
    ToolInfo getToolInfo(ToolType type) const;
    std::vector<ToolInfo> getToolsInfo() const;

    // Every tool parameter to and from a JSON file, on the tools of the moment it starts.
    bool exportCameraConfig(const std::string& path);
    bool importCameraConfig(const std::string& path);

protected:
    using ToolMap = std::map<ToolType, std::shared_ptr<CameraTool>>;

    // Filled by init, emptied by close. A change publishes a new map, so a
    // reader's share is never changed or freed under it.
    void setTool(ToolType type, std::shared_ptr<CameraTool> tool);
    bool hasTool(ToolType type) const;
    void clearTools();

    CameraDescription description_;

private:
    std::shared_ptr<const ToolMap> tools() const { return tools_.get(); }

    // Never null and never holds an empty tool pointer.
    SharedValue<const ToolMap> tools_;
};

}  // namespace quorvix
