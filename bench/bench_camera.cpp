// The IMX636 camera under a sustained stream from the simulated camera
// (realistic EVT 3.0 mix, 1 MiB x 10 transfers, as fast as the host takes it):
// to one counting event callback, and to a consumer thread looping on
// getNextBatch by count (131072 events) and by time (1 ms), in alternation.
// Throughput is given against the decode-only rate and the batching ceiling
// of the same run (medians of five rounds, with their spread); bytes lost are counted.
// The hand-over latency, from the start of the block that completes a batch
// to the return of getNextBatch, is measured on the camera's own event handler
// with a waiting consumer. Two cameras streaming at once give each one's event
// rate against one camera alone, in alternating rounds.
// The simulated camera is paced by the host here (sim_camera_stream.h): the
// figures are what the host can take; bytes dropped at the camera are counted
// all the same. A line on stderr per phase shows the run going.
//   build/bench/bench_camera   (the batch modes alone: --benchmark_filter=batches_only:1)
#include <quorvix/base/logging/logger.h>

#include "bench/sim_camera_stream.h"
#include "support/evt3_stream_builder.h"
#include "support/test_event_camera.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorvix;
using bench::Clock;

constexpr auto kStreamTime = std::chrono::milliseconds(2000);

// kCallbackCopy: one callback that copies each block as the ceiling does, over
// the whole camera path: the ceiling with the USB path's own cost in it.
enum Mode : int64_t { kCallback = 0, kCountBatches = 1, kTimeBatches = 2, kCallbackCopy = 3 };

void configure(EventCamera& camera, int64_t mode) {
    if (mode == kCountBatches) camera.setBatchEventsNum(131072);
    if (mode == kTimeBatches) camera.setBatchEventsTime(1000);
}

constexpr size_t kCountBatch = 131072;
constexpr int kRounds = 5;
constexpr int kTwoCameraRounds = 3;
const char* const kModeNames[] = {"callback", "count", "time", "callback_copy"};
constexpr int64_t kModes[] = {kCallback, kCountBatches, kTimeBatches, kCallbackCopy};

// What one streaming run of one mode gave.
struct Run {
    double seconds = 0;
    uint64_t in_time = 0, processed = 0, produced = 0, reported_bytes = 0, reported_events = 0;
    uint64_t batches = 0, batched_events = 0, dropped = 0;
};

bool streamOnce(bench::SimCamera& sim, int64_t mode, Run& run) {
    auto camera = sim.makeCamera();
    if (!camera) return false;
    configure(*camera, mode);
    std::atomic<uint64_t> processed{0};
    std::atomic<uint64_t> counted{0};
    camera->pipeline()->registerRawBufferCallback(
        [&](const std::vector<uint8_t>& buffer) { processed.fetch_add(buffer.size(), std::memory_order_relaxed); });
    bench::BlockCopier copier(kCountBatch);
    if (mode == kCallback) {
        camera->registerEventBatchCallback([&](Event2D* first, Event2D* last) {
            counted.fetch_add(static_cast<uint64_t>(last - first), std::memory_order_relaxed);
        });
    }
    if (mode == kCallbackCopy) {
        camera->registerEventBatchCallback([&](Event2D* first, Event2D* last) { copier(first, last); });
    }
    camera->setStatisticsCallback([&](const EvCameraStatisticInfo& info) {
        run.reported_bytes += info.bandwidth_byte;
        run.reported_events += info.events_count;
    });
    camera->start();
    std::atomic<bool> streaming{true};
    std::thread consumer;
    if (mode == kCountBatches || mode == kTimeBatches) {
        consumer = std::thread([&] {
            std::vector<Event2D> batch;
            while (streaming.load()) {
                camera->getNextBatch(batch);
                if (batch.empty()) continue;
                ++run.batches;
                run.batched_events += batch.size();
            }
        });
    }
    run.seconds = sim.run(kStreamTime, processed, run.produced, run.in_time, &run.dropped);
    camera->stop();
    streaming = false;
    if (consumer.joinable()) consumer.join();
    camera->close();
    run.processed = processed.load();
    return true;
}

double median(std::vector<double> values) { return bench::percentile(std::move(values), 0.5); }
double spread(const std::vector<double>& values) {
    if (values.empty()) return 0;
    return *std::max_element(values.begin(), values.end()) - *std::min_element(values.begin(), values.end());
}

