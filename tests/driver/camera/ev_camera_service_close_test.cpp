// A camera's end as the service, the closer and open see it: closes held by a
// callback (a rendezvous, so that each case happens on every run), closes side
// by side, opens during a close and from its last report, and a service that
// ends while its cameras' reports call it.
#include <gtest/gtest.h>
#include <quorvix/base/define/usb_data_structure.h>
#include <quorvix/driver/camera/base/camera_closer.h>
#include <quorvix/driver/camera/base/ev_camera_service.h>

#include <array>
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

#include "driver/camera/sim_camera_support.h"
#include "sim/sim_data_endpoint.h"
#include "sim/usb_sim.h"
#include "support/log_capture.h"
#include "support/sim_fixture.h"

namespace quorvix {
namespace {

using namespace std::chrono_literals;
using test::contains;
using test::LogCapture;
using State = CameraCloser::State;

// A callback call held until the test lets it go: a close that waits for it stays under way.
class Gate {
public:
    // In the callback: holds the first call after arm() only.
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!armed_ || held_) return;
        held_ = true;
        changed_.notify_all();
        // Hang guard only: the test opens the gate.
        changed_.wait_for(lock, 60s, [&] { return open_; });
    }
    void arm() {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return held_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool held_ = false;
    bool open_ = false;
};

// Ends the process when `done` is not ready in time: a hang would otherwise
// last until ctest's time-out, and the fixture could not clean up after it.
template <typename Future>
void failOnHang(Future& done, const char* what) {
    if (done.wait_for(60s) != std::future_status::ready) {
        // Standard output: a log capture may hold standard error.
        std::printf("%s never returned: deadlock\n", what);
        std::fflush(stdout);
        std::_Exit(1);
    }
}

template <typename Fn>
auto unhung(const char* what, Fn&& fn) {
    auto done = std::async(std::launch::async, std::forward<Fn>(fn));
    failOnHang(done, what);
    return done.get();
}

class ServiceCloseTest : public test::SimTest {
protected:
    // An event callback on the camera that holds at the gate once armed, and one event to call it.
    static void holdNextEvent(ICamera& camera, sim::Device& device, Gate& gate) {
        camera.registerEventBatchCallback([&gate](Event2D*, Event2D*) { gate.pass(); });
        ASSERT_TRUE(camera.start());
        gate.arm();
        test::Evt3StreamBuilder stream;
        stream.time(10).single(1, 1, 1);
        sim::DataEndpoint(device.id()).push(stream.bytes(), true);
        ASSERT_TRUE(gate.waitHeld());
    }
    // Hang guard only: a close the closer runs ends within milliseconds of what it waits for.
    static bool released(const sim::Device& device) {
        return test::eventually([&] { return device.openHandles() == 0; }, 30s);
    }
    // Hang guard only, as above: its close has let go of the device (its last report may still run).
    static bool letGo(const ICamera* camera) {
        return test::eventually(
            [&] {
                const State state = CameraCloser::instance().state(camera);
                return state == State::kReleased || state == State::kNone;
            },
            30s);
    }
    static bool closing(const ICamera* camera) {
        return test::eventually([&] { return CameraCloser::instance().state(camera) == State::kClosing; }, 30s);
    }
    static bool ended(const ICamera* camera) {
        return test::eventually([&] { return CameraCloser::instance().state(camera) == State::kNone; }, 30s);
    }
};

// The application's open finds camera C unplugged while C's event callback
// opens a camera too, during that open's bring-up. Closed on the application's
// thread while its open holds the turn, C's close would wait for that callback,
// and the callback for the turn.
TEST_F(ServiceCloseTest, AnOpenThatFindsAStreamingCameraGoneLeavesItsCloseToTheCloser) {
    auto c_device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "GONE-C001"));
    auto x_device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "GONE-X001"));
    EvCameraService service;
    std::shared_ptr<ICamera> c = service.open("GONE-C001");
    ASSERT_TRUE(c);
    // The app's open probes X under the service's lock, and takes its turn in the same step.
    std::promise<void> probed;
    std::atomic<bool> armed{false};
    x_device->setOpenHook([&] {
        if (armed.exchange(false)) probed.set_value();
    });
    std::shared_future<void> x_probed = probed.get_future().share();
    Gate gate;
    std::atomic<bool> asked_once{false};
    std::promise<std::shared_ptr<ICamera>> from_callback;
    // Its first call holds until the app's open has taken its turn, then opens X too.
    c->registerEventBatchCallback([&](Event2D*, Event2D*) {
        gate.pass();
        if (x_probed.wait_for(0s) == std::future_status::ready && !asked_once.exchange(true)) {
            from_callback.set_value(service.open("GONE-X001"));
        }
    });
    ASSERT_TRUE(c->start());
    test::Evt3StreamBuilder stream;
    stream.time(10).single(1, 1, 1);
    gate.arm();
    sim::DataEndpoint(c_device->id()).push(stream.bytes(), true);
    ASSERT_TRUE(gate.waitHeld());
    c_device->unplug();
    armed = true;
    std::thread letting_go([&] {
        x_probed.wait();
        gate.open();
    });
    std::shared_ptr<ICamera> x = unhung("the application's open", [&] { return service.open("GONE-X001"); });
    letting_go.join();
    ASSERT_TRUE(x);
    EXPECT_TRUE(x->isConnected());
    auto asked = from_callback.get_future();
    failOnHang(asked, "the callback's open");
    // Within its 5 s it shares the app's bring-up; past them (a starved host) it answers null.
    const std::shared_ptr<ICamera> theirs = asked.get();
    if (theirs) {
        EXPECT_EQ(theirs, x);
    }
    EXPECT_TRUE(released(*c_device));
    EXPECT_TRUE(ended(c.get()));
    x_device->setOpenHook(nullptr);
    EXPECT_TRUE(x->close());
}

