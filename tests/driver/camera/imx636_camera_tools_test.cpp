// The IMX636 camera's seven sensor tools over the simulated camera: which exist,
// how they are found, and which objects survive a new init. One brought-up
// camera is shared by the suite; every test leaves it initialised.
#include <quorvix/driver/camera/base/ev_camera_service.h>
#include <quorvix/driver/camera/base/imx636_camera.h>
#include <quorvix/hal/tools/anti_flicker/imx636_anti_flicker.h>
#include <quorvix/hal/tools/biases/imx636_biases.h>
#include <quorvix/hal/tools/event_rate_control/imx636_event_rate_control.h>
#include <quorvix/hal/tools/event_trail_filter/imx636_event_trail_filter.h>
#include <quorvix/hal/tools/roi/imx636_roi.h>
#include <quorvix/hal/tools/trigger/imx636_sync.h>
#include <quorvix/hal/tools/trigger/imx636_trigger_in.h>

#include "driver/camera/imx636_camera_suite.h"
#include "sim/usb_sim.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvix {
namespace {

using test::contains;
using test::Imx636ToolRow;
using test::kImx636Tools;
using test::LogCapture;

constexpr uint32_t kColumnMasks = 0x2000;
constexpr uint32_t kRowMasks = 0x4000;

// The register traffic of building the tools, at the end of an init's log: the
// bias baselines, the trigger input's one read and the 63 line masks; the other
// four tools touch nothing while they are built.
std::vector<std::pair<bool, uint32_t>> toolConstructionTraffic() {
    std::vector<std::pair<bool, uint32_t>> traffic;
    for (uint32_t address : {0x1004u, 0x100Cu, 0x1010u, 0x1014u, 0x1018u, 0x1020u, 0x7004u}) {
        traffic.emplace_back(false, address);
    }
    for (uint32_t i = 0; i < 63; ++i) {
        const uint32_t address = i < 40 ? kColumnMasks + 4 * i : kRowMasks + 4 * (i - 40);
        traffic.emplace_back(false, address);
        traffic.emplace_back(true, address);
    }
    return traffic;
}

std::vector<std::pair<bool, uint32_t>> tailOf(const std::vector<sim::RegisterAccess>& log, size_t count) {
    std::vector<std::pair<bool, uint32_t>> tail;
    for (size_t i = log.size() < count ? 0 : log.size() - count; i < log.size(); ++i) {
        tail.emplace_back(log[i].kind == sim::AccessKind::Write, log[i].address);
    }
    return tail;
}

class Imx636CameraTools : public test::Imx636CameraSuite<Imx636CameraTools> {
public:
    static constexpr const char* kSerial = "EVK4-0007";
    static std::shared_ptr<sim::Device> addDevices() {
        return sim::addDevice(sim::cameraSpec(sim::Model::Evk4, kSerial));
    }

protected:
    static std::map<ToolType, std::shared_ptr<CameraTool>> toolsByType() {
        std::map<ToolType, std::shared_ptr<CameraTool>> tools;
        for (const Imx636ToolRow& row : kImx636Tools) tools[row.type] = camera_->getTool(row.type);
        return tools;
    }
};

TEST_F(Imx636CameraTools, SevenToolsFoundByTypeAndByExactName) {
    const std::vector<ToolInfo> infos = camera_->getToolsInfo();
    ASSERT_EQ(infos.size(), std::size(kImx636Tools));
    for (size_t i = 0; i < infos.size(); ++i) {
        SCOPED_TRACE(kImx636Tools[i].name);
        EXPECT_EQ(infos[i].tool_type, kImx636Tools[i].type);
        EXPECT_EQ(infos[i].tool_name, kImx636Tools[i].name);
        const std::shared_ptr<CameraTool> by_type = camera_->getTool(kImx636Tools[i].type);
        ASSERT_TRUE(by_type);
        EXPECT_EQ(camera_->getTool(std::string(kImx636Tools[i].name)).get(), by_type.get());
        EXPECT_EQ(by_type->getToolInfo().tool_type, kImx636Tools[i].type);
    }
    // Each type holds its own class.
    EXPECT_TRUE(std::dynamic_pointer_cast<Imx636Biases>(camera_->getTool(ToolType::TOOL_BIAS)));
    EXPECT_TRUE(std::dynamic_pointer_cast<Imx636TriggerIn>(camera_->getTool(ToolType::TOOL_TRIGGER_IN)));
    EXPECT_TRUE(std::dynamic_pointer_cast<Imx636Sync>(camera_->getTool(ToolType::TOOL_SYNC)));
    EXPECT_TRUE(std::dynamic_pointer_cast<Imx636AntiFlicker>(camera_->getTool(ToolType::TOOL_ANTI_FLICKER)));
    EXPECT_TRUE(
        std::dynamic_pointer_cast<Imx636EventTrailFilter>(camera_->getTool(ToolType::TOOL_EVENT_TRAIL_FILTER)));
    EXPECT_TRUE(
        std::dynamic_pointer_cast<Imx636EventRateControl>(camera_->getTool(ToolType::TOOL_EVENT_RATE_CONTROL)));
    EXPECT_TRUE(std::dynamic_pointer_cast<Imx636ROI>(camera_->getTool(ToolType::TOOL_ROI)));

    LogCapture log;
    for (const char* name : {"sync", "SYNC", "Sync ", "roi", "Bias", "", "AntiFlicker."}) {
        EXPECT_FALSE(camera_->getTool(std::string(name))) << name;
    }
    EXPECT_EQ(log.stop(), "") << "a name that is not found is not an error";
}

TEST_F(Imx636CameraTools, BuildingTheToolsIsTheLastTrafficOfInit) {
    const auto expected = toolConstructionTraffic();
    EXPECT_EQ(tailOf(init_log_, expected.size()), expected);
    // The line masks were cleared for the whole array.
    for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(device_->peek(kColumnMasks + 4 * i), 0u) << i;
    for (uint32_t i = 0; i < 22; ++i) EXPECT_EQ(device_->peek(kRowMasks + 4 * i), 0u) << i;
    EXPECT_EQ(device_->peek(kRowMasks + 4 * 22), 0x00FF0000u);
}

TEST_F(Imx636CameraTools, StopThenInitKeepsTheToolObjectsAndTheyStillWork) {
    const auto before = toolsByType();
    ASSERT_TRUE(before.at(ToolType::TOOL_ROI)->setParam("width", 640));
    ASSERT_TRUE(before.at(ToolType::TOOL_EVENT_TRAIL_FILTER)->setParam("type", "STC_CUT_TRAIL"));

    ASSERT_TRUE(camera_->start());
    ASSERT_TRUE(camera_->stop());
    device_->clearAccessLog();
    ASSERT_TRUE(camera_->init());
    // The constructors all ran again, and their tools were dropped.
    const auto expected = toolConstructionTraffic();
    EXPECT_EQ(tailOf(device_->accessLog(), expected.size()), expected);
    const auto after = toolsByType();
    for (const Imx636ToolRow& row : kImx636Tools) {
        EXPECT_EQ(after.at(row.type).get(), before.at(row.type).get()) << row.name;
        EXPECT_EQ(after.at(row.type).use_count(), 3) << row.name << ": the camera, before and after";
    }
    // The kept tools keep their settings and still reach the sensor over the link.
    int width = 0;
    std::string kind;
    EXPECT_TRUE(after.at(ToolType::TOOL_ROI)->getParam("width", width));
    EXPECT_TRUE(after.at(ToolType::TOOL_EVENT_TRAIL_FILTER)->getParam("type", kind));
    EXPECT_EQ(width, 640);
    EXPECT_EQ(kind, "STC_CUT_TRAIL");
    device_->clearAccessLog();
    EXPECT_TRUE(after.at(ToolType::TOOL_ROI)->setParam("x", 320));
    EXPECT_EQ(device_->peek(0x0038) & 0x7FF, 320u);
    EXPECT_TRUE(after.at(ToolType::TOOL_ROI)->setParam("x", 0));
    EXPECT_TRUE(after.at(ToolType::TOOL_ROI)->setParam("width", 1280));
    EXPECT_TRUE(after.at(ToolType::TOOL_EVENT_TRAIL_FILTER)->setParam("type", "TRAIL"));
}

TEST_F(Imx636CameraTools, CloseThenInitBuildsNewTools) {
    auto before = toolsByType();
    ASSERT_TRUE(camera_->close());
    EXPECT_TRUE(camera_->getToolsInfo().empty());
    {
        // Tools held past close stay usable objects on the closed link, and a
        // window the sensor cannot confirm does not hold the caller.
        LogCapture log;
        bool enabled = true;
        EXPECT_TRUE(before.at(ToolType::TOOL_ANTI_FLICKER)->getParam("enable", enabled));
        EXPECT_FALSE(enabled);
        EXPECT_TRUE(before.at(ToolType::TOOL_ROI)->setParam("width", 320));
        int rate = -1;
        EXPECT_FALSE(before.at(ToolType::TOOL_EVENT_RATE_CONTROL)->getParam("max_event_rate", rate));
        EXPECT_EQ(rate, -1);
        EXPECT_TRUE(contains(log.stop(), "ROI window not confirmed by the sensor"));
    }

    ASSERT_TRUE(camera_->init());
    const auto after = toolsByType();
    for (const Imx636ToolRow& row : kImx636Tools) {
        ASSERT_TRUE(after.at(row.type)) << row.name;
        EXPECT_NE(after.at(row.type).get(), before.at(row.type).get()) << row.name;
    }
    int width = 0;
    EXPECT_TRUE(after.at(ToolType::TOOL_ROI)->getParam("width", width));
    EXPECT_EQ(width, 1280);
    // The last holders of the old tools let go without touching any device.
    device_->clearAccessLog();
    before.clear();
    EXPECT_TRUE(device_->accessLog().empty());
}

}  // namespace
}  // namespace quorvix
