// A camera unplugged while it streams: one error line, a prompt stop and close,
// waiters woken, and the service forgetting it and finding the re-plugged
// device as a new camera.
#include <quorvix/driver/camera/base/camera_closer.h>
#include <quorvix/driver/camera/base/ev_camera_service.h>

#include "driver/camera/sim_camera_support.h"
#include "sim/sim_data_endpoint.h"
#include "sim/usb_sim.h"
#include "support/log_capture.h"
#include "support/sim_fixture.h"
#include "support/timed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvix {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::contains;
using test::occurrences;
using test::timed;

class CameraUnplugTest : public test::SimTest {
protected:
    // Starts the camera on a looping realistic mix at 20 MB/s and answers the
    // generator once the first 10000 events arrived (null if they did not).
    std::unique_ptr<sim::Generator> streamMix(ICamera& camera, sim::DataEndpoint& data,
                                             test::Received& received) {
        const test::Evt3StreamBuilder stream = test::makeEvt3Mix(test::Evt3Mix::kRealistic, 100000, 5);
        const auto raw = std::make_shared<const std::vector<uint8_t>>(stream.bytes());
        received.attach(camera);
        if (!camera.start()) return nullptr;
        auto generator = data.startGenerator(sim::bufferSource(raw, true), 20e6, 16384);
        if (!received.waitForEvents(10000)) return nullptr;
        return generator;
    }
};

TEST_F(CameraUnplugTest, MidStream) {
    auto device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "UNPLUG0001"));
    EvCameraService service;
    std::shared_ptr<ICamera> camera = service.open("UNPLUG0001");
    ASSERT_TRUE(camera);

    camera->setBatchEventsNum(1000);
    test::Received received;
    sim::DataEndpoint data(device->id());
    auto generator = streamMix(*camera, data, received);
    ASSERT_TRUE(generator);

    // Two waiters that are still waiting when the stream breaks off.
    std::atomic<bool> stopping{false};
    auto wait = [&] {
        std::vector<Event2D> batch;
        while (camera->getNextBatch(batch) && !stopping) {
        }
    };
    auto waiter = std::async(std::launch::async, wait);
    auto second_waiter = std::async(std::launch::async, wait);

    LogCapture log;
    device->unplug();
    generator->stop();
    EXPECT_FALSE(camera->isConnected());
    std::this_thread::sleep_for(300ms);  // the transfer thread meets the loss
    stopping = true;
    const auto stop_time = timed([&] { EXPECT_TRUE(camera->stop()); });
    EXPECT_EQ(waiter.wait_for(2s), std::future_status::ready) << "stop left a waiter waiting";
    EXPECT_EQ(second_waiter.wait_for(2s), std::future_status::ready) << "stop left a waiter waiting";
    const auto close_time = timed([&] { EXPECT_TRUE(camera->close()); });
    const std::string lines = log.stop();
    // Hang guards only: a starved host under a sanitizer takes seconds for what takes milliseconds.
    EXPECT_LT(stop_time, 30000ms);
    EXPECT_LT(close_time, 30000ms);
    EXPECT_EQ(occurrences(lines, "USB transfer error: status="), 1u) << lines;

    // The service forgets the camera while the device is away, and finds the
    // device again as a new camera.
    EXPECT_EQ(service.refresh(), 0);
    device->replug();
    EXPECT_EQ(service.refresh(), 1);
    std::shared_ptr<ICamera> again = service.open("UNPLUG0001");
    ASSERT_TRUE(again);
    EXPECT_NE(again, camera);
    EXPECT_TRUE(again->isConnected());
    EXPECT_FALSE(camera->isConnected());
    EXPECT_TRUE(camera->getToolsInfo().empty());
    EXPECT_TRUE(again->close());
}

