// The camera service and the camera models over the simulated bus, where no
// camera needs to be brought up.
#include <quorvix/base/logging/logger.h>
#include <quorvix/driver/camera/base/deduvoder_dez3_camera.h>
#include <quorvix/driver/camera/base/deduvoder_evk4_camera.h>
#include <quorvix/driver/camera/base/deduvoder_evk5_camera.h>
#include <quorvix/driver/camera/base/ev_camera_service.h>
#include <quorvix/driver/camera/base/nivara_halo_camera.h>
#include <quorvix/driver/camera/base/quorvix_zarvo_vision_s1_camera.h>

#include "driver/camera/sim_camera_support.h"
#include "sim/sim_data_endpoint.h"
#include "sim/usb_sim.h"
#include "support/log_capture.h"
#include "support/sim_fixture.h"

#include <libusb-1.0/libusb.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvix {
namespace {

using test::contains;
using test::LogCapture;
using test::occurrences;

std::vector<std::string> serialsOf(const std::vector<CameraDescription>& descriptions) {
    std::vector<std::string> serials;
    for (const CameraDescription& d : descriptions) serials.push_back(d.serial);
    return serials;
}

// Holds each arriving thread until `count` have arrived (or a hang guard passes).
class Rendezvous {
public:
    explicit Rendezvous(int count) : count_(count) {}
    bool arrive() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        all_.notify_all();
        return all_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= count_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable all_;
    int count_;
    int arrived_ = 0;
};

// Ends the process when `done` is not ready in time: a hang would otherwise
// last until ctest's time-out, and the fixture could not clean up after it.
template <typename Future>
void failOnHang(Future& done, const char* what) {
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "%s never returned: deadlock\n", what);
        std::_Exit(1);
    }
}

class EvCameraServiceTest : public test::SimTest {
protected:
    void TearDown() override {
        Logger::Instance().setLogLevel(LOG_INFO);
        SimTest::TearDown();
    }
};

TEST_F(EvCameraServiceTest, CreatesTheCameraOfTheModelWithTheDescriptionsIdentifiers) {
    struct Model {
        const char* name;
        uint16_t vid, pid;
        std::function<bool(ICamera*)> is_model;
    };
    auto is = [](auto* model) { return [](ICamera* c) { return dynamic_cast<decltype(model)>(c) != nullptr; }; };
    const Model models[] = {
        {"EVK4", 0x04B4, 0x00F5, is(static_cast<DeduvoderEvk4Camera*>(nullptr))},
        {"EVK5", 0x04B4, 0x00C4, is(static_cast<DeduvoderEvk5Camera*>(nullptr))},
        {"Halo", 0x04B5, 0x0001, is(static_cast<NivaraHaloCamera*>(nullptr))},
        {"DEZ3", 0x04B4, 0x00F4, is(static_cast<DeduvoderDez3Camera*>(nullptr))},
        {"Zarvo Vision S1", 0x04B4, 0x0101, is(static_cast<QuorvixZarvoVisionS1Camera*>(nullptr))},
    };
    EvCameraService service;
    for (const Model& m : models) {
        SCOPED_TRACE(m.name);
        for (InterfaceType type : {InterfaceType::USB, InterfaceType::MIPI}) {
            CameraDescription description{"S" + std::string(m.name), "p", "m", m.vid, m.pid, type, "1.0.0"};
            std::shared_ptr<ICamera> camera = service.createCameraDevice(description);
            ASSERT_TRUE(camera);
            EXPECT_TRUE(m.is_model(camera.get()));
            EXPECT_EQ(camera->getDescription().serial, description.serial);
            EXPECT_EQ(camera->getDescription().interface_type, type);
            // Not opened: no link, no tools, constant geometry, the sensor's raw format.
            EXPECT_FALSE(camera->isConnected());
            EXPECT_TRUE(camera->getToolsInfo().empty());
            EXPECT_EQ(camera->getWidth(), 1280);
            EXPECT_EQ(camera->getHeight(), 720);
            auto& imx636 = dynamic_cast<Imx636Camera&>(*camera);
            EXPECT_FALSE(imx636.checkSensor());
            const RawEventStreamFormat format = imx636.getRawEventStreamFormat();
            EXPECT_EQ(format.getEncodingType(), EncodingType::EVT3);
            EXPECT_EQ(format["width"], "1280");
            EXPECT_EQ(format["height"], "720");
        }
    }
    for (auto ids : {std::pair<uint16_t, uint16_t>{0x04B4, 0x00F6}, {0x04B5, 0x00F5}, {0x1234, 0x0001}, {0, 0}}) {
        EXPECT_EQ(service.createCameraDevice({"X", "", "", ids.first, ids.second, InterfaceType::USB, ""}), nullptr);
    }
    EXPECT_EQ(DeduvoderEvk4Camera::interface_type, InterfaceType::USB);
    EXPECT_EQ(QuorvixZarvoVisionS1Camera::product_id, 0x0101);
}

