// Decode-only throughput: each mix is generated once (QUORVIX_BENCH_MIB MiB,
// 64 by default), cut into 1 MiB buffers, and decoded whole per iteration by
// one decoder whose event callback only counts. Each mix runs on the library's
// decoder (the widest path the processor has), on the same source built with
// only its portable loop (the reference of every ratio, in the same run), and
// on the library's code with its run-time choice capped: at no wide path (what
// a processor without AVX2 runs), at AVX2, and at AVX-512 without VBMI2. It
// prints the processor's features and the path each build runs; the summary at
// the end gives medians, spread and their ratio to the portable build. The two
// row mixes also come in a fixed order (regularRows), which bounds what their
// random order costs.
//   taskset -c 5 build/bench/bench_decoder --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
#include "support/evt3_stream_builder.h"

#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/data_stream/evt3_decoder.h>

#include <benchmark/benchmark.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace quorvix::bench {
// bench/decoder_variant.cpp, built once per reference (bench/decoder.cmake).
std::unique_ptr<Decoder> makeEvt3DecoderPortable(uint16_t width, uint16_t height, const char** path);
std::unique_ptr<Decoder> makeEvt3DecoderNoWide(uint16_t width, uint16_t height, const char** path);
std::unique_ptr<Decoder> makeEvt3DecoderAvx2(uint16_t width, uint16_t height, const char** path);
std::unique_ptr<Decoder> makeEvt3DecoderAvx2Sparse(uint16_t width, uint16_t height, const char** path);
std::unique_ptr<Decoder> makeEvt3DecoderAvx512(uint16_t width, uint16_t height, const char** path);
std::unique_ptr<Decoder> makeEvt3DecoderVbmi2(uint16_t width, uint16_t height, const char** path);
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

struct Build {
    const char* label;
    std::unique_ptr<quorvix::Decoder> (*make)(uint16_t, uint16_t, const char**);
};

std::unique_ptr<quorvix::Decoder> makeLibrary(uint16_t width, uint16_t height, const char** path) {
    auto decoder = std::make_unique<quorvix::EVT3Decoder>(width, height);
    *path = decoder->vectorPath();
    return decoder;
}

// The last is the reference of the ratios.
const Build kBuilds[] = {{"library", makeLibrary},
                         {"no_wide", quorvix::bench::makeEvt3DecoderNoWide},
                         {"avx2", quorvix::bench::makeEvt3DecoderAvx2},
                         {"avx2_sparse", quorvix::bench::makeEvt3DecoderAvx2Sparse},
                         {"avx512", quorvix::bench::makeEvt3DecoderAvx512},
                         {"vbmi2", quorvix::bench::makeEvt3DecoderVbmi2},
                         {"portable", quorvix::bench::makeEvt3DecoderPortable}};
constexpr size_t kBuildCount = sizeof kBuilds / sizeof kBuilds[0];

const char* pathOf(const Build& build) {
    const char* path = "";
    build.make(1280, 720, &path);
    return path;
}

void BM_Decode(benchmark::State& state, Evt3Mix mix, bool regular) {
    quorvix::Logger::Instance().setLogLevel(quorvix::LOG_ERROR);  // random words warn on many time words
    const Stream& stream = streamFor(mix, regular);
    const char* path = "";
    std::unique_ptr<quorvix::Decoder> decoder = kBuilds[state.range(0)].make(1280, 720, &path);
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
    // The library's share of buffers on the portable loop (the references are other classes).
    if (const auto* library = dynamic_cast<const quorvix::EVT3Decoder*>(decoder.get())) {
        const quorvix::EVT3Decoder::LoopBuffers loops = library->loopBuffers();
        state.counters["portable_share"] =
            static_cast<double>(loops.portable_loop) / static_cast<double>(loops.portable_loop + loops.vector_path);
    }
    // Equal for every build of one mix: the same events.
    state.counters["checksum"] = static_cast<double>(first_pass % 1000000007u);
}

