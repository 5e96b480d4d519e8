// Long runs of the camera on the simulated bus, outside CI (bench/long_*.sh):
//
//   long_runs lifecycle <cycles>        open, start, stop, close; the simulator's counters and the
//                                       process's thread count must come back to where they were
//   long_runs replug <cycles>           unplug and replug a streaming camera, open it again each time
//   long_runs stream <seconds> <MB/s>   a camera offering a realistic mix at that rate; the host must
//                                       keep up and lose nothing
//
// Each prints its figure on the last line and exits non-zero when the run failed.
#include <quorvix/driver/camera/base/ev_camera_service.h>

#include "sim/sim_data_endpoint.h"
#include "sim/sim_scene.h"
#include "sim/usb_sim.h"
#include "sim_camera_stream.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace quorvix;
using Clock = std::chrono::steady_clock;

const char* const kSerial = "QVXLONG0001";

int threadCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        closedir(dir);
    }
    return count;
}

bool sameCounters(const sim::Counters& a, const sim::Counters& b) {
    return a.contexts == b.contexts && a.devices == b.devices && a.handles == b.handles && a.claims == b.claims &&
           a.config_descriptors == b.config_descriptors && a.device_lists == b.device_lists &&
           a.transfers_in_flight == b.transfers_in_flight &&
           a.transfers_allocated - a.transfers_freed == b.transfers_allocated - b.transfers_freed;
}

void printCounters(const char* when, const sim::Counters& c) {
    std::printf("%s: contexts %d, devices %d, handles %d, claims %d, descriptors %d, lists %d, transfers alive %lld, "
                "in flight %d, threads %d\n",
                when, c.contexts, c.devices, c.handles, c.claims, c.config_descriptors, c.device_lists,
                static_cast<long long>(c.transfers_allocated - c.transfers_freed), c.transfers_in_flight,
                threadCount());
}