TEST_F(EvCameraServiceTest, AnEmptyDiscoveryIsAskedOnceMoreAtOnce) {
    sim::addDevice(sim::cameraSpec(sim::Model::Evk5, "RETRY0001"));
    struct Case {
        int failing_enumerations;
        int expected;
        size_t errors;
    };
    for (const Case& c : {Case{0, 1, 0}, Case{1, 1, 1}, Case{2, 0, 2}}) {
        SCOPED_TRACE(c.failing_enumerations);
        EvCameraService service;
        sim::setDeviceListError(LIBUSB_ERROR_IO, c.failing_enumerations);
        LogCapture log;
        EXPECT_EQ(service.refresh(), c.expected);
        EXPECT_EQ(occurrences(log.stop(), "Failed to get USB device list"), c.errors);
    }
    EvCameraService empty_bus_service;
    EXPECT_TRUE(sim::reset());
    EXPECT_EQ(empty_bus_service.refresh(), 0);
    EXPECT_TRUE(empty_bus_service.listCameras().empty());
}

TEST_F(EvCameraServiceTest, ListsInSerialOrderAndTheFirstOfTwoEqualSerialsWins) {
    sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "CAMERA-B2"));
    sim::addDevice(sim::foreignSpec(0x04B4, 0x00F3));
    sim::addDevice(sim::cameraSpec(sim::Model::Halo, "CAMERA-A10"));
    auto twin = sim::addDevice(sim::cameraSpec(sim::Model::Evk5, "CAMERA-A10"));
    EvCameraService service;
    std::vector<CameraDescription> listed = service.listCameras();
    EXPECT_EQ(serialsOf(listed), (std::vector<std::string>{"CAMERA-A10", "CAMERA-B2"}));
    EXPECT_EQ(listed[0].vid, 0x04B5);
    // Unopened cameras are made anew by every refresh, from what discovery finds first.
    sim::moveDevice(*twin, 0);
    listed = service.listCameras();
    EXPECT_EQ(serialsOf(listed), (std::vector<std::string>{"CAMERA-A10", "CAMERA-B2"}));
    EXPECT_EQ(listed[0].pid, 0x00C4);
}

// A camera the service holds open stays listed and is not opened again to be
// described, nor tried by an open of another camera of its model: the
// device would only refuse the claim as busy, an error on a path that works.
TEST_F(EvCameraServiceTest, AnOpenedCameraIsNotProbedAgain) {
    sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "HELD00001"));
    sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "HELD00002"));
    EvCameraService service;
    std::shared_ptr<ICamera> first = service.open("HELD00001");
    ASSERT_TRUE(first);
    LogCapture log;
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(serialsOf(service.listCameras()), (std::vector<std::string>{"HELD00001", "HELD00002"}));
    }
    std::shared_ptr<ICamera> second = service.open("HELD00002");
    ASSERT_TRUE(second);
    EXPECT_EQ(serialsOf(service.listCameras()), (std::vector<std::string>{"HELD00001", "HELD00002"}));
    const std::string lines = log.stop();
    EXPECT_FALSE(contains(lines, "LIBUSB_ERROR_BUSY")) << lines;
    EXPECT_FALSE(contains(lines, "initInterface failed")) << lines;
    EXPECT_TRUE(first->isConnected() && second->isConnected());
    EXPECT_TRUE(first->close());
    // Closed, it is found again as any camera on the bus.
    std::shared_ptr<ICamera> again = service.open("HELD00001");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->close());
    EXPECT_TRUE(second->close());
}

TEST_F(EvCameraServiceTest, SerialsInTextAndNumericForms) {
    auto numeric = sim::addDevice(sim::cameraSpec(sim::Model::Dez3, "unused"));
    numeric->setSerialPayload(sim::numericSerial(0x00000000DEADBEEFull));
    sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "TEXT-SERIAL-42"));
    EvCameraService service;
    const std::vector<CameraDescription> listed = service.listCameras();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].serial, "TEXT-SERIAL-42");
    EXPECT_EQ(listed[1].serial, "deadbeef");
    EXPECT_EQ(listed[1].firmware_version, "1.2.3");
}