// The library and the portable build with a callback that reads every event,
// as an application's would (the counting one reads two).
void BM_DecodeSumming(benchmark::State& state, Evt3Mix mix) {
    quorvix::Logger::Instance().setLogLevel(quorvix::LOG_ERROR);
    const Stream& stream = streamFor(mix, false);
    const char* path = "";
    std::unique_ptr<quorvix::Decoder> decoder = kBuilds[state.range(0)].make(1280, 720, &path);
    uint64_t events = 0;
    uint64_t sum = 0;
    decoder->event_callback_ = [&](quorvix::Event2D* first, quorvix::Event2D* last) {
        events += static_cast<uint64_t>(last - first);
        for (const quorvix::Event2D* e = first; e != last; ++e) sum += e->timestamp + e->x + e->y + e->polarity;
    };
    uint64_t first_pass = 0;
    for (auto _ : state) {
        for (auto& buffer : const_cast<Stream&>(stream).buffers) decoder->decode(buffer);
        if (first_pass == 0) first_pass = sum;
    }
    benchmark::DoNotOptimize(sum);
    const double words = static_cast<double>(state.iterations() * stream.bytes / 2);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.bytes));
    state.counters["MB/s"] = benchmark::Counter(2 * words / 1e6, benchmark::Counter::kIsRate);
    state.counters["Gev/s"] = benchmark::Counter(static_cast<double>(events) / 1e9, benchmark::Counter::kIsRate);
    state.counters["checksum"] = static_cast<double>(first_pass % 1000000007u);
}

// n events {clock, i | y << 16} into a block on a cache line, with the widest
// stores the processor has: 4, 2 or 1 event a store.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx512f"))) void storeEvents512(quorvix::Event2D* block, size_t n, uint64_t clock) {
    const auto t = static_cast<long long>(clock);
    __m512i v = _mm512_set_epi64(3 | (5 << 16), t, 2 | (5 << 16), t, 1 | (5 << 16), t, 5 << 16, t);
    const __m512i step = _mm512_set_epi64(4, 0, 4, 0, 4, 0, 4, 0);
    size_t i = 0;
    for (; i + 32 <= n; i += 32, v = _mm512_add_epi64(v, _mm512_set_epi64(32, 0, 32, 0, 32, 0, 32, 0))) {
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            _mm512_store_si512(block + i + 4 * k,
                               _mm512_add_epi64(v, _mm512_set_epi64(4 * k, 0, 4 * k, 0, 4 * k, 0, 4 * k, 0)));
        }
    }
    for (; i + 4 <= n; i += 4, v = _mm512_add_epi64(v, step)) _mm512_store_si512(block + i, v);
    for (; i < n; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(block + i), _mm_set_epi64x(5 << 16, t));
}
__attribute__((target("avx2"))) void storeEvents256(quorvix::Event2D* block, size_t n, uint64_t clock) {
    const auto t = static_cast<long long>(clock);
    __m256i v = _mm256_set_epi64x(1 | (5 << 16), t, 5 << 16, t);
    const __m256i step = _mm256_set_epi64x(2, 0, 2, 0);
    size_t i = 0;
    // Sixteen events a turn from one pattern and constant offsets, as the decoder's full groups.
    for (; i + 16 <= n; i += 16, v = _mm256_add_epi64(v, _mm256_set_epi64x(16, 0, 16, 0))) {
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(block + i + 2 * k),
                               _mm256_add_epi64(v, _mm256_set_epi64x(2 * k, 0, 2 * k, 0)));
        }
    }
    for (; i + 2 <= n; i += 2, v = _mm256_add_epi64(v, step)) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(block + i), v);
    }
    if (i < n) _mm_store_si128(reinterpret_cast<__m128i*>(block + i), _mm_set_epi64x(5 << 16, t));
}
#endif
void storeEvents128(quorvix::Event2D* block, size_t n, uint64_t clock) {
    for (size_t i = 0; i < n; ++i) {
        const uint64_t xyp = (i & 1023) | (uint64_t{5} << 16);
        std::memcpy(reinterpret_cast<unsigned char*>(block + i), &clock, 8);
        std::memcpy(reinterpret_cast<unsigned char*>(block + i) + 8, &xyp, 8);
    }
}
using StoreEvents = void (*)(quorvix::Event2D*, size_t, uint64_t);
StoreEvents widestStores(const char** name) {
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return *name = "64-byte", storeEvents512;
    if (__builtin_cpu_supports("avx2")) return *name = "32-byte", storeEvents256;
#endif
    return *name = "16-byte", storeEvents128;
}