// Waits until the camera has delivered at least one event after this call.
bool seesEvents(std::atomic<uint64_t>& events, std::chrono::milliseconds within) {
    const uint64_t before = events.load();
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
        if (events.load() > before) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// What the scene sent and lost against what the host received, over a whole run.
void printSceneCounts(const char* run, int device_id, uint64_t received_events) {
    const sim::SceneStats sent = sim::sceneStats(device_id).value_or(sim::SceneStats{});
    std::printf("%s: the camera sent %llu events in %llu streams and dropped %llu at its FIFO (%.3f s of sensor time "
                "the host did not read in time); the host's callbacks received %llu events%s\n",
                run, static_cast<unsigned long long>(sent.events_sent), static_cast<unsigned long long>(sent.streams),
                static_cast<unsigned long long>(sent.events_dropped), static_cast<double>(sent.us_dropped) / 1e6,
                static_cast<unsigned long long>(received_events),
                sent.events_dropped == 0 ? "" : "; THE HOST DID NOT KEEP UP with the camera at times");
}

// The camera of the two cycle runs: a bar turning at a million events a second.
struct SceneCamera {
    std::shared_ptr<sim::Device> device = sim::addDevice(sim::cameraSpec(sim::Model::ZarvoVisionS1, kSerial));
    std::unique_ptr<sim::Generator> player = sim::playScene(device->id(), scene());

    static sim::Scene scene() {
        sim::Scene s;
        s.events_per_second = 1e6;
        return s;
    }
};

int lifecycle(int cycles) {
    SceneCamera sim_camera;
    EvCameraService service;
    const sim::Counters before = sim::counters();
    const int threads_before = threadCount();
    printCounters("before", before);
    int failures = 0;
    uint64_t received = 0;
    const auto begin = Clock::now();
    for (int i = 1; i <= cycles; ++i) {
        std::atomic<uint64_t> events{0};
        std::shared_ptr<ICamera> camera = service.open(kSerial);
        bool ok = camera != nullptr;
        if (ok) {
            camera->registerEventBatchCallback(
                [&](Event2D* first, Event2D* last) { events += static_cast<uint64_t>(last - first); });
            ok = camera->start() && seesEvents(events, std::chrono::milliseconds(2000));
            ok = camera->stop() && ok;
            ok = camera->close() && ok;
        }
        camera.reset();
        received += events.load();
        const bool clean = sameCounters(sim::counters(), before) && threadCount() == threads_before;
        if (!ok || !clean) {
            ++failures;
            std::printf("cycle %d: %s%s\n", i, ok ? "" : "failed ", clean ? "" : "left something alive");
            printCounters("now", sim::counters());
        }
        if (i % 10 == 0 || i == cycles) {
            std::printf("%d cycles, %.2f s each\n", i,
                        std::chrono::duration<double>(Clock::now() - begin).count() / i);
            std::fflush(stdout);
        }
    }
    printCounters("after", sim::counters());
    printSceneCounts("lifecycle", sim_camera.device->id(), received);
    const auto violations = sim::violations();
    std::printf("lifecycle: %d cycles, %d failed, %zu simulator violations, counters %s, threads %d -> %d\n", cycles,
                failures, violations.size(), sameCounters(sim::counters(), before) ? "unchanged" : "CHANGED",
                threads_before, threadCount());
    return failures == 0 && violations.empty() && threadCount() == threads_before ? 0 : 1;
}

int replug(int cycles) {
    SceneCamera sim_camera;
    std::shared_ptr<sim::Device>& device = sim_camera.device;
    EvCameraService service;
    const sim::Counters before = sim::counters();
    const int threads_before = threadCount();
    int failures = 0;
    uint64_t received = 0;
    const auto begin = Clock::now();
    for (int i = 1; i <= cycles; ++i) {
        std::atomic<uint64_t> events{0};
        std::shared_ptr<ICamera> camera = service.open(kSerial);
        bool ok = camera != nullptr;
        if (ok) {
            camera->registerEventBatchCallback(
                [&](Event2D* first, Event2D* last) { events += static_cast<uint64_t>(last - first); });
            ok = camera->start() && seesEvents(events, std::chrono::milliseconds(2000));
        }
        // Pulled out while streaming: the application notices, stops and closes.
        device->unplug();
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (camera && camera->isConnected() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (camera && camera->isConnected()) {
            ok = false;
            std::printf("cycle %d: the camera still reports connected after the unplug\n", i);
        }
        if (camera) {
            camera->stop();
            camera->close();
        }
        camera.reset();
        received += events.load();
        device->replug();
        if (!ok) {
            ++failures;
            std::printf("cycle %d failed\n", i);
        }
        if (i % 10 == 0 || i == cycles) {
            std::printf("%d cycles, %.2f s each\n", i,
                        std::chrono::duration<double>(Clock::now() - begin).count() / i);
            std::fflush(stdout);
        }
    }
    service.refresh();
    const bool clean = sameCounters(sim::counters(), before) && threadCount() == threads_before;
    printCounters("after", sim::counters());
    printSceneCounts("replug", device->id(), received);
    const auto violations = sim::violations();
    std::printf("replug: %d cycles, %d failed, %zu simulator violations, counters and threads %s\n", cycles, failures,
                violations.size(), clean ? "unchanged" : "CHANGED");
    return failures == 0 && violations.empty() && clean ? 0 : 1;
}

// The host's queue is unbounded (a camera does not wait, so the host keeps what it
// cannot decode yet); past this the run ends early rather than exhaust the machine's memory.
constexpr uint64_t kMaxHostQueue = 2ull << 30;

// The simulated camera offers the stream at a fixed rate and drops what its FIFO
// cannot hold; the figure is what the host received over the time it took.
int stream(int seconds, double megabytes_per_second) {
    bench::quietLog();
    const auto& raw = bench::stream();
    const double reference_before = bench::decodeOnlyRate(1.0);

    auto device = sim::addDevice(sim::cameraSpec(sim::Model::ZarvoVisionS1, kSerial));
    sim::DataEndpoint data(device->id());
    EvCameraService service;
    std::shared_ptr<ICamera> camera = service.open(kSerial);
    if (!camera) {
        std::printf("stream: cannot open the simulated camera\n");
        return 1;
    }
    std::mutex mutex;
    uint64_t received = 0, events = 0, queue = 0, queue_peak = 0;  // under mutex
    std::atomic<int64_t> last_delivery_ns{0};
    camera->registerEventBatchCallback([&](Event2D*, Event2D*) {
        last_delivery_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    });
    camera->setStatisticsCallback([&](const EvCameraStatisticInfo& s) {
        // Read at the report, so that the queue is what waited in the host at
        // that moment: bytes in transfers or buffers that were not decoded yet.
        const uint64_t transferred = data.stats().bytes_transferred;
        std::lock_guard<std::mutex> guard(mutex);
        received += s.bandwidth_byte;
        events += s.events_count;
        queue = transferred > received ? transferred - received : 0;
        queue_peak = std::max(queue_peak, queue);
    });
    if (!camera->start()) {
        std::printf("stream: cannot start\n");
        return 1;
    }
    // Started after the camera's start has drained the endpoint, so every byte produced is the camera's to take.
    data.reset();
    const auto begin = Clock::now();
    auto generator = data.startGenerator(sim::bufferSource(raw, true), megabytes_per_second * 1e6, 1u << 20);
    bool stopped_early = false;
    const auto due = begin + std::chrono::seconds(seconds);
    for (int tick = 1; Clock::now() < due; ++tick) {
        std::this_thread::sleep_until(std::min(due, begin + std::chrono::seconds(tick)));
        const sim::DataEndpointStats sent = data.stats();
        std::lock_guard<std::mutex> guard(mutex);
        std::printf("%4d s: sent %9.1f MB, received %9.1f MB, dropped at the camera %llu bytes, host queue %7.1f MB\n",
                    tick, static_cast<double>(sent.bytes_transferred) / 1e6, static_cast<double>(received) / 1e6,
                    static_cast<unsigned long long>(sent.bytes_dropped), static_cast<double>(queue) / 1e6);
        std::fflush(stdout);
        if (queue > kMaxHostQueue) {
            stopped_early = true;
            break;
        }
    }
    generator->stop();
    const double produce_seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // The host works off its queue (stop would drop it); the last partial transfer
    // completes at its timeout. Statistics arrive once a second.
    const auto waited = [&] {
        std::lock_guard<std::mutex> guard(mutex);
        return received;
    };
    const uint64_t transferred_at_stop = data.stats().bytes_transferred;
    uint64_t seen = waited();
    for (auto still = Clock::now(); Clock::now() - still < std::chrono::seconds(3);) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const uint64_t now_received = waited();
        const sim::DataEndpointStats sent = data.stats();
        if (now_received >= sent.bytes_transferred && sent.pending == 0 && now_received >= transferred_at_stop) break;
        if (now_received != seen) {
            seen = now_received;
            still = Clock::now();
        }
    }
    camera->stop();
    camera->close();
    const sim::DataEndpointStats sent = data.stats();
    const double reference_after = bench::decodeOnlyRate(1.0);
    const double reference = (reference_before + reference_after) / 2;
    const double receive_seconds =
        std::chrono::duration<double>(std::chrono::nanoseconds(last_delivery_ns.load()) - begin.time_since_epoch())
            .count();
    char early_text[96];
    std::snprintf(early_text, sizeof early_text, ", stopped after %.1f s (the host's queue passed 2 GiB)",
                  produce_seconds);
    const std::string early = early_text;
    std::lock_guard<std::mutex> guard(mutex);
    const double rate = receive_seconds > 0 ? static_cast<double>(received) / receive_seconds : 0;
    // What reached the host but never came out of it; at the camera, what its FIFO dropped.
    const long long lost_in_host = static_cast<long long>(sent.bytes_transferred) - static_cast<long long>(received);
    const bool kept_up = sent.bytes_dropped == 0 && !stopped_early && receive_seconds <= produce_seconds * 1.05 + 1.5;
    std::printf("stream: %d s at %.1f MB/s asked%s: the camera produced %.1f MB and dropped %llu bytes at its FIFO "
                "(%zu MiB); the host received %.1f MB in %.1f s: %.1f MB/s, %.2f of the decoder alone (%.1f MB/s), "
                "%.1f Mev/s; %lld bytes lost in the host; its queue peaked at %.1f MB. %s\n",
                seconds, megabytes_per_second, stopped_early ? early.c_str() : "",
                static_cast<double>(sent.bytes_produced) / 1e6, static_cast<unsigned long long>(sent.bytes_dropped),
                sim::kDefaultFifoCapacity >> 20, static_cast<double>(received) / 1e6, receive_seconds, rate / 1e6,
                rate / reference, reference / 1e6, static_cast<double>(events) / receive_seconds / 1e6, lost_in_host,
                static_cast<double>(queue_peak) / 1e6,
                kept_up ? "The host kept up."
                        : "THE HOST COULD NOT KEEP UP with the asked rate: a camera loses what its FIFO cannot hold.");
    return kept_up && lost_in_host == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string run = argc > 1 ? argv[1] : "";
    if (!sim::reset()) return 1;
    if (run == "lifecycle" && argc == 3) return lifecycle(std::atoi(argv[2]));
    if (run == "replug" && argc == 3) return replug(std::atoi(argv[2]));
    if (run == "stream" && argc == 4) return stream(std::atoi(argv[2]), std::atof(argv[3]));
    std::fprintf(stderr, "usage: %s lifecycle <cycles> | replug <cycles> | stream <seconds> <MB/s>\n", argv[0]);
    return 2;
}
