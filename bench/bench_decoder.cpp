// Decode-only throughput: each mix is generated once (QUORVIX_BENCH_MIB MiB,
// 64 by default), cut into 1 MiB buffers, and decoded whole per iteration by
// one decoder whose event callback only counts.
//   build/bench/bench_decoder --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include "support/evt3_stream_builder.h"

#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/data_stream/evt3_decoder.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

namespace {

using quorvix::test::Evt3Mix;

constexpr size_t kBufferSize = 1u << 20;

size_t streamBytes() {
    const char* mib = std::getenv("QUORVIX_BENCH_MIB");
    const long n = mib != nullptr ? std::atol(mib) : 0;
    return static_cast<size_t>(n > 0 ? n : 64) << 20;
}

struct Stream {
    std::vector<std::vector<uint8_t>> buffers;
    size_t bytes = 0;
};

// Generated on first use and kept for the repetitions.
const Stream& streamFor(Evt3Mix mix) {
    static std::map<Evt3Mix, std::unique_ptr<Stream>> cache;
    auto& slot = cache[mix];
    if (!slot) {
        slot = std::make_unique<Stream>();
        const std::vector<uint8_t> bytes =
            quorvix::test::makeEvt3Mix(mix, streamBytes() / 2, 42 + static_cast<uint64_t>(mix), false).bytes();
        for (size_t at = 0; at < bytes.size(); at += kBufferSize) {
            const size_t n = std::min(kBufferSize, bytes.size() - at);
            slot->buffers.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(at),
                                       bytes.begin() + static_cast<ptrdiff_t>(at + n));
            slot->bytes += n;
        }
    }
    return *slot;
}

void BM_Decode(benchmark::State& state, Evt3Mix mix) {
    quorvix::Logger::Instance().setLogLevel(quorvix::LOG_ERROR);  // random words warn on many time words
    const Stream& stream = streamFor(mix);
    quorvix::EVT3Decoder decoder(1280, 720);
    quorvix::DecodeCounters counters;
    decoder.counters_ = &counters;
    uint64_t events = 0;
    uint64_t check = 0;
    decoder.event_callback_ = [&](quorvix::Event2D* first, quorvix::Event2D* last) {
        events += static_cast<uint64_t>(last - first);
        check += first->x + (last - 1)->y;
    };
    decoder.trigger_callback_ = [&](const quorvix::EventTriggerIn& t) { check += t.timestamp; };
    for (auto _ : state) {
        for (auto& buffer : const_cast<Stream&>(stream).buffers) decoder.decode(buffer);
    }
    benchmark::DoNotOptimize(check);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.bytes));
    state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    state.counters["words"] =
        benchmark::Counter(static_cast<double>(state.iterations() * stream.bytes / 2), benchmark::Counter::kIsRate);
    state.counters["stream_words"] = static_cast<double>(stream.bytes / 2);
    state.counters["events_per_word"] =
        static_cast<double>(events) / static_cast<double>(state.iterations() * stream.bytes / 2);
}

BENCHMARK_CAPTURE(BM_Decode, singles, Evt3Mix::kSingles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Decode, dense_vectors, Evt3Mix::kDenseVectors)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Decode, sparse_vectors, Evt3Mix::kSparseVectors)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Decode, realistic, Evt3Mix::kRealistic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Decode, idle, Evt3Mix::kIdle)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Decode, random, Evt3Mix::kRandom)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