// The ceiling of one core for a mix: a loop that only stores the mix's events,
// 16 bytes each, into the same 320-event block (on a cache line) with the
// widest stores the processor has, and hands each full block to the same
// counting callback, with no word read. Its MB/s is the stream's bytes over the
// time to store their events, so a build's rate over it is the share of the
// ceiling that the build reaches.
void BM_StoreCeiling(benchmark::State& state, Evt3Mix mix, bool regular) {
    const Stream& stream = streamFor(mix, regular);
    uint64_t stream_events = 0;
    {
        quorvix::EVT3Decoder decoder(1280, 720);
        decoder.event_callback_ = [&](quorvix::Event2D* first, quorvix::Event2D* last) {
            stream_events += static_cast<uint64_t>(last - first);
        };
        for (auto& buffer : const_cast<Stream&>(stream).buffers) decoder.decode(buffer);
    }
    constexpr size_t kBlock = quorvix::EVT3Decoder::kBlockSize;
    std::unique_ptr<quorvix::Event2D[]> storage(new quorvix::Event2D[kBlock + 4]);
    const uintptr_t line = (reinterpret_cast<uintptr_t>(storage.get()) + 63) & ~uintptr_t{63};
    auto* block = reinterpret_cast<quorvix::Event2D*>(line);
    uint64_t events = 0;
    uint64_t check = 0;
    std::function<void(quorvix::Event2D*, quorvix::Event2D*)> callback = [&](quorvix::Event2D* first,
                                                                             quorvix::Event2D* last) {
        events += static_cast<uint64_t>(last - first);
        check += first->x + (last - 1)->y;
    };
    const char* stores = "";
    const StoreEvents store = widestStores(&stores);
    state.SetLabel(stores);
    uint64_t clock = 0;
    for (auto _ : state) {
        for (uint64_t left = stream_events; left != 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, left));
            store(block, n, ++clock);
            callback(block, block + n);
            left -= n;
        }
    }
    benchmark::DoNotOptimize(check);
    const double words = static_cast<double>(state.iterations() * stream.bytes / 2);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.bytes));
    state.counters["MB/s"] = benchmark::Counter(2 * words / 1e6, benchmark::Counter::kIsRate);
    state.counters["Gev/s"] = benchmark::Counter(static_cast<double>(events) / 1e9, benchmark::Counter::kIsRate);
    state.counters["checksum"] = 0;
}

