// The IMX636 camera under a sustained stream from the simulated camera
// (realistic EVT 3.0 mix, 1 MiB x 10 transfers, as fast as the host takes it):
// to one counting event callback, and to a consumer thread looping on
// getNextBatch by count (131072 events) and by time (1 ms). Throughput is
// given with the decode-only rate of the same run; bytes lost are counted.
// The hand-over latency, from the start of the block that completes a batch
// to the return of getNextBatch, is measured on the camera's own event handler
// with a waiting consumer.
//   build/bench/bench_camera
#include <quorvix/base/logging/logger.h>

#include "bench/sim_camera_stream.h"
#include "support/evt3_stream_builder.h"
#include "support/test_event_camera.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace quorvix;
using bench::Clock;

constexpr auto kStreamTime = std::chrono::seconds(3);

enum Mode : int64_t { kCallback = 0, kCountBatches = 1, kTimeBatches = 2 };

void configure(EventCamera& camera, int64_t mode) {
    if (mode == kCountBatches) camera.setBatchEventsNum(131072);
    if (mode == kTimeBatches) camera.setBatchEventsTime(1000);
}

void BM_CameraStream(benchmark::State& state) {
    bench::quietLog();
    const int64_t mode = state.range(0);
    bench::SimCamera sim;
    if (!sim.ok()) {
        state.SkipWithError("no simulated camera: run with the simulated libusb");
        return;
    }
    uint64_t processed_total = 0, in_time_total = 0, produced_total = 0, reported_bytes = 0, reported_events = 0;
    uint64_t batches_total = 0, batched_events_total = 0;
    double seconds_total = 0;
    // The machine's speed drifts: the decode-only reference brackets the stream.
    double reference = bench::decodeOnlyRate(1.0);
    for (auto _ : state) {
        auto camera = sim.makeCamera();
        if (!camera) {
            state.SkipWithError("the simulated camera did not come up");
            return;
        }
        configure(*camera, mode);
        std::atomic<uint64_t> processed{0};
        std::atomic<uint64_t> counted{0};
        camera->pipeline()->registerRawBufferCallback(
            [&](const std::vector<uint8_t>& buffer) { processed.fetch_add(buffer.size(), std::memory_order_relaxed); });
        if (mode == kCallback) {
            camera->registerEventBatchCallback([&](Event2D* first, Event2D* last) {
                counted.fetch_add(static_cast<uint64_t>(last - first), std::memory_order_relaxed);
            });
        }
        camera->setStatisticsCallback([&](const EvCameraStatisticInfo& info) {
            reported_bytes += info.bandwidth_byte;
            reported_events += info.events_count;
        });
        camera->start();
        std::atomic<bool> streaming{true};
        std::thread consumer;
        if (mode != kCallback) {
            consumer = std::thread([&] {
                std::vector<Event2D> batch;
                while (streaming.load()) {
                    camera->getNextBatch(batch);
                    if (batch.empty()) continue;
                    ++batches_total;
                    batched_events_total += batch.size();
                }
            });
        }
        uint64_t produced = 0, in_time = 0;
        seconds_total += sim.run(kStreamTime, processed, produced, in_time);
        streaming = false;
        camera->stop();
        if (consumer.joinable()) consumer.join();
        camera->close();
        processed_total += processed.load();
        in_time_total += in_time;
        produced_total += produced;
        if (processed.load() != produced) state.SkipWithError("bytes lost between the camera and the pipeline");
    }
    reference = (reference + bench::decodeOnlyRate(1.0)) / 2;
    const double rate = static_cast<double>(in_time_total) / seconds_total;
    state.counters["MB/s"] = rate / 1e6;
    state.counters["Mev/s"] = static_cast<double>(reported_events) / seconds_total / 1e6;
    state.counters["decode_only_MB/s"] = reference / 1e6;
    state.counters["ratio_to_decode"] = rate / reference;
    state.counters["lost_bytes"] = static_cast<double>(produced_total - processed_total);
    // The camera's own statistics must account for every byte the pipeline took.
    state.counters["stats_bytes_missing"] = static_cast<double>(processed_total - reported_bytes);
    if (mode != kCallback) {
        state.counters["batches/s"] = static_cast<double>(batches_total) / seconds_total;
        state.counters["batched_share"] =
            reported_events != 0 ? static_cast<double>(batched_events_total) / static_cast<double>(reported_events)
                                 : 0;
    }
}

// A producer thread plays the pipeline thread: it hands realistic blocks of
// 320 events to the camera's event handler; after a block that completed a
// batch it waits for the consumer to return before the next one, so that the
// time of that block's start is the completion time of the batch received.
void BM_BatchHandOver(benchmark::State& state) {
    bench::quietLog();
    const int64_t mode = state.range(0);
    static const std::vector<Event2D> events =
        test::makeEvt3Mix(test::Evt3Mix::kRealistic, 4u << 20, 42).expectedEvents();
    const uint64_t span = events.back().timestamp + 1;
    std::vector<double> latencies_us;
    uint64_t missed = 0;
    for (auto _ : state) {
        auto camera = std::make_shared<test::TestEventCamera>();
        camera->init();
        configure(*camera, mode);
        camera->start();  // the memory source stays idle
        EventBatchSlot& slot = mode == kCountBatches ? camera->countBatches() : camera->timeBatches();
        std::atomic<int64_t> block_start{0};
        std::atomic<uint64_t> returns{0};
        std::atomic<bool> running{true};
        std::thread consumer([&] {
            std::vector<Event2D> batch;
            while (running.load()) {
                camera->getNextBatch(batch);
                const int64_t now = Clock::now().time_since_epoch().count();
                if (!batch.empty()) latencies_us.push_back(static_cast<double>(now - block_start.load()) / 1e3);
                returns.fetch_add(1);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::vector<Event2D> block(320);
        uint64_t hand_overs = slot.handOvers();
        const auto until = Clock::now() + std::chrono::seconds(2);
        for (uint64_t loop = 0; Clock::now() < until; ++loop) {
            for (size_t at = 0; at + block.size() <= events.size(); at += block.size()) {
                for (size_t i = 0; i < block.size(); ++i) {
                    block[i] = events[at + i];
                    block[i].timestamp += loop * span;  // the clock goes on across loops
                }
                const uint64_t returned = returns.load();
                block_start = Clock::now().time_since_epoch().count();
                camera->feedBlock(block.data(), block.data() + block.size());
                if (slot.handOvers() == hand_overs) continue;
                hand_overs = slot.handOvers();
                const auto wait_until = Clock::now() + std::chrono::milliseconds(100);
                while (returns.load() == returned && Clock::now() < wait_until) std::this_thread::yield();
                if (returns.load() == returned) ++missed;
            }
        }
        running = false;
        camera->stop();
        consumer.join();
        camera->close();
    }
    state.counters["handovers"] = static_cast<double>(latencies_us.size());
    state.counters["p50_us"] = bench::percentile(latencies_us, 0.50);
    state.counters["p99_us"] = bench::percentile(latencies_us, 0.99);
    state.counters["missed"] = static_cast<double>(missed);
}

}  // namespace

BENCHMARK(BM_CameraStream)
    ->ArgName("mode")
    ->Arg(kCallback)
    ->Arg(kCountBatches)
    ->Arg(kTimeBatches)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_BatchHandOver)
    ->ArgName("mode")
    ->Arg(kCountBatches)
    ->Arg(kTimeBatches)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK_MAIN();
