// Recording while streaming: the simulated camera streams the realistic
// EVT 3.0 mix as fast as the host takes it into a streaming camera with one
// counting event callback; each of five iterations streams once without and
// once with a recording to a file in /dev/shm, so each ratio of the two rates
// is taken on the same machine moments apart (median and range given). The file must hold every processed byte
// behind its header.
//   build/bench/bench_recording
#include "bench/sim_camera_stream.h"
#include "support/test_event_camera.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace quorvix;

// Short enough that the recording (about 1 GB) fits in memory-backed /dev/shm.
constexpr auto kStreamTime = std::chrono::seconds(2);

struct Phase {
    double seconds = 0;
    uint64_t in_time = 0;
    uint64_t processed = 0;
    uint64_t produced = 0;
    uint64_t file_body = 0;
    size_t queue_peak = 0;
    double drain_ms = 0;
    bool recorded_ok = true;
};

uint64_t fileSize(const std::string& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    return file ? static_cast<uint64_t>(file.tellg()) : 0;
}

Phase streamOnce(bench::SimCamera& sim, const std::string& record_path) {
    Phase phase;
    auto camera = sim.makeCamera();
    if (!camera) {
        phase.recorded_ok = false;
        return phase;
    }
    std::atomic<uint64_t> processed{0};
    std::atomic<uint64_t> events{0};
    camera->pipeline()->registerRawBufferCallback(
        [&](const std::vector<uint8_t>& buffer) { processed.fetch_add(buffer.size(), std::memory_order_relaxed); });
    camera->registerEventBatchCallback([&](Event2D* first, Event2D* last) {
        events.fetch_add(static_cast<uint64_t>(last - first), std::memory_order_relaxed);
    });
    const bool recording = !record_path.empty();
    if (recording) phase.recorded_ok = camera->startRecording(record_path);
    camera->start();
    phase.seconds = sim.run(kStreamTime, processed, phase.produced, phase.in_time);
    camera->stop();
    if (recording) {
        const auto begin = bench::Clock::now();
        phase.recorded_ok = camera->stopRecording() && phase.recorded_ok;
        phase.drain_ms = std::chrono::duration<double, std::milli>(bench::Clock::now() - begin).count();
        phase.queue_peak = camera->recordQueuePeak();
        // The header is the text up to and with its "% end" line.
        std::ifstream file(record_path, std::ios::binary);
        std::string line;
        uint64_t header = 0;
        while (std::getline(file, line)) {
            header += line.size() + 1;
            if (line == "% end") break;
        }
        phase.file_body = fileSize(record_path) - header;
        std::remove(record_path.c_str());
    }
    camera->close();
    phase.processed = processed.load();
    return phase;
}

void BM_Recording(benchmark::State& state) {
    bench::quietLog();
    bench::SimCamera sim;
    if (!sim.ok()) {
        state.SkipWithError("no simulated camera: run with the simulated libusb");
        return;
    }
    const std::string path = "/dev/shm/quorvix_bench_recording_" + std::to_string(::getpid()) + ".raw";
    Phase off_total, on_total;
    double drain_ms = 0;
    size_t queue_peak = 0;
    bool ok = true;
    std::vector<double> ratios;
    for (auto _ : state) {
        const Phase off = streamOnce(sim, "");
        const Phase on = streamOnce(sim, path);
        ratios.push_back((static_cast<double>(on.in_time) / on.seconds) /
                         (static_cast<double>(off.in_time) / off.seconds));
        off_total.seconds += off.seconds;
        off_total.in_time += off.in_time;
        on_total.seconds += on.seconds;
        on_total.in_time += on.in_time;
        on_total.processed += on.processed;
        on_total.produced += on.produced + off.produced;
        on_total.file_body += on.file_body;
        off_total.processed += off.processed;
        drain_ms = std::max(drain_ms, on.drain_ms);
        queue_peak = std::max(queue_peak, on.queue_peak);
        ok = ok && on.recorded_ok;
        if (on.file_body != on.processed) state.SkipWithError("the file lacks bytes the pipeline processed");
    }
    const double off_rate = static_cast<double>(off_total.in_time) / off_total.seconds;
    const double on_rate = static_cast<double>(on_total.in_time) / on_total.seconds;
    state.counters["off_MB/s"] = off_rate / 1e6;
    state.counters["recorded_MB/s"] = on_rate / 1e6;
    state.counters["ratio_on_off"] = on_rate / off_rate;
    state.counters["ratio_median"] = bench::percentile(ratios, 0.5);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["queue_peak"] = static_cast<double>(queue_peak);
    state.counters["drain_ms"] = drain_ms;
    state.counters["file_bytes_missing"] = static_cast<double>(on_total.processed - on_total.file_body);
    state.counters["lost_bytes"] =
        static_cast<double>(on_total.produced - on_total.processed - off_total.processed);
    state.counters["stop_recording_ok"] = ok ? 1 : 0;
}

}  // namespace

// Five rounds of streaming without, then with, a recording.
BENCHMARK(BM_Recording)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
