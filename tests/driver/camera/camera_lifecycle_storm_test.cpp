// Two application threads open, start, stop, close, let go of, unplug and
// replug three cameras at random (seeded: the seed is printed, and
// QUORVIX_STORM_SEED replays it) while each camera's callbacks list and open
// cameras too. It must end with every camera closed, every device released
// and nothing hung; the sanitizer trees run it too.
#include <gtest/gtest.h>
#include <quorvix/base/logging/logger.h>
#include <quorvix/driver/camera/base/camera_closer.h>
#include <quorvix/driver/camera/base/ev_camera_service.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/camera/sim_camera_support.h"
#include "sim/sim_scene.h"
#include "sim/usb_sim.h"
#include "support/sim_fixture.h"

#ifndef QUORVIX_STORM_SECONDS
#define QUORVIX_STORM_SECONDS 6
#endif

namespace quorvix {
namespace {

using namespace std::chrono_literals;

constexpr int kCameras = 3;
const std::array<std::string, kCameras> kSerials = {"STORM0001", "STORM0002", "STORM0003"};
// Two of one model, whose opens take turns, and one of another.
const std::array<sim::Model, kCameras> kModels = {sim::Model::Evk4, sim::Model::Evk4, sim::Model::Halo};

unsigned stormSeed() {
    if (const char* given = std::getenv("QUORVIX_STORM_SEED"))
        return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
    return std::random_device{}();
}

// Ends the process when the storm has not ended in time: a hang is a failure within its own bound.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, unsigned seed)
        : thread_([this, limit, seed] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!changed_.wait_for(lock, limit, [&] { return done_; })) {
                  std::printf("the storm with seed %u hung\n", seed);
                  std::fflush(stdout);
                  std::_Exit(1);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

class LifecycleStormTest : public test::SimTest {
protected:
    void TearDown() override {
        Logger::Instance().setLogLevel(LOG_INFO);
        SimTest::TearDown();
    }
};

TEST_F(LifecycleStormTest, TwoThreadsAndTheCallbacksOfThreeCamerasOpenStopCloseAndUnplug) {
    const unsigned seed = stormSeed();
    std::printf("storm seed: %u (QUORVIX_STORM_SEED=%u replays it)\n", seed, seed);
    std::fflush(stdout);
    const Watchdog watchdog(std::chrono::seconds(QUORVIX_STORM_SECONDS + 240), seed);
    // The refusals and failed opens of a storm are expected; only a fatal line would matter.
    Logger::Instance().setLogLevel(LOG_FATAL);

    std::vector<std::shared_ptr<sim::Device>> devices;
    std::vector<std::unique_ptr<sim::Generator>> scenes;
    sim::Scene scene;
    scene.events_per_second = 2e5;
    for (int i = 0; i < kCameras; ++i) {
        devices.push_back(sim::addDevice(sim::cameraSpec(kModels[i], kSerials[i])));
        scenes.push_back(sim::playScene(devices.back()->id(), scene));
    }
    std::mutex plug_mutex;  // a device is unplugged or replugged by one thread at a time
    auto service = std::make_unique<EvCameraService>();
    std::atomic<EvCameraService*> target{service.get()};

    // Every camera handed out, so that the end can see each closed and gone.
    std::mutex seen_mutex;
    std::vector<std::weak_ptr<ICamera>> seen;
    std::atomic<uint64_t> callback_calls{0};
    std::atomic<uint64_t> callback_opens{0};
    // What a callback asks: a list now and then, an open more rarely; its answer is dropped there.
    const auto ask = [&](uint64_t n) {
        EvCameraService* s = target.load();
        if (s == nullptr) return;
        if (n % 20 == 0) s->listCameras();
        if (n % 60 == 0) {
            ++callback_opens;
            s->open(kSerials[(n / 60) % kCameras]);
        }
    };
    const auto watch = [&](const std::shared_ptr<ICamera>& camera) {
        {
            std::lock_guard<std::mutex> lock(seen_mutex);
            seen.push_back(camera);
        }
        camera->registerEventBatchCallback([&](Event2D*, Event2D*) { ask(++callback_calls); });
        camera->setStatisticsCallback([&](const EvCameraStatisticInfo&) { ask(++callback_calls * 60); });
    };

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(QUORVIX_STORM_SECONDS);
    std::array<uint64_t, 2> actions{};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(seed + static_cast<unsigned>(t));
            std::map<int, std::shared_ptr<ICamera>> held;
            while (std::chrono::steady_clock::now() < deadline) {
                const int which = static_cast<int>(random() % kCameras);
                const auto found = held.find(which);
                ICamera* camera = found == held.end() ? nullptr : found->second.get();
                ++actions[t];
                try {
                    switch (random() % 9) {
                        case 0:
                        case 1:
                            // Registered again on every answer: an init after a stop drops the registrations.
                            if (std::shared_ptr<ICamera> opened = service->open(kSerials[which])) {
                                watch(opened);
                                opened->start();
                                held[which] = std::move(opened);
                            }
                            break;
                        case 2:
                            if (camera) camera->start();
                            break;
                        case 3:
                            if (camera) camera->stop();
                            break;
                        case 4:
                            if (camera) camera->close();
                            break;
                        case 5:
                            held.erase(which);
                            break;
                        case 6: {
                            std::lock_guard<std::mutex> lock(plug_mutex);
                            if (devices[which]->attached()) devices[which]->unplug();
                            break;
                        }
                        case 7: {
                            std::lock_guard<std::mutex> lock(plug_mutex);
                            if (!devices[which]->attached()) devices[which]->replug();
                            break;
                        }
                        default:
                            service->listCameras();
                            break;
                    }
                } catch (const std::exception&) {
                    // "Camera is not inited": a start after a stop or a close
                }
                // Pacing only, so that streams run for a while between the lifecycle calls.
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
            }
            for (auto& entry : held) entry.second->close();
        });
    }
    for (std::thread& thread : threads) thread.join();

    target = nullptr;
    for (const auto& device : devices) {
        if (!device->attached()) device->replug();
    }
    service.reset();
    for (auto& generator : scenes) generator->stop();
    // Hang guards only: the closes still under way end within seconds.
    EXPECT_TRUE(test::eventually(
        [&] {
            std::lock_guard<std::mutex> lock(seen_mutex);
            for (const auto& camera : seen) {
                if (!camera.expired()) return false;
            }
            return true;
        },
        60s))
        << "a camera outlived its service and every holder";
    EXPECT_TRUE(test::eventually([] { return sim::counters().handles == 0; }, 60s)) << "a device is still open";
    std::printf("storm seed %u: %llu + %llu actions, %llu callback calls, %llu opens from callbacks, %zu cameras\n",
                seed, static_cast<unsigned long long>(actions[0]), static_cast<unsigned long long>(actions[1]),
                static_cast<unsigned long long>(callback_calls.load()),
                static_cast<unsigned long long>(callback_opens.load()), seen.size());
    EXPECT_GT(seen.size(), 0u);
}

}  // namespace
}  // namespace quorvix
