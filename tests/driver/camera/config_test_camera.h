/*
 * A camera with no device behind it, holding only the tool map that tests fill through addTool,
 * which hands each tool to the base's setTool under its key. Its stream, recording and callback
 * methods answer false, do nothing or return 0xFFFFFFFFu, and its size is fixed at 1280 by 720.
 */
#pragma once

#include <quorvix/driver/camera/base/i_camera.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvix::test {

// A camera that is only a tool map: no device, no stream. Configuration-file
// tests fill it with fake tools.
class ConfigTestCamera : public ICamera {
public:
    ConfigTestCamera() : ICamera(CameraDescription{}) {}

    void addTool(ToolType key, std::shared_ptr<CameraTool> tool) { setTool(key, std::move(tool)); }

    bool isConnected() const override { return false; }
    uint32_t registerEventBatchCallback(EventBatchCallback) override { return 0xFFFFFFFFu; }
    bool unregisterEventBatchCallback(uint32_t) override { return false; }
    uint32_t registerTriggerInCallback(TriggerInCallback) override { return 0xFFFFFFFFu; }
    bool unregisterTriggerInCallback(uint32_t) override { return false; }
    bool getNextBatch(std::vector<Event2D>&) override { return false; }
    void setBatchEventsNum(uint64_t) override {}
    void setBatchEventsTime(uint64_t) override {}
    bool start() override { return false; }
    bool stop() override { return false; }
    // Besides addTool, the only method with an effect: it drops every tool through clearTools and
    // reports success.
    bool close() override {
        clearTools();
        return true;
    }
    bool startRecording(const std::string&) override { return false; }
    bool stopRecording() override { return false; }
    uint16_t getWidth() override { return 1280; }
    uint16_t getHeight() override { return 720; }
    bool init() override { return false; }
};

}  // namespace quorvix::test
