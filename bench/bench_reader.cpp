// The file reader on a generated recording of QUORVIX_BENCH_MB megabytes (1024
// by default) at 100 MB/s of data, written to QUORVIX_BENCH_DIR (/dev/shm by
// default) and removed afterwards. Every figure is printed beside a reference
// measured in the same run on the same file, and as a ratio to it:
//   build/bench/bench_reader
//   QUORVIX_BENCH_MB=256 build/bench/bench_reader
//
// References: decode-only throughput of the whole file (1 MiB reads, one
// decoder that counts); the decode time of one bookmark period of data (2 ms,
// 200 kB) for seeks; a plain 1 MiB read-and-write copy for the export; for
// reads of n events, decoding plus one copy into a result of n events, and
// for single-event reads the cost of handing out the shared result alone,
// each alternating with the read over five rounds (median, low-high).
#include "support/evt3_stream_builder.h"

#include <quorvix/base/logging/logger.h>
#include <quorvix/base/utility/ev_file_header.h>
#include <quorvix/driver/file_reader/raw_file_reader.h>
#include <quorvix/hal/data_stream/evt3_decoder.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using quorvix::test::Evt3StreamBuilder;
using Clock = std::chrono::steady_clock;

// The data rate of the generated recording. Each microsecond of event time is padded to this many
// bytes, so sizes and durations convert by this factor.
constexpr uint64_t kBytesPerUs = 100;  // 100 MB/s of data
constexpr uint64_t kStartUs = 1000000;

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Reads a positive integer from the environment; an unset, zero, negative or non-numeric value
// gives the fallback.
uint64_t envNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    const long long n = text ? std::atoll(text) : 0;
    return n > 0 ? static_cast<uint64_t>(n) : fallback;
}

// About 100 bytes per microsecond: two rows of singles and a run of sparse
// vector groups, a trigger edge every millisecond.
uint64_t writeRecording(const std::string& path, uint64_t megabytes) {
    // Writes the header first; only the event bytes after it are counted in the returned size.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    quorvix::EvFileInfo info;
    info.start_timestamp = kStartUs;
    info.serial_number = "bench";
    const std::string header = quorvix::generateEvFileHeader(info);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    // Decimal megabytes: 1024 gives 1,024,000,000 data bytes. Each loop pass adds one millisecond
    // of about 100 kB, so the total can exceed the target by at most that much.
    const uint64_t target = megabytes * 1000000;
    std::mt19937_64 rng(7);
    uint64_t written = 0;
    uint64_t t = kStartUs;
    uint8_t edge = 0;
    while (written < target) {
        Evt3StreamBuilder b;
        b.setRecordEvents(false);
        for (int us = 0; us < 1000; ++us, ++t) {
            b.time(t);
            for (int r = 0; r < 2; ++r) {
                const uint16_t y = static_cast<uint16_t>(rng() % 720);
                for (int k = 0; k < 8; ++k) b.single(static_cast<uint16_t>(rng() % 1280), y, rng() & 1);
            }
            const uint16_t y = static_cast<uint16_t>(rng() % 720);
            const uint16_t x = static_cast<uint16_t>(32 * (rng() % 30));
            const uint8_t polarity = rng() & 1;
            // Ten vector groups side by side from x, 32 pixels apart. The largest x is 32 * 29 +
            // 32 * 9 = 1216, so groups stay inside the 1280-wide sensor. The mask is the AND of
            // two random words, with bit 0 forced on so it is never empty.
            for (int g = 0; g < 10; ++g) {
                const uint64_t a = rng(), c = rng();
                b.vector(static_cast<uint16_t>(x + 32 * (g % 10)), y, polarity, static_cast<uint32_t>(a & c) | 1u);
            }
            // Padding to the data rate: the same time low again.
            const size_t due = (static_cast<size_t>(us) + 1) * kBytesPerUs / 2;
            while (b.words().size() < due) b.raw(quorvix::test::kEvt3TimeLow, t & 0xFFF);
        }
        // Toggles the trigger edge between 1 and 0 once per millisecond chunk.
        b.trigger(edge ^= 1, 0);
        const std::vector<uint8_t> bytes = b.bytes();
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        written += bytes.size();
    }
    return written;
}

struct Reference {
    double decode_mb_s = 0;
    double decode_mev_s = 0;
    double period_ms = 0;  // decode time of one bookmark period
};

