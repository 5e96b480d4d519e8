// Readers of a camera beside its close and init, over the simulated camera:
// isConnected and the tool look-ups from other threads read nothing freed,
// and a tool held across a close stays a valid object that no longer reaches
// a device.
#include <quorvix/driver/camera/base/ev_camera_service.h>
#include <quorvix/hal/tools/tool_info.h>

#include "driver/camera/camera_test_util.h"
#include "sim/usb_sim.h"
#include "support/joined_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorvix {
namespace {

using namespace std::chrono_literals;

class CameraReadersTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim::reset());
        device_ = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "EVK4-READ1"));
        service_ = std::make_unique<EvCameraService>();
        camera_ = service_->open("EVK4-READ1");
        ASSERT_TRUE(camera_);
    }
    void TearDown() override {
        if (camera_) camera_->close();
        camera_.reset();
        service_.reset();
        device_.reset();
        EXPECT_EQ(sim::checkClean(), "");
    }

    std::shared_ptr<sim::Device> device_;
    std::unique_ptr<EvCameraService> service_;
    std::shared_ptr<ICamera> camera_;
};

#ifndef QUORVIX_READER_ROUNDS
#define QUORVIX_READER_ROUNDS 3
#endif

// Each round streams, closes and brings the camera up again while three
// threads read; the sanitizer trees tell a read of freed or changing memory.
TEST_F(CameraReadersTest, LookUpsAndIsConnectedBesideCloseAndInit) {
    std::atomic<bool> running{true};
    std::atomic<uint64_t> reads{0};
    std::atomic<uint64_t> connected_seen{0};
    std::deque<test::JoinedThread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back(
            [&, r] {
                while (running.load()) {
                    switch (r) {
                        case 0:
                            if (camera_->isConnected()) ++connected_seen;
                            break;
                        case 1:
                            for (const ToolInfo& info : camera_->getToolsInfo()) {
                                if (info.tool_name.empty()) ADD_FAILURE() << "a tool without a name";
                            }
                            break;
                        default:
                            if (const auto tool = camera_->getTool("Biases")) tool->getToolInfo();
                            if (const auto tool = camera_->getTool("ROI")) tool->getToolInfo();
                            break;
                    }
                    ++reads;
                }
            },
            [&] { running = false; });
    }
    for (int round = 0; round < QUORVIX_READER_ROUNDS; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(camera_->start());
        const uint64_t before = reads.load();
        // Hang guard only: the readers run all the time.
        ASSERT_TRUE(test::eventually([&] { return reads.load() > before + 30; }, 30000ms));
        EXPECT_TRUE(camera_->close());
        EXPECT_FALSE(camera_->isConnected());
        ASSERT_TRUE(camera_->init());
    }
    running = false;
    for (auto& reader : readers) reader.join();
    EXPECT_GT(connected_seen.load(), 0u);
    EXPECT_TRUE(camera_->isConnected());
}

// What a tool obtained before close answers after it: its description and the
// last values it knew; its writes reach no device, neither the closed link nor
// the one a later init opens.
TEST_F(CameraReadersTest, ToolHeldAcrossCloseReachesNoDevice) {
    const std::shared_ptr<CameraTool> roi = camera_->getTool(ToolType::TOOL_ROI);
    ASSERT_TRUE(roi);
    ASSERT_TRUE(roi->setParam("width", 640));
    EXPECT_TRUE(camera_->close());
    EXPECT_FALSE(camera_->getTool(ToolType::TOOL_ROI));
    EXPECT_EQ(roi->getToolInfo().tool_name, "ROI");
    int width = 0;
    EXPECT_TRUE(roi->getParam("width", width));
    EXPECT_EQ(width, 640);
    device_->clearAccessLog();
    roi->setParam("width", 320);
    EXPECT_TRUE(device_->accessLog().empty());
    ASSERT_TRUE(camera_->init());
    EXPECT_NE(camera_->getTool(ToolType::TOOL_ROI).get(), roi.get());
    device_->clearAccessLog();
    roi->setParam("width", 480);
    EXPECT_TRUE(device_->accessLog().empty()) << "an old tool reached the new link";
}

}  // namespace
}  // namespace quorvix