// The service's share of a started camera is its last: the camera ends inside
// the service's destructor, while a statistics report (held until that close
// has begun) and the last report call the service. They get empty answers, and
// nothing walks the map being destroyed (the ASan and TSan trees check that).
TEST_F(ServiceCloseTest, AServiceThatEndsAnswersItsCamerasReportsEmpty) {
    for (const bool unplugged : {false, true}) {
        SCOPED_TRACE(unplugged ? "unplugged" : "connected");
        ASSERT_TRUE(sim::reset());
        auto device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "ENDS00001"));
        sim::DataEndpoint data(device->id());
        const auto raw = std::make_shared<const std::vector<uint8_t>>(
            test::makeEvt3Mix(test::Evt3Mix::kRealistic, 20000, 3).bytes());
        auto service = std::make_unique<EvCameraService>();
        EvCameraService* asked = service.get();
        std::shared_ptr<ICamera> camera = service->open("ENDS00001");
        ASSERT_TRUE(camera);
        const ICamera* raw_camera = camera.get();
        std::mutex mutex;
        std::condition_variable changed;
        bool armed = false;
        bool holding = false;
        std::vector<size_t> listed;
        std::vector<bool> opened;
        camera->setStatisticsCallback([&](const EvCameraStatisticInfo&) {
            std::unique_lock<std::mutex> lock(mutex);
            if (!armed) return;
            if (!holding) {
                holding = true;
                changed.notify_all();
                lock.unlock();
                // Held until the destructor's close of this camera has begun.
                EXPECT_TRUE(test::eventually(
                    [&] { return CameraCloser::instance().state(raw_camera) == State::kClosing; }, 30s));
                lock.lock();
            }
            lock.unlock();
            const size_t count = asked->listCameras().size();
            const bool got = asked->open("ENDS00001") != nullptr;
            lock.lock();
            listed.push_back(count);
            opened.push_back(got);
        });
        ASSERT_TRUE(camera->start());
        auto generator = data.startGenerator(sim::bufferSource(raw, true), 20e6, 16384);
        {
            std::lock_guard<std::mutex> lock(mutex);
            armed = true;
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return holding; }));
        }
        if (unplugged) device->unplug();
        camera.reset();
        LogCapture log;
        unhung("the service's destructor", [&] { service.reset(); });
        generator->stop();
        const std::string lines = log.stop();
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_FALSE(listed.empty());
        for (size_t count : listed) EXPECT_EQ(count, 0u);
        for (bool got : opened) EXPECT_FALSE(got);
        EXPECT_TRUE(contains(lines, "could not be opened: the camera service is being destroyed")) << lines;
        EXPECT_EQ(sim::counters().handles, 0);
    }
}

