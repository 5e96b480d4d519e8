#pragma once

// One IMX636 camera brought up by the camera service for a whole suite (about
// 2.5 s), among the devices the suite puts on an empty bus. Suite gives the
// serial to open (kSerial) and addDevices(), which answers that camera's device.
// Every test leaves the camera initialised; at the end nothing is left alive.
#include <quorvix/driver/camera/base/ev_camera_service.h>
#include <quorvix/hal/tools/tool_info.h>

#include "sim/usb_sim.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quorvix::test {

struct Imx636ToolRow {
    ToolType type;
    const char* name;
};
// The camera's seven tools, in the order of their types, which is the order of every walk of its map.
constexpr Imx636ToolRow kImx636Tools[] = {
    {ToolType::TOOL_BIAS, "Biases"},
    {ToolType::TOOL_TRIGGER_IN, "TriggerIn"},
    {ToolType::TOOL_SYNC, "Sync"},
    {ToolType::TOOL_ANTI_FLICKER, "AntiFlicker"},
    {ToolType::TOOL_EVENT_TRAIL_FILTER, "EventTrailFilter"},
    {ToolType::TOOL_EVENT_RATE_CONTROL, "EventRateControl"},
    {ToolType::TOOL_ROI, "ROI"},
};

template <class Suite>
class Imx636CameraSuite : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(sim::reset());
        device_ = Suite::addDevices();
        ASSERT_TRUE(device_);
        device_->clearAccessLog();
        service_ = std::make_unique<EvCameraService>();
        camera_ = service_->open(Suite::kSerial);
        ASSERT_TRUE(camera_);
        init_log_ = device_->accessLog();
    }
    static void TearDownTestSuite() {
        if (camera_) {
            EXPECT_TRUE(camera_->close());
        }
        camera_.reset();
        service_.reset();
        device_.reset();
        EXPECT_EQ(sim::checkClean(), "");
    }
    void SetUp() override { ASSERT_TRUE(camera_) << "the camera did not open"; }

    static inline std::unique_ptr<EvCameraService> service_;
    static inline std::shared_ptr<ICamera> camera_;
    static inline std::shared_ptr<sim::Device> device_;
    static inline std::vector<sim::RegisterAccess> init_log_;  // what the open did on the device
};

}  // namespace quorvix::test
