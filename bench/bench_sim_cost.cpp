// What the simulated camera costs the machine it shares with the host: the
// CPU time of the whole process (the scene's device thread, the host's
// transfer and pipeline threads, the callback) over a stretch of the sensor's
// own time, as a fraction of one core, with the context switches a second.
//
//   build/bench/bench_sim_cost [--benchmark_filter=...]   QUORVIX_BENCH_SECONDS=5 by default
//
// The camera is opened and streamed as an application does; "idle" is the same
// camera opened and not started, the sensor's clock off.
#include <quorvix/base/logging/logger.h>
#include <quorvix/driver/camera/base/ev_camera_service.h>

#include "sim/sim_scene.h"
#include "sim/usb_sim.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

namespace {

using namespace quorvix;

const char* const kSerial = "QVXCOST001";

double sensorSeconds() {
    const char* text = std::getenv("QUORVIX_BENCH_SECONDS");
    const double seconds = text ? std::atof(text) : 5.0;
    return seconds > 0 ? seconds : 5.0;
}

struct Usage {
    double cpu_s = 0;
    long switches = 0;
};

Usage usage() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return {seconds(u.ru_utime) + seconds(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw};
}

// rate < 0: the camera open and not streaming.
void SimulatedCameraCost(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const bool streaming = rate >= 0;
    Logger::Instance().setLogLevel(LOG_ERROR);
    sim::reset();
    std::shared_ptr<sim::Device> device = sim::addDevice(sim::cameraSpec(sim::Model::ZarvoVisionS1, kSerial));
    sim::Scene scene;
    scene.events_per_second = streaming ? rate : 0;
    std::unique_ptr<sim::Generator> player = sim::playScene(device->id(), scene);
    sim::SensorClock clock = sim::deviceSensorClock(device->id());
    EvCameraService service;
    std::shared_ptr<ICamera> camera = service.open(kSerial);
    if (!camera) {
        state.SkipWithError("the simulated camera did not open");
        return;
    }
    std::atomic<uint64_t> events{0};
    camera->registerEventBatchCallback(
        [&events](Event2D* first, Event2D* last) { events += static_cast<uint64_t>(last - first); });
    if (streaming && !camera->start()) {
        state.SkipWithError("the camera did not start");
        return;
    }
    const double span = sensorSeconds();
    double cores = 0, switches = 0;
    for (auto _ : state) {
        // Sensor time, not the wall clock, bounds the span: the figure is per second of what the camera sends.
        const auto begin_wall = std::chrono::steady_clock::now();
        const std::optional<sim::SensorTime> begin = streaming ? clock() : std::nullopt;
        const Usage before = usage();
        std::this_thread::sleep_for(std::chrono::duration<double>(span));
        const Usage after = usage();
        const std::optional<sim::SensorTime> end = streaming ? clock() : std::nullopt;
        const double covered =
            begin && end ? static_cast<double>(end->us - begin->us) * 1e-6
                         : std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_wall).count();
        cores = (after.cpu_s - before.cpu_s) / covered;
        switches = static_cast<double>(after.switches - before.switches) / covered;
        state.SetIterationTime(covered);
    }
    if (streaming) camera->stop();
    camera->close();
    camera.reset();
    player.reset();
    const sim::SceneStats sent = sim::sceneStats(device->id()).value_or(sim::SceneStats{});
    state.counters["cores"] = cores;
    state.counters["switches_per_s"] = switches;
    state.counters["events_received"] = static_cast<double>(events.load());
    state.counters["events_sent"] = static_cast<double>(sent.events_sent);
    state.counters["events_dropped"] = static_cast<double>(sent.events_dropped);
    state.SetLabel(streaming ? "streaming" : "idle");
}

BENCHMARK(SimulatedCameraCost)
    ->ArgName("events_per_s")
    ->Arg(-1)
    ->Arg(0)
    ->Arg(100000)
    ->Arg(200000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
