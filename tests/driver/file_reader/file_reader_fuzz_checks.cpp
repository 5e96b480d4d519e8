#include "driver/file_reader/file_reader_fuzz_checks.h"

#include "support/raw_recording.h"
#include "support/scratch_folder.h"

#include <quorvix/base/utility/ev_file_header.h>
#include <quorvix/driver/file_reader/raw_file_reader.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <algorithm>

#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace quorvix::test {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr int kOperations = 24;

struct Outcome {
    bool threw = false;
    bool opened = false;
    std::vector<uint64_t> transcript;
    std::string fault;
};

// What the data part of the file decodes to as one stream under the head's
// rule; worked out once for both opens of one file.
class SequentialDecode {
public:
    explicit SequentialDecode(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    const RecordingDecode& decode() {
        if (!done_) {
            std::istringstream in(std::string(bytes_.begin(), bytes_.end()));
            EvFileInfo info;
            readEvFileHeader(in, info);  // the reader has read it already
            const std::vector<uint8_t> data(bytes_.begin() + static_cast<ptrdiff_t>(in.tellg()), bytes_.end());
            decode_ = decodeRecording(data, info.start_timestamp);
            done_ = true;
        }
        return decode_;
    }

private:
    const std::vector<uint8_t>& bytes_;
    bool done_ = false;
    RecordingDecode decode_;
};

size_t firstAt(const std::vector<Event2D>& events, uint64_t ts) {
    return static_cast<size_t>(std::lower_bound(events.begin(), events.end(), ts,
                                                [](const Event2D& e, uint64_t t) { return e.timestamp < t; }) -
                               events.begin());
}

// Where a seek by time lands in `events`, when the clock never steps back:
// on the first event at or after ts.
bool seekLandsRight(const std::vector<Event2D>& events, uint64_t ts, uint64_t index, bool rising) {
    return !rising || index == firstAt(events, ts);
}

// Draws the operations: any generator that replays from its seed will do, and
// seeding a Mersenne twister costs more than a small input's reads.
class SplitMix64 {
public:
    explicit SplitMix64(uint64_t seed) : state_(seed) {}
    uint64_t operator()() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

private:
    uint64_t state_;
};

// The whole read, seeks and then `operations` operations drawn from the seed,
// on one reader of the file whose decode is `decode`. Without an export path
// the drawn exports are left out.
void exercise(RawFileReader& reader, SequentialDecode& decode, uint64_t seed, int operations,
              const std::string& export_path, Outcome& out) {
    uint64_t start = 0, end = 0, total = 0;
    reader.getStartTime(start);
    reader.getEndTime(end);
    reader.getEventCount(total);
    auto& t = out.transcript;
    t.insert(t.end(), {start, end, total});
    if (start > end) out.fault = "start after end";

    uint64_t triggers = 0;
    reader.registerTriggerInCallback([&triggers](const EventTriggerIn&) { ++triggers; });

    RawFileReader::Bookmark first, last;
    if (!reader.getRawFileBookmark(start, first) || first.timestamp != start || first.event_count != 0) {
        out.fault = "no first bookmark at the start";
    }
    if (!reader.getRawFileBookmark(end, last) || last.timestamp != end || last.event_count != total) {
        out.fault = "no last bookmark at the end";
    }

    // The whole recording by count is its sequential decode, and a seek by
    // index stands on the event of that number.
    const RecordingDecode& decoded = decode.decode();
    const std::vector<Event2D>& oracle = decoded.events;
    if (oracle.size() != total) out.fault = "the event count is not the decode's";
    if (!oracle.empty() && start != std::min(decoded.start, kMax - 2)) out.fault = "the start is not the head's time base";
    // Where the clock steps back, or below the start, "the first event at a
    // time" has no one meaning.
    const bool rising = decoded.clock_rises && (oracle.empty() || oracle.front().timestamp >= start);
    reader.seekToEventIndex(0);
    std::vector<Event2D> all;
    for (int guard = 0; guard < 100000; ++guard) {
        const uint64_t before = reader.getCurrentEventIndex();
        const auto batch = reader.readEvents(1 + all.size() % 997);
        if (batch->empty()) break;
        if (batch->size() > total - before) out.fault = "a read past the event count";
        all.insert(all.end(), batch->begin(), batch->end());
    }
    if (!sameEvents(all, oracle)) out.fault = "a whole read is not the sequential decode";
    t.push_back(triggers);
    SplitMix64 pick(seed);
    for (int i = 0; i < 8 && total > 0 && out.fault.empty(); ++i) {
        if (!reader.seekToEventIndex(pick() % total)) out.fault = "a seek by index within the recording failed";
        const uint64_t at = reader.getCurrentEventIndex();
        const auto next = reader.readEvents(1);
        if (at < total && (next->size() != 1 || !sameEvent((*next)[0], oracle[at]))) {
            out.fault = "a seek by index stands on another event";
        }
    }

    SplitMix64 rng(~seed);
    auto stamp = [&] {
        switch (rng() % 6) {
            case 0: return start;
            case 1: return end;
            case 2: return end + 1;
            case 3: return start == 0 ? kMax : start - 1;
            default: return end > start ? start + rng() % (end - start + 1) : start;
        }
    };
    auto count = [&]() -> uint64_t {
        switch (rng() % 5) {
            case 0: return 0;
            case 1: return 1;
            case 2: return kMax;
            default: return rng() % (total + 2);
        }
    };
    for (int op = 0; op < operations && out.fault.empty(); ++op) {
        const uint64_t index_before = reader.getCurrentEventIndex();
        std::shared_ptr<std::vector<Event2D>> batch;
        bool by_count = false;
        switch (rng() % 9) {
            case 0: {
                // A seek by time stands where the sequential decode first
                // reaches the time, and reads on from there as it does.
                const uint64_t ts = stamp();
                const bool landed = reader.seekToTimestamp(ts);
                t.push_back(landed);
                if (!landed && rising && ts >= start && ts <= end) {
                    out.fault = "a seek by time within the recording failed";
                }
                if (!landed) break;
                const uint64_t at = reader.getCurrentEventIndex();
                if (!seekLandsRight(oracle, ts, at, rising)) {
                    out.fault = "a seek by time to " + std::to_string(ts) + " stands on event " + std::to_string(at) +
                                ", not on the decode's first at that time";
                }
                const auto next = reader.readEvents(3);
                for (size_t k = 0; k < next->size() && out.fault.empty(); ++k) {
                    if (at + k >= oracle.size() || !sameEvent((*next)[k], oracle[at + k])) {
                        out.fault = "a read after a seek by time is not the decode's";
                    }
                }
                t.push_back(next->size());
                break;
            }
            case 1: t.push_back(reader.seekToEventIndex(count())); break;
            case 2: batch = reader.readEvents(count()); by_count = true; break;
            case 3: batch = reader.readEventsByTimeInterval(count()); break;
            case 4: batch = reader.readEventsFromTimestamp(stamp(), count()); break;
            case 5: batch = reader.readEventsFromEventIndex(count(), count()); break;
            case 6: batch = reader.readEventsByTimeIntervalFromTimestamp(stamp(), rng() % 5000); break;
            case 7: batch = reader.readEventsByTimeIntervalFromEventIndex(count(), rng() % 5000); break;
            default: {
                const uint64_t a = stamp(), b = stamp();
                if (export_path.empty()) break;
                const bool exported = reader.exportEventsToRaw(a, b, export_path);
                t.push_back(exported);
                // Reopened, the export holds the events of [a, b), an end past
                // the recording's taking all to the end of the data. (A jump
                // that the clock scan refuses may leave the end below the last event.)
                const bool comparable = rising && a <= b && (oracle.empty() || oracle.back().timestamp <= end);
                const size_t from = firstAt(oracle, a), to = b > end ? oracle.size() : firstAt(oracle, b);
                if (!exported && comparable && from < to) {
                    out.fault = "export [" + std::to_string(a) + ", " + std::to_string(b) +
                                ") refused, though it holds " + std::to_string(to - from) + " events";
                }
                if (exported && comparable) {
                    RawFileReader again(export_path);
                    uint64_t count = 0;
                    if (!again.open() || !again.getEventCount(count) || count != to - from ||
                        !sameEvents(*again.readEvents(count), {oracle.begin() + static_cast<ptrdiff_t>(from),
                                                               oracle.begin() + static_cast<ptrdiff_t>(to)})) {
                        out.fault = "export [" + std::to_string(a) + ", " + std::to_string(b) +
                                    ") does not reopen with the range's events (" + std::to_string(count) +
                                    " events, not " + std::to_string(to - from) + ")";
                    }
                }
                break;
            }
        }
        if (batch) {
            if (by_count && index_before <= total && batch->size() > total - index_before) {
                out.fault = "a read past the event count";
            }
            t.push_back(batch->size());
            if (!batch->empty()) t.insert(t.end(), {batch->front().timestamp, batch->back().x});
            for (const Event2D& e : *batch) {
                if (e.x >= 1280 || e.y >= 720) out.fault = "an event outside the sensor";
            }
        }
        const uint64_t index = reader.getCurrentEventIndex();
        if (index > total + 1) out.fault = "an index beyond the recording";
        t.insert(t.end(), {index, reader.getCurrentTimestamp(), triggers});
    }
}

Outcome openAndExercise(const std::string& path, SequentialDecode& decode, uint64_t seed, int operations,
                        const std::string& export_path) {
    Outcome out;
    RawFileReader reader(path);
    try {
        out.opened = reader.open();
    } catch (const std::runtime_error& e) {
        out.threw = true;
        if (std::string(e.what()).rfind("Failed to read file header from: " + path + " (line \"", 0) != 0) {
            out.fault = std::string("open throws an error that names no file and line: ") + e.what();
        }
    } catch (const std::exception& e) {
        out.threw = true;
        out.fault = std::string("open throws an error of another kind: ") + e.what();
    }
    if (out.opened) exercise(reader, decode, seed, operations, export_path, out);
    return out;
}

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}