// Decodes the whole file in 1 MiB reads with a decoder whose only callback counts events. The
// results are the byte and event rates and the time to decode one bookmark period. The period is
// 2000 us at 100 bytes/us, i.e. 200,000 bytes; at 1000 MB/s that takes 0.2 ms.
Reference decodeOnly(const std::string& path, uint64_t data_bytes) {
    std::ifstream in(path, std::ios::binary);
    quorvix::EVT3Decoder decoder(1280, 720);
    uint64_t events = 0;
    decoder.event_callback_ = [&](quorvix::Event2D* first, quorvix::Event2D* last) { events += last - first; };
    std::vector<uint8_t> buffer(1 << 20);
    const auto from = Clock::now();
    for (;;) {
        in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize n = in.gcount();
        if (n <= 0) break;
        // Only an even number of bytes is decoded, since EVT 3.0 words are two bytes; a read of
        // 1,048,575 bytes passes 1,048,574.
        decoder.decode(buffer.data(), buffer.data() + (n & ~std::streamsize{1}));
    }
    const double s = seconds(from);
    Reference r;
    r.decode_mb_s = static_cast<double>(data_bytes) / s / 1e6;
    r.decode_mev_s = static_cast<double>(events) / s / 1e6;
    r.period_ms = 2000.0 * kBytesPerUs / (r.decode_mb_s * 1e6) * 1e3;
    return r;
}

// Copies `bytes` from the start of one file into another in 1 MiB pieces. The time includes
// closing the output.
double copyMbPerSecond(const std::string& from_path, const std::string& to_path, uint64_t bytes) {
    std::ifstream in(from_path, std::ios::binary);
    std::ofstream out(to_path, std::ios::binary | std::ios::trunc);
    std::vector<char> piece(1 << 20);
    const auto from = Clock::now();
    for (uint64_t left = bytes; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), left));
        in.read(piece.data(), static_cast<std::streamsize>(n));
        out.write(piece.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    out.close();
    return static_cast<double>(bytes) / seconds(from) / 1e6;
}

// Prints a figure, its reference and the ratio value / reference.
void line(const char* what, double value, const char* unit, double reference, const char* against) {
    std::printf("%-34s %10.3f %-9s reference %10.3f (%s), ratio %.3f\n", what, value, unit, reference, against,
                value / reference);
}

// Takes the copy sorted and picks the element at floor(p * size), clamped to the last one: with
// 10,000 samples p = 0.5 gives index 5000 and p = 0.99 gives 9900.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Times 10,000 seeks of each kind, alternating a random timestamp in [start, end) with a random
// event index in [0, total). Each is compared to the decode time of one bookmark period.
void seeks(quorvix::RawFileReader& reader, const char* open, const Reference& ref) {
    uint64_t start = 0, end = 0, total = 0;
    reader.getStartTime(start);
    reader.getEndTime(end);
    reader.getEventCount(total);
    std::mt19937_64 rng(11);
    std::vector<double> by_time, by_index;
    for (int i = 0; i < 10000; ++i) {
        const uint64_t ts = start + rng() % (end - start);
        auto from = Clock::now();
        reader.seekToTimestamp(ts);
        by_time.push_back(seconds(from) * 1e3);
        const uint64_t index = rng() % total;
        from = Clock::now();
        reader.seekToEventIndex(index);
        by_index.push_back(seconds(from) * 1e3);
    }
    const std::string prefix = std::string("seek ") + open + " ";
    line((prefix + "by time p50").c_str(), percentile(by_time, 0.5), "ms", ref.period_ms, "decode 2 ms of data");
    line((prefix + "by time p99").c_str(), percentile(by_time, 0.99), "ms", ref.period_ms, "decode 2 ms of data");
    line((prefix + "by index p50").c_str(), percentile(by_index, 0.5), "ms", ref.period_ms, "decode 2 ms of data");
    line((prefix + "by index p99").c_str(), percentile(by_index, 0.99), "ms", ref.period_ms, "decode 2 ms of data");
}