TEST_F(EvCameraServiceTest, AnUnopenedCameraIsForgottenAndMadeAnewByEachRefresh) {
    sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "IDLE00001"));
    EvCameraService service;
    Logger::Instance().setLogLevel(LOG_DEBUG);
    LogCapture log;
    EXPECT_EQ(service.refresh(), 1);
    EXPECT_EQ(service.refresh(), 1);
    EXPECT_EQ(service.refresh(), 1);
    EXPECT_EQ(occurrences(log.stop(), "Camera IDLE00001 disconnected"), 2u);
}

TEST_F(EvCameraServiceTest, OpenAnswersNullForAnUnknownSerialAndForAFailedInit) {
    auto device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "OPEN00001"));
    EvCameraService service;
    Logger::Instance().setLogLevel(LOG_DEBUG);
    // Every open that answers null says why.
    {
        LogCapture log;
        EXPECT_EQ(service.open("OPEN00002"), nullptr);
        const std::string lines = log.stop();
        EXPECT_TRUE(contains(lines, "Camera serial: OPEN00002"));
        EXPECT_TRUE(contains(lines, "Camera OPEN00002 could not be opened: no such camera is attached")) << lines;
    }
    // The device answers discovery but not the connection probe.
    device->setProbeFails(true);
    {
        LogCapture log;
        EXPECT_EQ(service.open("OPEN00001"), nullptr);
        const std::string lines = log.stop();
        EXPECT_TRUE(contains(lines, "USB interface is not connected after open."));
        EXPECT_EQ(occurrences(lines, "Camera OPEN00001 could not be opened: its initialisation failed"), 1u) << lines;
    }
    EXPECT_EQ(sim::counters().handles, 0) << "the failed camera was closed";
    {
        LogCapture log;
        EXPECT_EQ(serialsOf(service.listCameras()), std::vector<std::string>{"OPEN00001"});
        EXPECT_TRUE(contains(log.stop(), "Camera OPEN00001 disconnected"));
    }
}

TEST_F(EvCameraServiceTest, InitRefusesWhatItCannotBringUp) {
    EvCameraService service;
    struct Case {
        const char* name;
        CameraDescription description;
        const char* line;  // null: none of its own
    };
    const Case cases[] = {
        {"device not attached", {"GONE0001", "", "", 0x04B4, 0x00F5, InterfaceType::USB, ""}, nullptr},
        {"no USB link", {"MIPI0001", "", "", 0x04B4, 0x00F5, InterfaceType::MIPI, ""}, "Unsupported interface type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<ICamera> camera = service.createCameraDevice(c.description);
        ASSERT_TRUE(camera);
        LogCapture log;
        EXPECT_FALSE(camera->init());
        const std::string lines = log.stop();
        if (c.line) {
            EXPECT_TRUE(contains(lines, c.line)) << lines;
        }
        EXPECT_FALSE(camera->isConnected());
        EXPECT_THROW(camera->start(), std::runtime_error);
        EXPECT_TRUE(camera->close());
    }
}

// open of a serial that another service of this process holds says so; one
// that is simply not attached does not.
TEST_F(EvCameraServiceTest, OpenOfACameraAnotherServiceHoldsSaysSo) {
    sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "TWICE0001"));
    EvCameraService first;
    EvCameraService second;
    std::shared_ptr<ICamera> held = first.open("TWICE0001");
    ASSERT_TRUE(held);
    {
        LogCapture log;
        EXPECT_EQ(second.open("TWICE0001"), nullptr);
        EXPECT_EQ(second.open("ABSENT001"), nullptr);
        const std::string lines = log.stop();
        EXPECT_EQ(occurrences(lines, "Camera TWICE0001 is already open in this process"), 1u) << lines;
        EXPECT_EQ(occurrences(lines, "already open"), 1u) << lines;
    }
    EXPECT_TRUE(held->close());
    std::shared_ptr<ICamera> now = second.open("TWICE0001");
    ASSERT_TRUE(now);
    EXPECT_TRUE(now->close());
}