// One input file for the whole run, rewritten in place: creating and
// removing a file per input is most of a small input's cost.
void rewrite(const std::string& path, const std::vector<uint8_t>& bytes) {
    static const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const auto fail = [&path] { return std::runtime_error("cannot rewrite " + path + ": " + std::strerror(errno)); };
    if (fd < 0 || ::ftruncate(fd, 0) != 0) throw fail();
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw fail();
        done += static_cast<size_t>(n);
    }
}

}  // namespace

std::string checkFileReaderInput(const uint8_t* data, size_t size) {
    if (size < 9) return "";
    static ScratchFolder dir("quorvix-fuzz");
    const std::string path = dir.file("input.raw");
    const std::string index = RawFileReader::indexPathFor(path);
    const std::string exported = dir.file("export.raw");
    ::unlink(index.c_str());

    std::vector<uint8_t> bytes;
    if (data[0] & 1) {
        EvFileInfo info;
        info.start_timestamp = uint64_t{data[1]} | uint64_t{data[2]} << 8 | uint64_t{data[3]} << 16 |
                               uint64_t{data[4]} << 24;
        info.serial_number = "fuzz";
        const std::string header = generateEvFileHeader(info);
        bytes.assign(header.begin(), header.end());
        bytes.insert(bytes.end(), data + 9, data + size);
    } else {
        bytes.assign(data + 9, data + size);
    }
    rewrite(path, bytes);
    uint64_t seed = 0;
    for (int i = 1; i < 9; ++i) seed = seed << 8 | data[i];

    SequentialDecode decode(bytes);
    const Outcome built = openAndExercise(path, decode, seed, kOperations, exported);
    if (!built.fault.empty()) return "first open: " + built.fault;
    const ino_t written = inodeOf(index);
    const Outcome loaded = openAndExercise(path, decode, seed, kOperations, exported);
    if (!loaded.fault.empty()) return "second open: " + loaded.fault;
    if (built.threw != loaded.threw || built.opened != loaded.opened) return "the two opens disagree";
    if (built.opened && (written == 0 || inodeOf(index) != written)) return "the written index was not loaded";
    if (built.transcript != loaded.transcript) return "built and loaded indexes answer differently";
    if (inodeOf(exported) != 0) {
        // Whatever the export wrote opens again, or is refused cleanly; the
        // drawn operations ran on the recording already, so its reads and
        // seeks are what is left to check.
        const std::vector<uint8_t> written_bytes = readFile(exported);
        SequentialDecode written_decode(written_bytes);
        const Outcome again = openAndExercise(exported, written_decode, seed, 0, "");
        if (!again.fault.empty()) return "exported file: " + again.fault;
        ::unlink(exported.c_str());
        ::unlink(RawFileReader::indexPathFor(exported).c_str());
    }
    return "";
}

}  // namespace quorvix::test