// The ceiling of a read of n events: decoding the data as the reader reads it
// (in chunks of its size) plus one copy of every event into a result of n
// events. Answers Mev/s over `budget` events.
double readCeiling(const std::string& path, uint64_t data_start, uint64_t n, uint64_t budget) {
    // Starts at the data offset given by the caller, so the header is not decoded.
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(data_start));
    quorvix::EVT3Decoder decoder(1280, 720);
    std::vector<quorvix::Event2D> result;
    // Room past n for the last delivery that carries the result over n.
    result.reserve(static_cast<size_t>(n) + quorvix::EVT3Decoder::kBlockSize);
    uint64_t got = 0;
    // Each delivery is appended to the result. Once it holds n or more events, they are counted
    // and the result emptied, so `got` only counts full results and a partial one left at the end
    // is not counted.
    decoder.event_callback_ = [&](quorvix::Event2D* first, quorvix::Event2D* last) {
        result.insert(result.end(), first, last);
        if (result.size() >= n) {
            got += result.size();
            result.clear();
        }
    };
    // Reads in the reader's own chunk size, so the ceiling decodes the same pieces the reader
    // does.
    std::vector<uint8_t> buffer(quorvix::RawFileReader::kReadChunkBytes);
    const auto from = Clock::now();
    while (got < budget) {
        in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize size = in.gcount();
        if (size <= 0) break;
        decoder.decode(buffer.data(), buffer.data() + (size & ~std::streamsize{1}));
    }
    return static_cast<double>(got) / seconds(from) / 1e6;
}

// Rewinds to the recording's first timestamp, then reads n events per call until `budget` events
// are read or an empty result ends the data. Returns million events per second.
double readRate(quorvix::RawFileReader& reader, uint64_t n, uint64_t budget) {
    reader.seekToTimestamp(kStartUs);
    uint64_t got = 0;
    const auto from = Clock::now();
    while (got < budget) {
        const size_t size = reader.readEvents(n)->size();
        if (size == 0) break;
        got += size;
    }
    return static_cast<double>(got) / seconds(from) / 1e6;
}

// What the result type costs alone: a shared vector handed out by value.
__attribute__((noinline)) std::shared_ptr<std::vector<quorvix::Event2D>> handOut(
    const std::shared_ptr<std::vector<quorvix::Event2D>>& result) {
    return result;
}

// Per-call cost of handing out a one-element shared vector. The sizes are summed and compared to
// `calls`, so the loop's results are used.
double handOutNs(uint64_t calls) {
    const auto result = std::make_shared<std::vector<quorvix::Event2D>>(1);
    uint64_t sizes = 0;
    const auto from = Clock::now();
    for (uint64_t i = 0; i < calls; ++i) sizes += handOut(result)->size();
    const double ns = seconds(from) * 1e9 / static_cast<double>(calls);
    return sizes == calls ? ns : 0;
}

struct Spread {
    double median, low, high;
};

// Median and range of a copy. With five rounds the median is the sorted element at index 2.
Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

// Five rounds, the read and its reference alternating; medians and spread.
constexpr int kRounds = 5;

// First compares single-event reads with the cost of the shared result alone, then reads of 1000
// and 1,000,000 events with their ceiling. Each round alternates the figure with its reference, so
// both see the same machine state. The last figure is 2000 reads of 1 ms of events each.
void reads(quorvix::RawFileReader& reader, uint64_t data_start, const std::string& path, const Reference& ref) {
    std::vector<double> single, floor;
    for (int round = 0; round < kRounds; ++round) {
        floor.push_back(handOutNs(20000000));
        // 1e3 over a rate in Mev/s gives nanoseconds per event, one event per call at n = 1: 50
        // Mev/s gives 20 ns.
        single.push_back(1e3 / readRate(reader, 1, 20000000));
    }
    const Spread s = spread(single), f = spread(floor);
    std::printf("%-34s %10.3f ns a call (%.3f-%.3f), result type alone %.3f ns (%.3f-%.3f), ratio %.3f\n",
                "read by count n=1", s.median, s.low, s.high, f.median, f.low, f.high, s.median / f.median);
    for (uint64_t n : {uint64_t{1000}, uint64_t{1000000}}) {
        std::vector<double> rate, ceiling, ratio;
        for (int round = 0; round < kRounds; ++round) {
            ceiling.push_back(readCeiling(path, data_start, n, 200000000));
            rate.push_back(readRate(reader, n, 200000000));
            // The ratio is taken per round, so its spread is that of paired measurements, not the
            // ratio of two medians.
            ratio.push_back(rate.back() / ceiling.back());
        }
        const Spread r = spread(rate), c = spread(ceiling), q = spread(ratio);
        const std::string what = "read by count n=" + std::to_string(n);
        std::printf("%-34s %10.3f Mev/s (%.1f-%.1f), ceiling %.3f (%.1f-%.1f, decode + one copy), ratio %.3f "
                    "(%.3f-%.3f), decode only %.3f\n",
                    what.c_str(), r.median, r.low, r.high, c.median, c.low, c.high, q.median, q.low, q.high,
                    ref.decode_mev_s);
    }
    reader.seekToTimestamp(kStartUs);
    uint64_t got = 0;
    const auto from = Clock::now();
    for (int i = 0; i < 2000; ++i) got += reader.readEventsByTimeInterval(1000)->size();
    line("read by time 1 ms", static_cast<double>(got) / seconds(from) / 1e6, "Mev/s", ref.decode_mev_s,
         "decode only");
}

}  // namespace