// A transfer error that ends the stream while the device stays: the camera
// is still connected, and a loop on getNextBatch ends once the queued batches
// are taken instead of spinning on empty answers.
TEST_F(CameraUnplugTest, StreamBrokenOffWithTheDevicePresentEndsTheBatchLoop) {
    auto device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "UNPLUG0004"));
    EvCameraService service;
    std::shared_ptr<ICamera> camera = service.open("UNPLUG0004");
    ASSERT_TRUE(camera);
    camera->setBatchEventsTime(1000);
    test::Received received;
    sim::DataEndpoint data(device->id());
    auto generator = streamMix(*camera, data, received);
    ASSERT_TRUE(generator);

    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> answers{0};
    auto loop = std::async(std::launch::async, [&] {
        std::vector<Event2D> batch;
        while (camera->getNextBatch(batch) && !stopping) answers.fetch_add(1);
    });
    LogCapture log;
    data.failNow(LIBUSB_TRANSFER_STALL);
    // Hang guard only: the loop ends as soon as the pipeline has handed over what it had.
    const bool ended = loop.wait_for(20s) == std::future_status::ready;
    const uint64_t after_end = answers.load();
    stopping = true;
    EXPECT_TRUE(ended) << "getNextBatch kept answering: " << answers.load();
    loop.wait();
    EXPECT_TRUE(camera->isConnected());
    std::vector<Event2D> batch;
    EXPECT_FALSE(camera->getNextBatch(batch));
    EXPECT_EQ(answers.load(), after_end);
    generator->stop();
    EXPECT_TRUE(camera->stop());
    EXPECT_TRUE(contains(log.stop(), "USB transfer error: status=2"));
    EXPECT_TRUE(camera->close());
}

// A stopped camera whose device went away and came back: init closes the dead
// link, opens the device anew and builds tools on the new link.
TEST_F(CameraUnplugTest, InitAfterReplugReplacesTheDeadLink) {
    auto device = sim::addDevice(sim::cameraSpec(sim::Model::Evk5, "UNPLUG0003"));
    EvCameraService service;
    std::shared_ptr<ICamera> camera = service.open("UNPLUG0003");
    ASSERT_TRUE(camera);
    ASSERT_TRUE(camera->start());
    const std::shared_ptr<CameraTool> old_bias = camera->getTool(ToolType::TOOL_BIAS);
    LogCapture log;
    device->unplug();
    EXPECT_TRUE(camera->stop());
    device->replug();
    ASSERT_TRUE(camera->init());
    log.stop();
    EXPECT_TRUE(camera->isConnected());
    EXPECT_EQ(device->openHandles(), 1);
    ASSERT_TRUE(camera->getTool(ToolType::TOOL_BIAS));
    EXPECT_NE(camera->getTool(ToolType::TOOL_BIAS).get(), old_bias.get()) << "a kept tool would talk to the dead link";

    const test::Evt3StreamBuilder stream = test::makeEvt3Mix(test::Evt3Mix::kRealistic, 20000, 9);
    test::Received received;
    received.attach(*camera);
    ASSERT_TRUE(camera->start());
    sim::DataEndpoint(device->id()).push(stream.bytes(), true);
    EXPECT_TRUE(received.waitForEvents(stream.expectedEvents().size()));
    EXPECT_TRUE(camera->close());
}

// The service itself closes an opened camera whose device went away, also
// while the application still holds it.
TEST_F(CameraUnplugTest, RefreshClosesACameraThatLostItsDevice) {
    auto device = sim::addDevice(sim::cameraSpec(sim::Model::Halo, "UNPLUG0002"));
    EvCameraService service;
    std::shared_ptr<ICamera> camera = service.open("UNPLUG0002");
    ASSERT_TRUE(camera);
    ASSERT_TRUE(camera->start());
    device->unplug();
    LogCapture log;
    const auto refresh_time = timed([&] { EXPECT_EQ(service.refresh(), 0); });
    log.stop();
    EXPECT_LT(refresh_time, 4000ms);
    EXPECT_TRUE(camera->getToolsInfo().empty());
    EXPECT_THROW(camera->start(), std::runtime_error);
    EXPECT_TRUE(camera->close());
    EXPECT_EQ(sim::counters().handles, 0);
}

