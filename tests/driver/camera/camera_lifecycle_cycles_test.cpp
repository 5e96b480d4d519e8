// Many rounds of open, start, stop and close through the camera service leave
// nothing behind: no libusb object, claim or transfer, and no thread.
#include <quorvix/base/logging/logger.h>
#include <quorvix/driver/camera/base/ev_camera_service.h>

#include "driver/camera/camera_test_util.h"
#include "driver/camera/sim_camera_support.h"
#include "sim/sim_data_endpoint.h"
#include "sim/usb_sim.h"
#include "support/sim_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

// Each round waits for a real bring-up (about 2.5 s), so the sanitizer trees
// run only a few.
#ifndef QUORVIX_CAMERA_CYCLES
#define QUORVIX_CAMERA_CYCLES 3
#endif

namespace quorvix {
namespace {

class CameraLifecycleCycles : public test::SimTest {};

TEST_F(CameraLifecycleCycles, OpenStartStopCloseLeavesNothingBehind) {
    auto device = sim::addDevice(sim::cameraSpec(sim::Model::ZarvoVisionS1, "CYCLE00001"));
    test::Evt3StreamBuilder stream;
    for (uint16_t i = 0; i < 500; ++i) stream.time(100 + i).single(i, i % 720, i % 2);
    const std::vector<uint8_t> raw = stream.bytes();

    EvCameraService service;
    Logger::Instance().info(__FILE__, __LINE__, "camera cycles: %d", QUORVIX_CAMERA_CYCLES);
    // A sanitizer's runtime starts a thread of its own with the first thread the process makes.
    // A joined thread is still counted until the kernel has released it, which a loaded machine
    // can delay: the count is read once the first one is gone, and compared the same way.
    int while_alive = 0;
    std::thread([&] { while_alive = test::threadCount(); }).join();
    test::eventually([&] { return test::threadCount() < while_alive; });
    const int threads = test::threadCount();
    std::shared_ptr<ICamera> previous;
    for (int cycle = 0; cycle < QUORVIX_CAMERA_CYCLES; ++cycle) {
        SCOPED_TRACE(cycle);
        std::shared_ptr<ICamera> camera = service.open("CYCLE00001");
        ASSERT_TRUE(camera);
        EXPECT_NE(camera, previous) << "a closed camera is replaced by a new object";
        test::Received received;
        received.attach(*camera);
        ASSERT_TRUE(camera->start());
        sim::DataEndpoint(device->id()).push(raw, true);
        ASSERT_TRUE(received.waitForEvents(500));
        ASSERT_TRUE(camera->stop());
        ASSERT_TRUE(camera->close());

        const sim::Counters c = sim::counters();
        ASSERT_EQ(c.contexts, 0);
        ASSERT_EQ(c.handles, 0);
        ASSERT_EQ(c.claims, 0);
        ASSERT_EQ(c.devices, 0);
        ASSERT_EQ(c.transfers_in_flight, 0);
        ASSERT_EQ(c.transfers_allocated, c.transfers_freed);
        ASSERT_TRUE(test::eventually([&] { return test::threadCount() == threads; }))
            << test::threadCount() << " threads, " << threads << " before";
        previous = camera;
    }
    ASSERT_EQ(sim::violations(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvix
