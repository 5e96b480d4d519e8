// Decode-only throughput: each mix is generated once (QUORVIX_BENCH_MIB MiB,
// 64 by default), cut into 1 MiB buffers, and decoded whole per iteration by
// one decoder whose event callback only counts. Each mix runs on the library's
// decoder (with its AVX-512 loop where the processor has it) and, as the reference
// of the same run, on the same source built with only its portable loop; the
// summary at the end gives medians, spread and their ratio. The two row mixes
// also come in a fixed order (regularRows), which bounds what their random
// order costs.
//   taskset -c 5 build/bench/bench_decoder --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
#include "support/evt3_stream_builder.h"

#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/data_stream/evt3_decoder.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace quorvix::bench {
// bench/decoder_portable.cpp: the decoder built with its portable loop only.
std::unique_ptr<Decoder> makePortableEvt3Decoder(uint16_t width, uint16_t height);
}  // namespace quorvix::bench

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

// The rows of vector_rows and mixed_rows in a fixed order with the same
// averages: 2 groups a row, 2 and 3 rows a time low in turn, singles and vector
// rows in turn with 4 and 5 single events, the clock moving 1 and 2 us in turn.
// Every branch on the stream then predicts, so its rate against the random mix
// is what the mix's unpredictability costs.
std::vector<uint8_t> regularRows(bool mixed, size_t min_words, uint64_t seed) {
    quorvix::test::Evt3StreamBuilder b;
    std::mt19937_64 rng(seed);
    uint64_t clock = 1000;
    for (unsigned turn = 0; b.words().size() < min_words; ++turn) {
        b.time(clock += 1 + turn % 2);
        for (unsigned row = 0; row < 2 + turn % 2; ++row) {
            const uint16_t y = static_cast<uint16_t>(rng() % 720);
            if (mixed && row % 2 == 1) {
                for (unsigned k = 0; k < 4 + turn % 2; ++k) {
                    const uint64_t r = rng();
                    b.single(static_cast<uint16_t>(r % 1280), y, static_cast<uint8_t>((r >> 32) & 1));
                }
                continue;
            }
            const uint16_t x = static_cast<uint16_t>(32 * (rng() % 39));
            const uint8_t polarity = static_cast<uint8_t>(rng() & 1);
            for (unsigned g = 0; g < 2; ++g) {
                b.vector(static_cast<uint16_t>(x + 32 * g), y, polarity,
                         mixed ? static_cast<uint32_t>(rng() & rng()) : 0xFFFFFFFFu);
            }
        }
    }
    return b.bytes();
}

std::vector<uint8_t> mixBytes(Evt3Mix mix, bool regular) {
    const size_t words = streamBytes() / 2;
    const uint64_t seed = 42 + static_cast<uint64_t>(mix);
    if (regular) return regularRows(mix == Evt3Mix::kMixedRows, words, seed);
    return quorvix::test::makeEvt3Mix(mix, words, seed, false).bytes();
}

// Generated on first use and kept for the repetitions.
const Stream& streamFor(Evt3Mix mix, bool regular) {
    static std::map<std::pair<Evt3Mix, bool>, std::unique_ptr<Stream>> cache;
    auto& slot = cache[{mix, regular}];
    if (!slot) {
        slot = std::make_unique<Stream>();
        const std::vector<uint8_t> bytes = mixBytes(mix, regular);
        for (size_t at = 0; at < bytes.size(); at += kBufferSize) {
            const size_t n = std::min(kBufferSize, bytes.size() - at);
            slot->buffers.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(at),
                                       bytes.begin() + static_cast<ptrdiff_t>(at + n));
            slot->bytes += n;
        }
    }
    return *slot;
}

enum Build : int64_t { kLibrary = 0, kPortable = 1 };