// The three modes in alternation, five rounds each, every run between two
// measurements of its references: decode-only, and the batching ceiling
// (decode plus one memcpy of each block into rotating batch-sized buffers).
void BM_CameraStream(benchmark::State& state) {
    bench::quietLog();
    bench::SimCamera sim;
    if (!sim.ok()) {
        state.SkipWithError("no simulated camera: run with the simulated libusb");
        return;
    }
    std::vector<double> to_decode[4], to_ceiling[4], rates[4], mev[4], batches_per_s[4], batched_share[4];
    std::vector<double> to_path_ceiling[4];
    std::vector<double> decode_rates, ceiling_rates;
    uint64_t lost = 0, stats_missing = 0, dropped = 0;
    const bool batches_only = state.range(0) == 1;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            double path_ceiling = 0;  // this round's callback_copy rate
            for (int64_t mode : {kCallbackCopy, kCallback, kCountBatches, kTimeBatches}) {
                if (batches_only && mode == kCallback) continue;
                const double decode_before = bench::decodeOnlyRate(0.5);
                const double ceiling_before = bench::decodeCopyRate(0.5, kCountBatch);
                Run run;
                if (!streamOnce(sim, mode, run)) {
                    state.SkipWithError("the simulated camera did not come up");
                    return;
                }
                const double decode = (decode_before + bench::decodeOnlyRate(0.5)) / 2;
                const double ceiling = (ceiling_before + bench::decodeCopyRate(0.5, kCountBatch)) / 2;
                decode_rates.push_back(decode);
                ceiling_rates.push_back(ceiling);
                const double rate = static_cast<double>(run.in_time) / run.seconds;
                std::fprintf(stderr, "bench_camera: round %d/%d, %s: %.1f MB/s, %.2f of decode-only, %llu bytes dropped\n",
                             round + 1, kRounds, kModeNames[mode], rate / 1e6, rate / decode,
                             static_cast<unsigned long long>(run.dropped));
                dropped += run.dropped;
                rates[mode].push_back(rate / 1e6);
                mev[mode].push_back(static_cast<double>(run.reported_events) / run.seconds / 1e6);
                to_decode[mode].push_back(rate / decode);
                to_ceiling[mode].push_back(rate / ceiling);
                if (mode == kCallbackCopy) path_ceiling = rate;
                to_path_ceiling[mode].push_back(rate / path_ceiling);
                lost += run.produced - run.processed;
                // The camera's own statistics must account for every byte the pipeline took.
                stats_missing += run.processed - run.reported_bytes;
                if (mode == kCountBatches || mode == kTimeBatches) {
                    batches_per_s[mode].push_back(static_cast<double>(run.batches) / run.seconds);
                    batched_share[mode].push_back(run.reported_events != 0
                                                      ? static_cast<double>(run.batched_events) /
                                                            static_cast<double>(run.reported_events)
                                                      : 0);
                }
            }
        }
    }
    state.counters["decode_only_MB/s"] = median(decode_rates) / 1e6;
    state.counters["ceiling_MB/s"] = median(ceiling_rates) / 1e6;
    state.counters["ceiling_to_decode"] = median(ceiling_rates) / median(decode_rates);
    state.counters["lost_bytes"] = static_cast<double>(lost);
    state.counters["dropped_at_camera_bytes"] = static_cast<double>(dropped);
    state.counters["stats_bytes_missing"] = static_cast<double>(stats_missing);
    for (int64_t mode : kModes) {
        if (batches_only && mode == kCallback) continue;
        const std::string name = kModeNames[mode];
        state.counters[name + "_MB/s"] = median(rates[mode]);
        state.counters[name + "_Mev/s"] = median(mev[mode]);
        state.counters[name + "_to_decode"] = median(to_decode[mode]);
        state.counters[name + "_to_decode_spread"] = spread(to_decode[mode]);
        state.counters[name + "_to_ceiling"] = median(to_ceiling[mode]);
        state.counters[name + "_to_ceiling_spread"] = spread(to_ceiling[mode]);
        if (mode == kCountBatches || mode == kTimeBatches) {
            state.counters[name + "_to_path_ceiling"] = median(to_path_ceiling[mode]);
            state.counters[name + "_to_path_ceiling_spread"] = spread(to_path_ceiling[mode]);
            state.counters[name + "_batches/s"] = median(batches_per_s[mode]);
            state.counters[name + "_batched_share"] = median(batched_share[mode]);
        }
    }
}