// An open while another thread's close of the same device is under way (its
// stop waits for a slow callback) waits for that close, and opens the device
// it frees.
TEST_F(EvCameraServiceTest, OpenWaitsForACloseOfTheSameDeviceUnderWay) {
    auto device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "WAIT00001"));
    EvCameraService first;
    std::shared_ptr<ICamera> held = first.open("WAIT00001");
    ASSERT_TRUE(held);
    std::atomic<int> slow{0};  // 1: the first call waits
    held->registerEventBatchCallback([&](Event2D*, Event2D*) {
        int idle = 0;
        if (slow.compare_exchange_strong(idle, 1)) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
    ASSERT_TRUE(held->start());
    test::Evt3StreamBuilder stream;
    stream.time(10).single(1, 1, 1);
    sim::DataEndpoint(device->id()).push(stream.bytes(), true);
    ASSERT_TRUE(test::eventually([&] { return slow.load() == 1; }));
    std::thread closing([&] { EXPECT_TRUE(held->close()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // most likely inside the close by now
    EvCameraService second;
    LogCapture log;
    std::shared_ptr<ICamera> again = second.open("WAIT00001");
    const std::string lines = log.stop();
    closing.join();
    ASSERT_TRUE(again) << lines;
    EXPECT_TRUE(again->close());
}

// The last share of a streaming model camera goes while counts are due: its
// last report runs while the whole camera exists, and a callback holding a
// plain pointer finds a closed camera (no device, init refused).
TEST_F(EvCameraServiceTest, DestructorsLastReportSeesAClosedCamera) {
    auto device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "LAST00001"));
    sim::DataEndpoint data(device->id());
    const test::Evt3StreamBuilder stream = test::makeEvt3Mix(test::Evt3Mix::kRealistic, 100000, 5);
    const auto raw = std::make_shared<const std::vector<uint8_t>>(stream.bytes());
    bool reported = false;
    for (int round = 0; round < 3 && !reported; ++round) {
        auto service = std::make_unique<EvCameraService>();
        std::shared_ptr<ICamera> camera = service->open("LAST00001");
        ASSERT_TRUE(camera);
        ICamera* plain = camera.get();
        std::atomic<std::thread::id> dropper{};
        bool connected = true;
        bool inited = true;
        uint16_t width = 0;
        camera->setStatisticsCallback([&, plain](const EvCameraStatisticInfo&) {
            if (std::this_thread::get_id() != dropper.load()) return;
            reported = true;
            connected = plain->isConnected();
            width = plain->getWidth();
            inited = plain->init();
        });
        test::Received received;
        received.attach(*camera);
        ASSERT_TRUE(camera->start());
        auto generator = data.startGenerator(sim::bufferSource(raw, true), 20e6, 16384);
        ASSERT_TRUE(received.waitForEvents(10000));
        service.reset();
        dropper = std::this_thread::get_id();
        camera.reset();
        generator->stop();
        if (!reported) continue;  // the statistics thread took the counts first
        EXPECT_FALSE(connected);
        EXPECT_EQ(width, 1280);
        EXPECT_FALSE(inited);
    }
    EXPECT_TRUE(reported) << "no last report ran in the destructor";
    EXPECT_EQ(sim::counters().handles, 0);
}

// Two cameras unplugged at once, each statistics callback asking the service
// for its cameras: each report finds the other camera gone too. Closed on the
// asking camera's thread, each close would join the thread of the other's
// mirror-image close; the closer takes both.
TEST_F(EvCameraServiceTest, TwoCamerasUnpluggedAtOnceWhoseCallbacksAskTheService) {
    const std::array<std::string, 2> serials = {"PAIR00001", "PAIR00002"};
    std::array<std::shared_ptr<sim::Device>, 2> devices;
    for (size_t i = 0; i < 2; ++i) devices[i] = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, serials[i]));
    EvCameraService service;
    std::array<std::shared_ptr<ICamera>, 2> cameras;
    for (size_t i = 0; i < 2; ++i) {
        cameras[i] = service.open(serials[i]);
        ASSERT_TRUE(cameras[i]);
    }
    std::atomic<bool> unplugged{false};
    std::array<std::atomic<bool>, 2> asked{};
    std::promise<void> both_listed;
    std::atomic<int> listed{0};
    Rendezvous reports(2);
    LogCapture log;
    for (size_t i = 0; i < 2; ++i) {
        cameras[i]->setStatisticsCallback([&, i](const EvCameraStatisticInfo&) {
            if (!unplugged.load() || asked[i].exchange(true)) return;
            // Both reports are under way before either asks.
            reports.arrive();
            service.listCameras();
            if (++listed == 2) both_listed.set_value();
        });
        ASSERT_TRUE(cameras[i]->start());
    }
    for (const auto& device : devices) device->unplug();
    unplugged = true;
    std::future<void> done = both_listed.get_future();
    failOnHang(done, "listCameras from two cameras' reports");
    // Hang guard only: the closer closes both within milliseconds.
    EXPECT_TRUE(test::eventually([&] { return sim::counters().handles == 0; }, std::chrono::seconds(30)));
    const std::string lines = log.stop();
    EXPECT_FALSE(contains(lines, "is refused")) << lines;
    for (const auto& camera : cameras) {
        camera->setStatisticsCallback({});
        EXPECT_FALSE(camera->isConnected());
        EXPECT_TRUE(camera->close());
    }
    EXPECT_EQ(service.refresh(), 0);
}

