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
// shared ownership. Nothing here locks: the lifecycle operations and the tool
// look-ups are called from one application thread at a time. The order of the
// virtual operations is part of the interface (the Python module calls through it).
class QUORVIX_EXPORT ICamera {
public:
    using EventBatchCallback = std::function<void(Event2D* first, Event2D* last)>;
    using TriggerInCallback = std::function<void(const EventTriggerIn&)>;
    using StatisticsCallback = std::function<void(const EvCameraStatisticInfo&)>;

    explicit ICamera(CameraDescription description);
    virtual ~ICamera();

    ICamera(const ICamera&) = delete;
    ICamera& operator=(const ICamera&) = delete;

    virtual bool isConnected() const = 0;
    virtual uint32_t registerEventBatchCallback(EventBatchCallback callback) = 0;
    virtual bool unregisterEventBatchCallback(uint32_t id) = 0;
    virtual uint32_t registerTriggerInCallback(TriggerInCallback callback) = 0;
    virtual bool unregisterTriggerInCallback(uint32_t id) = 0;
    virtual bool getNextBatch(std::vector<Event2D>& out) = 0;
    virtual void setBatchEventsNum(uint64_t count) = 0;
    virtual void setBatchEventsTime(uint64_t microseconds) = 0;
    virtual bool start() = 0;
    virtual bool stop() = 0;
    virtual bool close() = 0;
    virtual bool startRecording(const std::string& path) = 0;
    // Has no effect on any camera.
    virtual void setFileCacheTime(uint16_t time, const std::string& text);
    virtual bool stopRecording() = 0;
    virtual uint16_t getWidth() = 0;
    virtual uint16_t getHeight() = 0;
    // The base ignores the callback.
    virtual void setStatisticsCallback(StatisticsCallback callback);
    // The base answers false.
    virtual bool firmwareUpgrade(const std::string& path);
    virtual bool init() = 0;

    const CameraDescription& getDescription() const { return description_; }
    // Empty, with the error "Tool not found", for a type the camera lacks.
    std::shared_ptr<CameraTool> getTool(ToolType type) const;
    // The first tool in type order whose tool_name equals the name exactly; empty, silently, otherwise.
    std::shared_ptr<CameraTool> getTool(const std::string& tool_name) const;
    // Throws std::runtime_error("Tool not found") for a type the camera lacks.
    ToolInfo getToolInfo(ToolType type) const;
    std::vector<ToolInfo> getToolsInfo() const;

    // Every tool parameter to and from a JSON file.
    bool exportCameraConfig(const std::string& path);
    bool importCameraConfig(const std::string& path);

protected:
    CameraDescription description_;
    // Filled by init, emptied by close; never holds an empty pointer.
    std::map<ToolType, std::shared_ptr<CameraTool>> tools_;
};

}  // namespace quorvix