// One camera streaming alone, then two at once (both on the one bus, so their
// transfers share the kernel's bound on transfer memory), in alternating rounds:
// the events per second of each of the two against the one alone.
void BM_TwoCameras(benchmark::State& state) {
    bench::quietLog();
    bench::SimCamera first("BENCH0001");
    bench::SimCamera second("BENCH0002", true);
    if (!first.ok() || !second.ok()) {
        state.SkipWithError("no simulated cameras: run with the simulated libusb");
        return;
    }
    struct Streaming {
        std::shared_ptr<bench::BenchCamera> camera;
        std::atomic<uint64_t> processed{0}, events{0};
        uint64_t produced = 0, in_time = 0, dropped = 0;
        double seconds = 0;
    };
    auto open = [](bench::SimCamera& sim, Streaming& s) {
        s.camera = sim.makeCamera();
        if (!s.camera) return false;
        s.camera->pipeline()->registerRawBufferCallback([&s](const std::vector<uint8_t>& buffer) {
            s.processed.fetch_add(buffer.size(), std::memory_order_relaxed);
        });
        s.camera->registerEventBatchCallback([&s](Event2D* first_event, Event2D* last_event) {
            s.events.fetch_add(static_cast<uint64_t>(last_event - first_event), std::memory_order_relaxed);
        });
        return s.camera->start();
    };
    std::vector<double> alone, each[2];
    uint64_t refusals = 0, dropped = 0;
    const auto mev = [](const Streaming& s) {
        return static_cast<double>(s.events.load()) / s.seconds / 1e6;
    };
    for (auto _ : state) {
        for (int round = 0; round < kTwoCameraRounds; ++round) {
            {
                Streaming one;
                if (!open(first, one)) {
                    state.SkipWithError("the simulated camera did not come up");
                    return;
                }
                first.startStream(one.processed);
                std::this_thread::sleep_for(kStreamTime);
                one.seconds = first.finishStream(one.processed, one.produced, one.in_time, &one.dropped);
                one.camera->stop();
                one.camera->close();
                alone.push_back(mev(one));
                dropped += one.dropped;
                std::fprintf(stderr, "bench_camera: round %d/%d, one camera: %.1f Mev/s\n", round + 1,
                             kTwoCameraRounds, alone.back());
            }
            Streaming two[2];
            bench::SimCamera* sims[2] = {&first, &second};
            for (int i = 0; i < 2; ++i) {
                if (!open(*sims[i], two[i])) {
                    state.SkipWithError("a simulated camera did not come up");
                    return;
                }
            }
            for (int i = 0; i < 2; ++i) sims[i]->startStream(two[i].processed);
            std::this_thread::sleep_for(kStreamTime);
            for (int i = 0; i < 2; ++i) {
                two[i].seconds = sims[i]->finishStream(two[i].processed, two[i].produced, two[i].in_time,
                                                       &two[i].dropped);
            }
            // Each stream's start cleared its endpoint's counters.
            refusals += first.stats().memory_refusals + second.stats().memory_refusals;
            for (int i = 0; i < 2; ++i) {
                two[i].camera->stop();
                two[i].camera->close();
                each[i].push_back(mev(two[i]));
                dropped += two[i].dropped;
            }
            std::fprintf(stderr, "bench_camera: round %d/%d, two cameras: %.1f and %.1f Mev/s\n", round + 1, kTwoCameraRounds,
                         each[0].back(), each[1].back());
        }
    }
    const double one = median(alone);
    state.counters["one_camera_Mev/s"] = one;
    for (int i = 0; i < 2; ++i) {
        const std::string name = "camera" + std::to_string(i + 1);
        state.counters[name + "_of_two_Mev/s"] = median(each[i]);
        state.counters[name + "_of_two_to_one"] = one > 0 ? median(each[i]) / one : 0;
    }
    // Submissions the shared bound on transfer memory refused while both streamed.
    state.counters["memory_refusals"] = static_cast<double>(refusals);
    state.counters["dropped_at_camera_bytes"] = static_cast<double>(dropped);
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

// batches_only:1 leaves out the plain callback, for quicker runs of the batch modes.
BENCHMARK(BM_CameraStream)
    ->ArgName("batches_only")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_TwoCameras)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BatchHandOver)
    ->ArgName("mode")
    ->Arg(kCountBatches)
    ->Arg(kTimeBatches)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK_MAIN();