// A window whose list only a camera's statistics callback refreshes: a camera
// unplugged there (not opened, so nothing to close) is handed to the closer,
// and the next report's list no longer names it.
TEST_F(EvCameraServiceTest, ACameraUnpluggedWhileOnlyCallbacksListIsForgotten) {
    sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "WINDOW001"));
    auto idle = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "WINDOW002"));
    EvCameraService service;
    std::shared_ptr<ICamera> camera = service.open("WINDOW001");
    ASSERT_TRUE(camera);
    std::atomic<bool> unplugged{false};
    std::atomic<int> lists_after{0};  // made by reports that began after the unplug
    std::mutex mutex;
    std::vector<std::string> last;
    camera->setStatisticsCallback([&](const EvCameraStatisticInfo&) {
        const bool after = unplugged.load();
        std::vector<std::string> listed = serialsOf(service.listCameras());
        std::lock_guard<std::mutex> lock(mutex);
        last = std::move(listed);
        if (after) ++lists_after;
    });
    ASSERT_TRUE(camera->start());
    idle->unplug();
    unplugged = true;
    // Hang guard only: a report comes about once a second.
    ASSERT_TRUE(test::eventually([&] { return lists_after.load() >= 2; }, std::chrono::seconds(30)));
    camera->setStatisticsCallback({});
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(last, std::vector<std::string>{"WINDOW001"});
    }
    EXPECT_TRUE(camera->close());
}

// Several threads open one serial at once, and another prunes and lists. The
// first open's init is held as it opens the device until each other call has
// probed the device too (as one does that takes the camera under way for a
// disconnected one), or for a few seconds: all opens get the one connected
// camera, the listing names it, and the device is never found busy.
TEST_F(EvCameraServiceTest, OpensOfOneSerialFromSeveralThreadsShareOneCamera) {
    constexpr int kOpens = 4;
    const std::string serial = "RACE00001";
    auto device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, serial));
    EvCameraService service;
    std::mutex mutex;
    std::condition_variable changed;
    int opens = 0;  // of the device, from the first caller's discovery on
    device->setOpenHook([&] {
        std::unique_lock<std::mutex> lock(mutex);
        const int nth = ++opens;
        changed.notify_all();
        if (nth == 2) changed.wait_for(lock, std::chrono::seconds(3), [&] { return opens >= 2 + kOpens; });
    });
    LogCapture log;
    std::vector<std::shared_ptr<ICamera>> got(kOpens);
    std::vector<std::string> listed;
    std::vector<std::thread> threads;
    threads.emplace_back([&] { got[0] = service.open(serial); });
    {
        // The first open's discovery, then its init.
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return opens >= 2; }));
    }
    for (int t = 1; t < kOpens; ++t) threads.emplace_back([&, t] { got[t] = service.open(serial); });
    threads.emplace_back([&] {
        service.pruneDisconnectedCameras();
        listed = serialsOf(service.listCameras());
    });
    for (std::thread& thread : threads) thread.join();
    device->setOpenHook(nullptr);
    const std::string lines = log.stop();
    // The first open's discovery and its init's two: nothing else probed the device while it was brought up.
    EXPECT_EQ(opens, 3);
    ASSERT_TRUE(got[0]) << lines;
    EXPECT_TRUE(got[0]->isConnected());
    for (int t = 1; t < kOpens; ++t) EXPECT_EQ(got[t], got[0]) << "open " << t;
    EXPECT_EQ(listed, std::vector<std::string>{serial});
    EXPECT_FALSE(contains(lines, "LIBUSB_ERROR_BUSY")) << lines;
    EXPECT_FALSE(contains(lines, "could not be opened")) << lines;
    EXPECT_TRUE(got[0]->start());
    EXPECT_TRUE(got[0]->close());
    EXPECT_EQ(sim::counters().handles, 0);
}

// Applications may call the service from several threads.
TEST_F(EvCameraServiceTest, CallsFromSeveralThreadsAreSerialised) {
    sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "MTHREAD01"));
    sim::addDevice(sim::cameraSpec(sim::Model::Halo, "MTHREAD02"));
    sim::addDevice(sim::cameraSpec(sim::Model::ZarvoVisionS1, "MTHREAD03"));
    EvCameraService service;
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                if (t % 2 == 0) {
                    wrong[t] += service.refresh() != 3;
                } else {
                    wrong[t] += service.listCameras().size() != 3;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace quorvix
