// Recording while streaming: the simulated camera streams the realistic
// EVT 3.0 mix as fast as the host takes it into a streaming camera with one
// counting event callback; each of five iterations streams once without, once
// with a recording to a file in /dev/shm, and once with a raw-buffer callback
// that makes only the recording's copy of each buffer (into rotating buffers,
// no file, no recording thread), so each ratio to the rate without is taken on
// the same machine moments apart (median and range given): the copy's share
// and the rest of the recording's apart. The file must hold every processed
// byte behind its header. The simulated camera is paced by the host
// (sim_camera_stream.h): the rates are what the host can take; bytes dropped
// at the camera are counted all the same. A line on stderr per round.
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
    uint64_t dropped = 0;
    size_t queue_peak = 0;
    double drain_ms = 0;
    bool recorded_ok = true;
};

uint64_t fileSize(const std::string& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    return file ? static_cast<uint64_t>(file.tellg()) : 0;
}

// The recording's copy of each raw buffer, into rotating buffers of as many as
// the recording keeps spare, as the pipeline thread makes it.
class RawCopier {
public:
    void operator()(const std::vector<uint8_t>& buffer) {
        std::vector<uint8_t>& to = buffers_[next_];
        next_ = (next_ + 1) % buffers_.size();
        to.assign(buffer.begin(), buffer.end());
    }

private:
    std::vector<std::vector<uint8_t>> buffers_ = std::vector<std::vector<uint8_t>>(8);
    size_t next_ = 0;
};

Phase streamOnce(bench::SimCamera& sim, const std::string& record_path, bool copy_only = false) {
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
    RawCopier copier;
    if (copy_only) camera->pipeline()->registerRawBufferCallback([&](const std::vector<uint8_t>& b) { copier(b); });
    const bool recording = !record_path.empty();
    if (recording) phase.recorded_ok = camera->startRecording(record_path);
    camera->start();
    phase.seconds = sim.run(kStreamTime, processed, phase.produced, phase.in_time, &phase.dropped);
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
    std::vector<double> ratios, copy_ratios;
    const auto rate = [](const Phase& phase) { return static_cast<double>(phase.in_time) / phase.seconds; };
    uint64_t dropped = 0;
    int round = 0;
    for (auto _ : state) {
        ++round;
        const Phase off = streamOnce(sim, "");
        const Phase on = streamOnce(sim, path);
        const Phase copied = streamOnce(sim, "", true);
        dropped += off.dropped + on.dropped + copied.dropped;
        std::fprintf(stderr,
                     "bench_recording: round %d: %.1f MB/s without, %.1f with a recording, %.1f with the copy alone; "
                     "%llu bytes dropped at the camera\n",
                     round, rate(off) / 1e6, rate(on) / 1e6, rate(copied) / 1e6,
                     static_cast<unsigned long long>(off.dropped + on.dropped + copied.dropped));
        ratios.push_back(rate(on) / rate(off));
        copy_ratios.push_back(rate(copied) / rate(off));
        on_total.produced += copied.produced;
        off_total.processed += copied.processed;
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
    // Streaming with only the recording's copy, to streaming without: what the copy alone costs.
    state.counters["copy_only_ratio_median"] = bench::percentile(copy_ratios, 0.5);
    state.counters["copy_only_ratio_min"] = *std::min_element(copy_ratios.begin(), copy_ratios.end());
    state.counters["copy_only_ratio_max"] = *std::max_element(copy_ratios.begin(), copy_ratios.end());
    state.counters["queue_peak"] = static_cast<double>(queue_peak);
    state.counters["drain_ms"] = drain_ms;
    state.counters["file_bytes_missing"] = static_cast<double>(on_total.processed - on_total.file_body);
    state.counters["lost_bytes"] =
        static_cast<double>(on_total.produced - on_total.processed - off_total.processed);
    state.counters["stop_recording_ok"] = ok ? 1 : 0;
    state.counters["dropped_at_camera_bytes"] = static_cast<double>(dropped);
}

}  // namespace

// Five rounds of streaming without, with a recording, and with the copy alone.
BENCHMARK(BM_Recording)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