// Camera A's close is held by its callback, B's close is asked after it, and
// the application opens B's serial: B's close runs beside A's, and the open
// answers a new camera for the device, never the object being closed.
TEST_F(ServiceCloseTest, AnOpenNeverAnswersACameraWhoseCloseIsPending) {
    auto a_device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "PEND-A001"));
    auto b_device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "PEND-B001"));
    EvCameraService service;
    std::shared_ptr<ICamera> a = service.open("PEND-A001");
    std::shared_ptr<ICamera> b = service.open("PEND-B001");
    ASSERT_TRUE(a && b);
    Gate gate;
    holdNextEvent(*a, *a_device, gate);
    const ICamera* old_b = b.get();
    CameraCloser::instance().closeLater(a);
    ASSERT_TRUE(closing(a.get()));
    CameraCloser::instance().closeLater(b);
    b.reset();
    LogCapture log;
    std::shared_ptr<ICamera> again = unhung("open", [&] { return service.open("PEND-B001"); });
    const std::string lines = log.stop();
    ASSERT_TRUE(again) << lines;
    EXPECT_NE(again.get(), old_b);
    EXPECT_EQ(CameraCloser::instance().state(a.get()), State::kClosing) << "A's close was held all along";
    gate.open();
    EXPECT_TRUE(ended(a.get()));
    EXPECT_TRUE(again->isConnected());
    EXPECT_TRUE(again->start());
    EXPECT_TRUE(again->close());
    EXPECT_TRUE(ended(old_b));
}

// Two unplugged cameras are closed by the closer, A's close held by its
// callback: B's device is let go of meanwhile. A refresh on the application's
// thread neither closes A again (it would wait for A's callback) nor forgets
// it before its close has let go of its device, and an open of another
// camera answers after its own bring-up.
TEST_F(ServiceCloseTest, OneSlowCloseDelaysNoOtherAndIsLeftToTheCloser) {
    auto a_device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "SLOW-A001"));
    auto b_device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "SLOW-B001"));
    sim::addDevice(sim::cameraSpec(sim::Model::Halo, "SLOW-D001"));
    EvCameraService service;
    std::shared_ptr<ICamera> a = service.open("SLOW-A001");
    std::shared_ptr<ICamera> b = service.open("SLOW-B001");
    ASSERT_TRUE(a && b);
    Gate gate;
    holdNextEvent(*a, *a_device, gate);
    ASSERT_TRUE(b->start());
    a_device->unplug();
    b_device->unplug();
    CameraCloser::instance().closeLater(a);
    ASSERT_TRUE(closing(a.get()));
    CameraCloser::instance().closeLater(b);
    EXPECT_TRUE(letGo(b.get())) << "B's close waited behind A's";
    EXPECT_EQ(b_device->openHandles(), 0);
    EXPECT_EQ(unhung("refresh", [&] { return service.refresh(); }), 2) << "A, whose close holds its device, and D";
    std::vector<CameraDescription> listed = unhung("listCameras", [&] { return service.listCameras(); });
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].serial, "SLOW-A001");
    std::shared_ptr<ICamera> d = unhung("open", [&] { return service.open("SLOW-D001"); });
    ASSERT_TRUE(d);
    EXPECT_EQ(CameraCloser::instance().state(a.get()), State::kClosing) << "A's close was held all along";
    EXPECT_EQ(a_device->openHandles(), 1);
    gate.open();
    EXPECT_TRUE(letGo(a.get()));
    EXPECT_EQ(a_device->openHandles(), 0);
    EXPECT_EQ(service.refresh(), 1);
    EXPECT_TRUE(ended(a.get()));
    EXPECT_TRUE(d->close());
}