// Log output is limited to errors so it does not mix with the figures. The working directory name
// ends in the process id, so runs at the same time use separate files.
int main() {
    quorvix::Logger::Instance().setLogLevel(quorvix::LOG_ERROR);
    const uint64_t megabytes = envNumber("QUORVIX_BENCH_MB", 1024);
    const char* dir_env = std::getenv("QUORVIX_BENCH_DIR");
    const std::string dir = std::string(dir_env ? dir_env : "/dev/shm") + "/quorvix_bench_reader_" +
                            std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const std::string raw = dir + "/rec.raw";
    const std::string index = dir + "/rec.qvxidx";

    auto from = Clock::now();
    const uint64_t data_bytes = writeRecording(raw, megabytes);
    const uint64_t file_bytes = std::filesystem::file_size(raw);
    std::printf("recording: %.1f MB of data at 100 MB/s (%.2f s of events), written in %.1f s, %s\n",
                static_cast<double>(data_bytes) / 1e6, static_cast<double>(data_bytes) / kBytesPerUs / 1e6,
                seconds(from), raw.c_str());

    // The first decode only brings the file into the page cache; its figures are dropped.
    decodeOnly(raw, data_bytes);  // warms the cache
    const Reference ref = decodeOnly(raw, data_bytes);

    from = Clock::now();
    // The first open of the recording is timed as the index build, the second open of the same
    // file as the index load. The index file's size is read after both opens.
    quorvix::RawFileReader built(raw);
    if (!built.open()) return 1;
    const double build_s = seconds(from);
    line("index build", static_cast<double>(file_bytes) / build_s / 1e6, "MB/s", ref.decode_mb_s, "decode only");

    from = Clock::now();
    quorvix::RawFileReader loaded(raw);
    if (!loaded.open()) return 1;
    const double load_s = seconds(from);
    const double index_mb = static_cast<double>(std::filesystem::file_size(index)) / 1e6;
    line("index load", load_s * 1e3, "ms", build_s * 1e3, "index build");
    std::printf("%-34s %10.3f MB\n", "index size", index_mb);

    seeks(built, "first open", ref);
    seeks(loaded, "second open", ref);
    // The bookmark at the start time gives the byte offset where the events begin, which the read
    // ceilings start from.
    quorvix::RawFileReader::Bookmark first;
    uint64_t start_key = 0;
    loaded.getStartTime(start_key);
    loaded.getRawFileBookmark(start_key, first);
    reads(loaded, first.offset, raw, ref);

    uint64_t start = 0, end = 0;
    loaded.getStartTime(start);
    loaded.getEndTime(end);
    // At most 2.5 s of events, which at 100 bytes/us is 250 MB. The export starts 1000 us after
    // the first timestamp.
    const uint64_t span = std::min<uint64_t>(end - start, 2500000);  // 250 MB
    const std::string exported = dir + "/export.raw";
    from = Clock::now();
    const bool ok = loaded.exportEventsToRaw(start + 1000, start + 1000 + span, exported);
    const double export_s = seconds(from);
    // A failed export counts as zero bytes. The file is removed, and its size is then copied from
    // the start of the recording to the same path as the plain-copy reference.
    const uint64_t exported_bytes = ok ? std::filesystem::file_size(exported) : 0;
    std::filesystem::remove(exported);
    const double copy = copyMbPerSecond(raw, exported, exported_bytes);
    line("export", static_cast<double>(exported_bytes) / export_s / 1e6, "MB/s", copy, "plain 1 MiB copy");

    // Setting QUORVIX_BENCH_KEEP keeps the directory with the recording, its index and the copy.
    if (!std::getenv("QUORVIX_BENCH_KEEP")) std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