// A statistics callback that asks the service for its cameras (a window
// refreshing its list): after an unplug, the service's own refresh closes the
// camera, whose last report calls the service again. Nothing may hang.
TEST_F(CameraUnplugTest, StatisticsCallbackAsksTheServiceAfterAnUnplug) {
    auto device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "UNPLUG0003"));
    EvCameraService service;
    std::shared_ptr<ICamera> camera = service.open("UNPLUG0003");
    ASSERT_TRUE(camera);
    std::atomic<int> reports{0};
    camera->setStatisticsCallback([&](const EvCameraStatisticInfo&) {
        service.listCameras();
        ++reports;
    });
    test::Received received;
    sim::DataEndpoint data(device->id());
    auto generator = streamMix(*camera, data, received);
    ASSERT_TRUE(generator);
    device->unplug();
    generator->stop();
    auto listing = std::async(std::launch::async, [&] { return service.listCameras().size(); });
    // Hang guard only: the listing takes milliseconds when nothing waits for itself.
    if (listing.wait_for(60s) != std::future_status::ready) {
        std::fprintf(stderr, "listCameras never returned: deadlock\n");
        std::_Exit(1);
    }
    EXPECT_EQ(listing.get(), 0u);
    EXPECT_FALSE(camera->isConnected());
    EXPECT_TRUE(camera->close());
}

// The same window, and no other caller: the first refresh after the unplug
// runs inside the camera's own statistics callback, where the camera cannot
// close. The service keeps it and has it closed as soon as that callback
// returns: the device handle goes within seconds, with no refused close.
TEST_F(CameraUnplugTest, ACameraUnpluggedWhileOnlyItsOwnCallbackAsksIsClosedSoon) {
    auto device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "UNPLUG0005"));
    EvCameraService service;
    std::shared_ptr<ICamera> camera = service.open("UNPLUG0005");
    ASSERT_TRUE(camera);
    std::atomic<bool> unplugged{false};
    std::atomic<int> asked_after{0};
    camera->setStatisticsCallback([&](const EvCameraStatisticInfo&) {
        const bool after = unplugged.load();
        service.listCameras();
        if (after) ++asked_after;
    });
    test::Received received;
    sim::DataEndpoint data(device->id());
    auto generator = streamMix(*camera, data, received);
    ASSERT_TRUE(generator);
    LogCapture log;
    device->unplug();
    unplugged = true;
    generator->stop();
    // Hang guards only: a report comes about once a second, and the close follows it at once.
    ASSERT_TRUE(test::eventually([&] { return asked_after.load() > 0; }, 30s));
    EXPECT_TRUE(test::eventually([&] { return sim::counters().handles == 0; }, 30s)) << "the device is still open";
    const std::string lines = log.stop();
    EXPECT_FALSE(contains(lines, "is refused")) << lines;
    EXPECT_FALSE(camera->isConnected());
    EXPECT_EQ(service.refresh(), 0);
    camera->setStatisticsCallback({});
    EXPECT_TRUE(camera->close());
}

// The link shows the release a moment before the close marks it: a refresh on
// an application thread in that moment forgets the unplugged camera all the
// same, since its device is let go of. The close is held in that moment.
TEST_F(CameraUnplugTest, ARefreshAsTheCloseLetsGoOfTheDeviceForgetsTheCamera) {
    auto device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "UNPLUG0006"));
    EvCameraService service;
    std::shared_ptr<ICamera> camera = service.open("UNPLUG0006");
    ASSERT_TRUE(camera);
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    bool go_on = false;
    device->setCloseHook([&] {
        std::unique_lock<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
        changed.wait_for(lock, 30s, [&] { return go_on; });
    });
    device->unplug();
    CameraCloser::instance().closeLater(camera);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return released; })) << "the close never let go";
    }
    auto refreshed = std::async(std::launch::async, [&] { return service.refresh(); });
    // A refresh that asks the link waits for the held close: it goes on after a while either way.
    refreshed.wait_for(1s);
    {
        std::lock_guard<std::mutex> lock(mutex);
        go_on = true;
    }
    changed.notify_all();
    EXPECT_EQ(refreshed.get(), 0) << "a camera whose device is let go of is still known";
    device->setCloseHook(nullptr);
    // The closer's share goes once its close has ended; the last is this one.
    CameraCloser::instance().waitForEnd(camera.get());
    camera.reset();
    EXPECT_EQ(sim::counters().handles, 0);
}

}  // namespace
}  // namespace quorvix