// The application closes a streaming camera, and its last report opens the
// same serial: the device is let go of before that report, so the open does
// not wait for the close it runs in. An open while a callback holds a close
// answers null once its 5 s have passed, never that camera.
TEST_F(ServiceCloseTest, AnOpenWaitsForTheReleaseOfTheDeviceNotForTheCloseReports) {
    auto device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "RELS00001"));
    sim::DataEndpoint data(device->id());
    const auto raw =
        std::make_shared<const std::vector<uint8_t>>(test::makeEvt3Mix(test::Evt3Mix::kRealistic, 20000, 3).bytes());
    EvCameraService service;
    bool reported = false;
    for (int round = 0; round < 3 && !reported; ++round) {
        std::shared_ptr<ICamera> camera = service.open("RELS00001");
        ASSERT_TRUE(camera);
        std::atomic<std::thread::id> closer{};
        std::shared_ptr<ICamera> reopened;
        camera->setStatisticsCallback([&](const EvCameraStatisticInfo&) {
            if (std::this_thread::get_id() != closer.load() || reported) return;
            reported = true;
            reopened = service.open("RELS00001");
        });
        test::Received received;
        received.attach(*camera);
        ASSERT_TRUE(camera->start());
        auto generator = data.startGenerator(sim::bufferSource(raw, true), 20e6, 16384);
        ASSERT_TRUE(received.waitForEvents(1000));
        LogCapture log;
        EXPECT_TRUE(unhung("close", [&] {
            closer = std::this_thread::get_id();
            return camera->close();
        }));
        generator->stop();
        const std::string lines = log.stop();
        if (!reported) continue;  // the statistics thread took the counts first
        ASSERT_TRUE(reopened) << lines;
        EXPECT_NE(reopened, camera);
        EXPECT_TRUE(reopened->isConnected());
        EXPECT_FALSE(contains(lines, "still holds its device")) << lines;
        EXPECT_TRUE(reopened->close());
    }
    EXPECT_TRUE(reported) << "no last report ran in the close";

    std::shared_ptr<ICamera> held = service.open("RELS00001");
    ASSERT_TRUE(held);
    Gate gate;
    holdNextEvent(*held, *device, gate);
    CameraCloser::instance().closeLater(held);
    LogCapture log;
    std::shared_ptr<ICamera> during = unhung("open", [&] { return service.open("RELS00001"); });
    const std::string lines = log.stop();
    EXPECT_EQ(during, nullptr);
    EXPECT_TRUE(contains(lines, "Camera RELS00001 could not be opened: a close of it still holds its device after 5 s"))
        << lines;
    EXPECT_EQ(CameraCloser::instance().state(held.get()), State::kClosing) << "the close was held all along";
    gate.open();
    EXPECT_TRUE(ended(held.get()));
}

// A camera's own callback opens its serial: the init is refused there, and
// the camera, which nothing is wrong with, goes on streaming, not closed.
TEST_F(ServiceCloseTest, AnOpenFromACamerasOwnCallbackLeavesItOpen) {
    auto device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "SELF00001"));
    EvCameraService service;
    std::shared_ptr<ICamera> camera = service.open("SELF00001");
    ASSERT_TRUE(camera);
    std::promise<std::shared_ptr<ICamera>> answered;
    std::atomic<bool> asked{false};
    camera->registerEventBatchCallback([&](Event2D*, Event2D*) {
        if (!asked.exchange(true)) answered.set_value(service.open("SELF00001"));
    });
    ASSERT_TRUE(camera->start());
    LogCapture log;
    test::Evt3StreamBuilder stream;
    stream.time(10).single(1, 1, 1);
    sim::DataEndpoint(device->id()).push(stream.bytes(), true);
    auto answer = answered.get_future();
    failOnHang(answer, "the callback's open");
    EXPECT_EQ(answer.get(), nullptr);
    const std::string lines = log.stop();
    EXPECT_TRUE(contains(lines, "Camera SELF00001 could not be opened: from one of its own callbacks")) << lines;
    EXPECT_EQ(CameraCloser::instance().state(camera.get()), State::kNone);
    EXPECT_TRUE(camera->isConnected());
    EXPECT_EQ(service.open("SELF00001"), camera);
    EXPECT_TRUE(camera->stop());
    EXPECT_TRUE(camera->close());
}