void mixes(Evt3Mix mix, const char* name, bool regular = false) {
    for (size_t build = 0; build < kBuildCount; ++build) {
        benchmark::RegisterBenchmark((std::string("BM_Decode/") + name + "/" + kBuilds[build].label).c_str(),
                                     BM_Decode, mix, regular)
            ->Arg(static_cast<int64_t>(build))
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    if (mix == Evt3Mix::kIdle || mix == Evt3Mix::kRandom) return;  // hardly any events to store
    benchmark::RegisterBenchmark((std::string("BM_Decode/") + name + "/ceiling").c_str(), BM_StoreCeiling, mix,
                                 regular)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    if (regular || (mix != Evt3Mix::kSingles && mix != Evt3Mix::kRealistic)) return;
    for (const size_t build : {size_t{0}, kBuildCount - 1}) {
        benchmark::RegisterBenchmark(
            (std::string("BM_Decode/") + name + "/" + kBuilds[build].label + "_summing").c_str(), BM_DecodeSumming,
            mix)
            ->Arg(static_cast<int64_t>(build))
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
}

// Collects every repetition and prints, per mix, the medians and ranges of
// every build, each one's ratio of medians to the portable build and whether
// it delivered the same events.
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
        std::printf("\n%-42s %24s %26s %9s %8s\n", "mix/build [path it runs]", "MB/s median [min-max]",
                    "G events/s median [min-max]", "/portable", "sums");
        const std::string reference = std::string("/") + kBuilds[kBuildCount - 1].label;
        for (const auto& [name, portable] : samples_) {
            if (name.size() < reference.size() ||
                name.compare(name.size() - reference.size(), reference.size(), reference) != 0) {
                continue;
            }
            const std::string mix = name.substr(0, name.size() - reference.size());
            for (size_t build = 0; build < kBuildCount; ++build) {
                const auto found = samples_.find(mix + "/" + kBuilds[build].label);
                if (found == samples_.end()) continue;
                print(found->first + " [" + pathOf(kBuilds[build]) + "]", found->second, portable);
            }
            // The summing builds' sums are compared with each other; the ceiling has none.
            const auto portable_summing = samples_.find(mix + "/portable_summing");
            for (const char* extra : {"/library_summing", "/portable_summing", "/ceiling"}) {
                const auto found = samples_.find(mix + extra);
                if (found == samples_.end()) continue;
                print(found->first, found->second, portable,
                      portable_summing != samples_.end() ? &portable_summing->second : nullptr);
            }
            const auto ceiling = samples_.find(mix + "/ceiling");
            const auto library = samples_.find(mix + "/library");
            if (ceiling != samples_.end() && library != samples_.end()) {
                std::printf("%-42s %9.3f\n", (mix + " library / ceiling").c_str(),
                            median(library->second.mb) / median(ceiling->second.mb));
            }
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
    static void print(const std::string& name, const Sample& s, const Sample& portable,
                      const Sample* sums_of = nullptr) {
        const auto [mb_min, mb_max] = std::minmax_element(s.mb.begin(), s.mb.end());
        const auto [ev_min, ev_max] = std::minmax_element(s.gev.begin(), s.gev.end());
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, "%.3f", median(s.mb) / median(portable.mb));
        const double expected = sums_of != nullptr ? sums_of->checksum : portable.checksum;
        const char* sums = s.checksum == 0 ? "-" : s.checksum == expected ? "equal" : "DIFFER";
        std::printf("%-42s %8.0f [%5.0f-%5.0f] %10.3f [%6.3f-%6.3f] %9s %8s\n", name.c_str(), median(s.mb), *mb_min,
                    *mb_max, median(s.gev), *ev_min, *ev_max, ratio, sums);
    }
    std::map<std::string, Sample> samples_;
};

// The processor's name and the features the decoder's paths look up.
std::string processor() {
    std::string name = "unknown processor";
    if (FILE* info = std::fopen("/proc/cpuinfo", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, info) != nullptr) {
            const char* colon = std::strchr(line, ':');
            if (std::strncmp(line, "model name", 10) == 0 && colon != nullptr) {
                name = colon + 2;
                name.erase(name.find_last_not_of("\n") + 1);
                break;
            }
        }
        std::fclose(info);
    }
    std::string features;
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    const std::pair<const char*, bool> known[] = {
        {"avx2", __builtin_cpu_supports("avx2")},         {"avx512f", __builtin_cpu_supports("avx512f")},
        {"avx512bw", __builtin_cpu_supports("avx512bw")}, {"avx512dq", __builtin_cpu_supports("avx512dq")},
        {"avx512vl", __builtin_cpu_supports("avx512vl")}, {"avx512vbmi2", __builtin_cpu_supports("avx512vbmi2")}};
    for (const auto& [feature, present] : known) {
        if (present) features += std::string(features.empty() ? "" : " ") + feature;
    }
#endif
    return name + "; " + (features.empty() ? "none of avx2, avx512f/bw/dq/vl/vbmi2" : features);
}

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
    benchmark::AddCustomContext("processor", processor());
    for (const Build& build : kBuilds) benchmark::AddCustomContext(std::string("path of ") + build.label, pathOf(build));
    benchmark::AddCustomContext("library's choice", quorvix::EVT3Decoder(1280, 720).vectorPathReason());
    std::printf("library's decoder: %s path; %s\n", quorvix::EVT3Decoder(1280, 720).vectorPath(),
                quorvix::EVT3Decoder(1280, 720).vectorPathReason());
    Summary summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    benchmark::Shutdown();
    return 0;
}
