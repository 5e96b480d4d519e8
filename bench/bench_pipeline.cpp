// The whole streaming path on the realistic mix: an in-memory source delivers
// 1 MiB buffers (at most 10 out of its pool at once, as a camera's transfers
// are) to the pipeline thread, which decodes them for one counting event
// callback. Each iteration streams the mix once from start to stop.
//   build/bench/bench_pipeline --benchmark_repetitions=5
#include "support/evt3_stream_builder.h"
#include "support/memory_data_transfer.h"

#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/data_stream/evt3_decoder.h>
#include <quorvix/hal/pipeline/data_pipeline.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

constexpr size_t kBufferSize = 1u << 20;
constexpr size_t kInFlight = 10;

size_t streamBytes() {
    const char* mib = std::getenv("QUORVIX_BENCH_MIB");
    const long n = mib != nullptr ? std::atol(mib) : 0;
    return static_cast<size_t>(n > 0 ? n : 64) << 20;
}

void BM_Pipeline(benchmark::State& state) {
    // Each iteration replays the stream from its start: the decoder sees a clock rollback.
    quorvix::Logger::Instance().setLogLevel(quorvix::LOG_ERROR);
    static const std::vector<uint8_t> stream =
        quorvix::test::makeEvt3Mix(quorvix::test::Evt3Mix::kRealistic, streamBytes() / 2, 42, false).bytes();
    auto owned = std::make_unique<quorvix::test::MemoryDataTransfer>(kBufferSize, kInFlight);
    quorvix::test::MemoryDataTransfer* source = owned.get();
    source->setFeed(stream.data(), stream.size(), kBufferSize, 1, kInFlight);
    quorvix::DataPipeline pipeline("bench_pipeline");
    pipeline.setSource(std::move(owned));
    pipeline.setDecoder(std::make_unique<quorvix::EVT3Decoder>(1280, 720));
    quorvix::DecodeCounters counters;
    pipeline.decoder_->counters_ = &counters;
    std::atomic<uint64_t> events{0};
    pipeline.registerEventCallback([&](quorvix::Event2D* first, quorvix::Event2D* last) {
        events.fetch_add(static_cast<uint64_t>(last - first), std::memory_order_relaxed);
    });

    for (auto _ : state) {
        const uint64_t target = counters.bytes.load() + stream.size();
        pipeline.start();
        while (counters.bytes.load() < target) std::this_thread::yield();
        pipeline.stop();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.counters["events"] = benchmark::Counter(static_cast<double>(events.load()), benchmark::Counter::kIsRate);
    // The pool never grew past the buffers in flight: the queue stayed bounded.
    state.counters["pool_buffers"] = static_cast<double>(source->freeBuffers());
}

BENCHMARK(BM_Pipeline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