void BM_Decode(benchmark::State& state, Evt3Mix mix, bool regular) {
    quorvix::Logger::Instance().setLogLevel(quorvix::LOG_ERROR);  // random words warn on many time words
    const Stream& stream = streamFor(mix, regular);
    std::unique_ptr<quorvix::Decoder> decoder;
    if (state.range(0) == kLibrary) {
        decoder = std::make_unique<quorvix::EVT3Decoder>(1280, 720);
    } else {
        decoder = quorvix::bench::makePortableEvt3Decoder(1280, 720);
    }
    quorvix::DecodeCounters counters;
    decoder->counters_ = &counters;
    uint64_t events = 0;
    uint64_t check = 0;
    decoder->event_callback_ = [&](quorvix::Event2D* first, quorvix::Event2D* last) {
        events += static_cast<uint64_t>(last - first);
        check += first->x + (last - 1)->y;
    };
    decoder->trigger_callback_ = [&](const quorvix::EventTriggerIn& t) { check += t.timestamp; };
    uint64_t first_pass = 0;
    for (auto _ : state) {
        for (auto& buffer : const_cast<Stream&>(stream).buffers) decoder->decode(buffer);
        if (first_pass == 0) first_pass = check;
    }
    benchmark::DoNotOptimize(check);
    const double words = static_cast<double>(state.iterations() * stream.bytes / 2);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.bytes));
    state.counters["MB/s"] = benchmark::Counter(2 * words / 1e6, benchmark::Counter::kIsRate);
    state.counters["Gev/s"] = benchmark::Counter(static_cast<double>(events) / 1e9, benchmark::Counter::kIsRate);
    state.counters["events_per_word"] = static_cast<double>(events) / words;
    // Equal for both builds of one mix: the same events.
    state.counters["checksum"] = static_cast<double>(first_pass % 1000000007u);
}

void mixes(Evt3Mix mix, const char* name, bool regular = false) {
    for (const auto& [build, label] : {std::pair{kLibrary, "library"}, std::pair{kPortable, "portable"}}) {
        benchmark::RegisterBenchmark((std::string("BM_Decode/") + name + "/" + label).c_str(), BM_Decode, mix,
                                     regular)
            ->Arg(build)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
}

// Collects every repetition and prints, per mix, the medians and ranges of both
// builds and the ratio of their medians.
class Summary : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            Sample& s = samples_[run.run_name.function_name];
            s.mb.push_back(run.counters.at("MB/s"));
            s.gev.push_back(run.counters.at("Gev/s"));
            s.checksum = run.counters.at("checksum");
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-36s %24s %26s %9s %8s\n", "mix (library = wide where present)", "MB/s median [min-max]",
                    "G events/s median [min-max]", "MB ratio", "sums");
        for (const auto& [name, s] : samples_) {
            if (name.size() < 8 || name.compare(name.size() - 8, 8, "/library") != 0) continue;
            const std::string mix = name.substr(0, name.size() - 8);
            const auto portable = samples_.find(mix + "/portable");
            print(name, s, nullptr);
            if (portable != samples_.end()) print(mix + "/portable", portable->second, &s);
        }
    }

private:
    struct Sample {
        std::vector<double> mb, gev;
        double checksum = 0;
    };
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    static void print(const std::string& name, const Sample& s, const Sample* library) {
        const auto [mb_min, mb_max] = std::minmax_element(s.mb.begin(), s.mb.end());
        const auto [ev_min, ev_max] = std::minmax_element(s.gev.begin(), s.gev.end());
        char ratio[32] = "";
        if (library != nullptr) std::snprintf(ratio, sizeof ratio, "%.3f", median(library->mb) / median(s.mb));
        const char* sums = library == nullptr ? "" : (library->checksum == s.checksum ? "equal" : "DIFFER");
        std::printf("%-36s %8.0f [%5.0f-%5.0f] %10.3f [%6.3f-%6.3f] %9s %8s\n", name.c_str(), median(s.mb), *mb_min,
                    *mb_max, median(s.gev), *ev_min, *ev_max, ratio, sums);
    }
    std::map<std::string, Sample> samples_;
};

}  // namespace

int main(int argc, char** argv) {
    mixes(Evt3Mix::kSingles, "singles");
    mixes(Evt3Mix::kDenseVectors, "dense_vectors");
    mixes(Evt3Mix::kSparseVectors, "sparse_vectors");
    mixes(Evt3Mix::kRealistic, "realistic");
    mixes(Evt3Mix::kIdle, "idle");
    mixes(Evt3Mix::kRandom, "random");
    mixes(Evt3Mix::kVectorRows, "vector_rows");
    mixes(Evt3Mix::kMixedRows, "mixed_rows");
    mixes(Evt3Mix::kVectorRows, "vector_rows_in_order", true);
    mixes(Evt3Mix::kMixedRows, "mixed_rows_in_order", true);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Summary summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    benchmark::Shutdown();
    return 0;
}