// Four threads open four cameras at once: each sensor init reaches its device
// while the other three are under way too.
void opensMeetInTheirInits(const std::array<sim::Model, 4>& models, const std::string& serials) {
    constexpr int kOpens = 4;
    static thread_local int opener = -1;
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    bool apart = false;  // a bring-up found the others not under way
    std::array<bool, kOpens> in_init{};
    std::vector<std::shared_ptr<sim::Device>> devices;
    for (int i = 0; i < kOpens; ++i) {
        devices.push_back(sim::addDevice(sim::cameraSpec(models[i], serials + std::to_string(i))));
        // Register traffic: only the sensor's init sends it, on the device its open holds.
        devices.back()->setFrameHook([&, i](uint32_t command) {
            if (opener != i || (command != CMD_READ_REGISTER && command != CMD_WRITE_REGISTER)) return;
            std::unique_lock<std::mutex> lock(mutex);
            if (in_init[i]) return;
            in_init[i] = true;
            ++arrived;
            changed.notify_all();
            if (!apart && !changed.wait_for(lock, 20s, [&] { return arrived == kOpens; })) apart = true;
        });
    }
    EvCameraService service;
    std::vector<std::shared_ptr<ICamera>> got(kOpens);
    std::vector<std::thread> threads;
    for (int i = 0; i < kOpens; ++i) {
        threads.emplace_back([&, i] {
            opener = i;
            got[i] = service.open(serials + std::to_string(i));
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const auto& device : devices) device->setFrameHook(nullptr);
    EXPECT_FALSE(apart) << "the bring-ups took turns";
    for (int i = 0; i < kOpens; ++i) {
        ASSERT_TRUE(got[i]) << i;
        EXPECT_TRUE(got[i]->isConnected());
        EXPECT_TRUE(got[i]->close());
    }
}

TEST_F(ServiceCloseTest, OpensOfCamerasOfDifferentModelsRunSideBySide) {
    opensMeetInTheirInits({sim::Model::Evk4, sim::Model::Evk5, sim::Model::Halo, sim::Model::ZarvoVisionS1},
                          "SIDEA000");
}

// Only their probes, opens and claims take turns.
TEST_F(ServiceCloseTest, OpensOfCamerasOfOneModelRunSideBySide) {
    opensMeetInTheirInits({sim::Model::Evk5, sim::Model::Evk5, sim::Model::Evk5, sim::Model::Evk5}, "SIDEB000");
}

// The closer counts every release of a device once: an open decides by it
// whether to try again after a close that let go of the device meanwhile.
TEST_F(ServiceCloseTest, TheCloserCountsEachReleaseOfADeviceOnce) {
    sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "COUNT0001"));
    CameraCloser& closer = CameraCloser::instance();
    EvCameraService service;
    struct Case {
        const char* name;
        std::function<void(std::shared_ptr<ICamera>&)> end;
        uint64_t releases;
    };
    const Case cases[] = {
        {"close", [](std::shared_ptr<ICamera>& c) { EXPECT_TRUE(c->close()); }, 1},
        {"close twice", [](std::shared_ptr<ICamera>& c) { EXPECT_TRUE(c->close() && c->close()); }, 1},
        {"stop, then close", [](std::shared_ptr<ICamera>& c) { EXPECT_TRUE(c->start() && c->stop() && c->close()); },
         1},
        {"close, init, close", [](std::shared_ptr<ICamera>& c) { EXPECT_TRUE(c->close() && c->init() && c->close()); },
         2},
        {"the closer",
         [&](std::shared_ptr<ICamera>& c) {
             closer.closeLater(c);
             EXPECT_TRUE(ended(c.get()));
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<ICamera> camera = service.open("COUNT0001");
        ASSERT_TRUE(camera);
        const uint64_t before = closer.releases("COUNT0001");
        c.end(camera);
        EXPECT_EQ(closer.releases("COUNT0001") - before, c.releases);
        EXPECT_EQ(closer.state(camera.get()), State::kNone);
    }
    // The last share of an open camera: its destructor lets go of the device.
    std::shared_ptr<ICamera> last = service.createCameraDevice(service.listCameras().at(0));
    ASSERT_TRUE(last->init());
    const uint64_t before = closer.releases("COUNT0001");
    last.reset();
    EXPECT_EQ(closer.releases("COUNT0001") - before, 1u);
    // Never opened: nothing to let go of.
    std::shared_ptr<ICamera> idle = service.createCameraDevice(service.listCameras().at(0));
    EXPECT_TRUE(idle->close());
    EXPECT_EQ(closer.releases("COUNT0001") - before, 1u);
}

}  // namespace
}  // namespace quorvix
