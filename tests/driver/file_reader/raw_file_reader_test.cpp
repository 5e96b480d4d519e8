// Every answer of the reader against the sequential decode of the same data,
// on a first open (index built) and a second one (index loaded).
#include <quorvix/driver/file_reader/ev_file_reader.h>
#include <quorvix/driver/file_reader/raw_file_reader.h>

#include "support/evt3_stream_builder.h"
#include "support/log_capture.h"
#include "support/raw_recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

namespace quorvix::test {
namespace {

// Checks RawFileReader against decodeRecording's sequential decode of the same bytes, for five
// generated recordings: a mid-stream start, under two ms, an odd trailing byte, a header without a
// start line, and a span across a time base wrap. Each recording is opened twice, first building
// rec.qvxidx and then loading it. checkAgainstOracle runs the same seeks, reads, trigger checks
// and exports on both opens and appends every value it sees to a vector, so the two opens must
// agree number for number. checkEndEdge covers reads and exports that touch the recording's end.
struct Recording {
    const char* name;
    uint64_t start_us;
    uint64_t duration_us;
    bool mid_stream;
    bool odd_length;
    bool header_start;  // false: the header names no start timestamp
};

// Only the timestamps, for firstAt's lower_bound, which needs them in ascending order.
std::vector<uint64_t> eventTimes(const std::vector<Event2D>& events) {
    std::vector<uint64_t> t(events.size());
    std::transform(events.begin(), events.end(), t.begin(), [](const Event2D& e) { return e.timestamp; });
    return t;
}

// Index of the first time at or after t, or times.size() when there is none; e.g. times {5, 5, 9}
// with t = 6 give 2.
size_t firstAt(const std::vector<uint64_t>& times, uint64_t t) {
    return static_cast<size_t>(std::lower_bound(times.begin(), times.end(), t) - times.begin());
}

std::vector<Event2D> slice(const std::vector<Event2D>& events, size_t from, size_t to) {
    return {events.begin() + static_cast<ptrdiff_t>(from), events.begin() + static_cast<ptrdiff_t>(to)};
}

// The reads from the end and just before it, and exports with an edge there,
// each reopened: the recording's last events share its end timestamp.
void checkEndEdge(RawFileReader& reader, const std::vector<Event2D>& E, const std::string& out_dir,
                  std::vector<uint64_t>& seen) {
    const std::vector<uint64_t> times = eventTimes(E);
    uint64_t start = 0, end = 0;
    reader.getStartTime(start);
    reader.getEndTime(end);
    // One below end, except when start and end coincide: then end - 1 would fall before start, or
    // wrap around at 0.
    const uint64_t before_end = end > start ? end - 1 : start;
    for (uint64_t t : {end, before_end}) {
        SCOPED_TRACE("reads from " + std::to_string(t));
        const std::vector<Event2D> tail = slice(E, firstAt(times, t), E.size());
        EXPECT_TRUE(sameEvents(*reader.readEventsFromTimestamp(t, E.size() + 1), tail));
        // A span of end + 1 - t covers [t, end], so events stamped exactly end are included; for t
        // = end the span is 1 us.
        EXPECT_TRUE(sameEvents(*reader.readEventsByTimeIntervalFromTimestamp(t, end + 1 - t), tail));
        EXPECT_TRUE(reader.isEndReached());
        seen.push_back(tail.size());
    }

    struct Range {
        const char* name;
        uint64_t from, to;
    };
    const std::vector<Range> ranges = {
        {"start to end", start, end},          {"end to past it", end, end + 1},
        {"end to far past it", end, end + 50}, {"inner to end", (start + end) / 2, end},
        {"inner to past the end", (start + end) / 2, end + 1}, {"just before the end", before_end, end},
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE(std::string("export ") + r.name);
        const std::string path = out_dir + "/" + std::to_string(r.from) + "-" + std::to_string(r.to) + ".raw";
        // to is every event when r.to is past end, else the first event at or after r.to, so the
        // expected slice is half-open; "start to end" leaves out the events stamped end.
        const size_t from = firstAt(times, r.from), to = r.to > end ? E.size() : firstAt(times, r.to);
        std::error_code ec;
        // Both opens write the same file names, so any leftover export and its index are removed
        // first; otherwise the other open's file could be reopened in place of this export.
        std::filesystem::remove(path, ec);
        std::filesystem::remove(RawFileReader::indexPathFor(path), ec);
        // A refused export passes only when the range holds no event.
        if (!reader.exportEventsToRaw(r.from, r.to, path)) {
            EXPECT_EQ(from, to) << "refused, though the range holds events";
            continue;
        }
        RawFileReader exported(path);
        ASSERT_TRUE(exported.open());
        uint64_t count = 0;
        exported.getEventCount(count);
        EXPECT_EQ(count, to - from);
        EXPECT_TRUE(sameEvents(*exported.readEvents(count + 1), slice(E, from, to)));
        seen.push_back(count);
    }
}

// Runs the whole battery on an opened reader; `seen` gets everything it saw,
// so that two opens can be compared.
void checkAgainstOracle(RawFileReader& reader, const std::vector<uint8_t>& data, const std::string& out_dir,
                        std::vector<uint64_t>& seen) {
    uint64_t start = 0, end = 0, total = 0;
    reader.getStartTime(start);
    reader.getEndTime(end);
    reader.getEventCount(total);
    EvFileInfo info;
    reader.getFileMetadata(info);
    // The oracle decodes with the start timestamp that the reader reports from the header.
    const DecodedStream oracle = decodeRecording(data, info.start_timestamp);
    const std::vector<Event2D>& E = oracle.events;
    const std::vector<uint64_t> times = eventTimes(E);
    EXPECT_EQ(total, E.size());
    EXPECT_LE(start, end);
    if (!E.empty()) {
        EXPECT_GE(end, E.back().timestamp);
    }
    // A freshly opened reader stands at the start time and at index 0.
    EXPECT_EQ(reader.getCurrentTimestamp(), start);
    EXPECT_EQ(reader.getCurrentEventIndex(), 0u);
    seen.insert(seen.end(), {start, end, total});

    std::vector<EventTriggerIn> triggers;
    const uint32_t id = reader.registerTriggerInCallback([&](const EventTriggerIn& t) { triggers.push_back(t); });

    // Seeded from start and total, so both opens of one recording draw the same random positions;
    // without that, built and loaded could not be compared.
    std::mt19937_64 rng(start ^ total);
    // Seeks by index land at or just after the index, on the event numbered there.
    std::vector<uint64_t> indexes = {0, 1, total / 3, total / 2, total ? total - 1 : 0, total};
    for (int i = 0; i < 40 && total > 0; ++i) indexes.push_back(rng() % total);
    for (uint64_t k : indexes) {
        SCOPED_TRACE("seek to index " + std::to_string(k));
        // From where open leaves a reader: nothing decoded yet.
        ASSERT_TRUE(reader.seekToTimestamp(start));
        ASSERT_TRUE(reader.seekToEventIndex(k));
        const uint64_t at = reader.getCurrentEventIndex();
        EXPECT_GE(at, k);
        // Here "just after" means fewer than 32 events past k.
        EXPECT_LT(at - k, 32u);
        const auto next = reader.readEvents(1);
        if (at < E.size()) {
            ASSERT_EQ(next->size(), 1u);
            EXPECT_TRUE(sameEvent((*next)[0], E[at]));
        } else {
            EXPECT_TRUE(next->empty());
        }
        seen.insert(seen.end(), {k, at, reader.getCurrentTimestamp()});
    }

    // Seeks by time land on the first event at or after the request; the
    // triggers before it come with the seek, the others with the reads, once.
    std::vector<uint64_t> stamps = {start, end, start + 1, end - 1, (start + end) / 2};
    for (int i = 0; i < 40 && end > start; ++i) stamps.push_back(start + rng() % (end - start));
    for (uint64_t t : stamps) {
        SCOPED_TRACE("seek to time " + std::to_string(t));
        ASSERT_TRUE(reader.seekToTimestamp(start));
        triggers.clear();
        ASSERT_TRUE(reader.seekToTimestamp(t));
        // The current time is t itself, even when no event is stamped t.
        EXPECT_EQ(reader.getCurrentTimestamp(), t);
        const size_t first = firstAt(times, t);
        EXPECT_EQ(reader.getCurrentEventIndex(), first);
        const auto next = reader.readEvents(1);
        if (first < E.size()) {
            ASSERT_EQ(next->size(), 1u);
            EXPECT_TRUE(sameEvent((*next)[0], E[first]));
        } else {
            EXPECT_TRUE(next->empty());
        }
        // Drains the reader so that every trigger after the seek point has been delivered.
        while (!reader.readEvents(100000)->empty()) {
        }
        // What arrived is the tail of the trigger list and holds every edge at or after t.
        const std::vector<EventTriggerIn>& all = oracle.triggers;
        ASSERT_LE(triggers.size(), all.size());
        // The delivered triggers must be the tail of the oracle's list; e.g. with 10 in all and 7
        // delivered, skipped is 3 and triggers[i] must match all[3 + i].
        const size_t skipped = all.size() - triggers.size();
        for (size_t i = 0; i < triggers.size(); ++i) {
            EXPECT_EQ(triggers[i].timestamp, all[skipped + i].timestamp);
            EXPECT_EQ(triggers[i].polarity, all[skipped + i].polarity);
            EXPECT_EQ(triggers[i].id, all[skipped + i].id);
        }
        if (skipped > 0) {
            // The last trigger not delivered lies before t, so no edge at or after t was dropped.
            EXPECT_LT(all[skipped - 1].timestamp, t);
        }
        seen.insert(seen.end(), {t, reader.getCurrentEventIndex(), triggers.size()});
    }

    // Reads by count are consecutive slices of the sequential decode.
    for (uint64_t n : {uint64_t{1}, uint64_t{7}, uint64_t{1000}, uint64_t{1} << 20}) {
        SCOPED_TRACE("read by " + std::to_string(n));
        EXPECT_TRUE(reader.seekToEventIndex(0));
        triggers.clear();
        std::vector<Event2D> all;
        for (;;) {
            const auto batch = reader.readEvents(n);
            if (batch->empty()) break;
            EXPECT_LE(batch->size(), n);
            all.insert(all.end(), batch->begin(), batch->end());
            EXPECT_EQ(reader.getCurrentEventIndex(), all.size());
            // After a read, the current time is one past the last event returned.
            EXPECT_EQ(reader.getCurrentTimestamp(), all.back().timestamp + 1);
            // Stops a reader that keeps returning batches from looping forever.
            if (all.size() > E.size()) break;
        }
        EXPECT_TRUE(sameEvents(all, E));
        // A full read from index 0 delivers every trigger.
        EXPECT_EQ(triggers.size(), oracle.triggers.size());
        seen.push_back(all.size());
    }

    // Time reads partition it into half-open spans.
    for (uint64_t d : {uint64_t{1}, uint64_t{333}, uint64_t{2000}, uint64_t{4999}}) {
        SCOPED_TRACE("read by " + std::to_string(d) + " us");
        EXPECT_TRUE(reader.seekToTimestamp(start));
        uint64_t from = start;
        size_t got = 0;
        while (!reader.isEndReached()) {
            const auto batch = reader.readEventsByTimeInterval(d);
            const size_t lo = firstAt(times, from);
            const size_t hi = firstAt(times, from + d);
            ASSERT_EQ(batch->size(), hi - lo) << "span from " << from;
            for (size_t i = 0; i < batch->size(); ++i) ASSERT_TRUE(sameEvent((*batch)[i], E[lo + i]));
            got += batch->size();
            from += d;
            EXPECT_EQ(reader.getCurrentTimestamp(), from);
            EXPECT_EQ(reader.getCurrentEventIndex(), got);
        }
        EXPECT_EQ(got, E.size());
        seen.push_back(got);
    }

    checkEndEdge(reader, E, out_dir, seen);

    // A time past end is refused and leaves the reader at its end. An index past the count is
    // refused too, yet the index is still set to it and reads then return nothing.
    EXPECT_FALSE(reader.seekToTimestamp(end + 1));
    EXPECT_TRUE(reader.isEndReached());
    EXPECT_FALSE(reader.seekToEventIndex(total + 1));
    EXPECT_EQ(reader.getCurrentEventIndex(), total + 1);
    EXPECT_TRUE(reader.readEvents(5)->empty());
    reader.unregisterTriggerInCallback(id);
}

// dir_ holds the recording, its index and the exports of one test run.
class RawFileReaderTest : public ::testing::TestWithParam<Recording> {
protected:
    ScratchDir dir_;
};

TEST_P(RawFileReaderTest, AnswersAsTheSequentialDecodeOnFirstAndSecondOpen) {
    const Recording& r = GetParam();
    std::vector<uint8_t> data = makeRecordingData(r.start_us, r.duration_us, r.start_us + r.duration_us, r.mid_stream);
    // Adds a single trailing byte after the generated data for the odd-length case.
    if (r.odd_length) data.push_back(0x2A);
    const std::string path = dir_.file("rec.raw");
    writeRawRecording(path, data, r.header_start ? r.start_us : 0);
    // The header has no start line at all when there is none to give.
    if (!r.header_start) {
        std::vector<uint8_t> bytes = readFile(path);
        const std::string text(bytes.begin(), bytes.end());
        const size_t at = text.find("% start_timestamp 0\n");
        ASSERT_NE(at, std::string::npos);
        // 20 is the length of the searched text, so the whole start line and its newline go.
        bytes.erase(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.begin() + static_cast<ptrdiff_t>(at + 20));
        writeFile(path, bytes);
    }

    std::vector<uint64_t> built, loaded;
    {
        RawFileReader reader(path);
        ASSERT_TRUE(reader.open());
        checkAgainstOracle(reader, data, dir_.path(), built);
    }
    // The first open leaves an index next to the recording, named after it.
    ASSERT_TRUE(std::filesystem::exists(dir_.file("rec.qvxidx")));
    const std::vector<uint8_t> index = readFile(dir_.file("rec.qvxidx"));
    {
        RawFileReader reader(path);
        LogCapture log;
        ASSERT_TRUE(reader.open());
        EXPECT_FALSE(contains(log.stop(), "re-initialize")) << "the index was not loaded";
        checkAgainstOracle(reader, data, dir_.path(), loaded);
    }
    // Loading the index must give exactly what building it gave.
    EXPECT_EQ(built, loaded);
    // The second open reads the index but does not rewrite it.
    EXPECT_EQ(readFile(dir_.file("rec.qvxidx")), index);
    if (!r.header_start) {
        ASSERT_FALSE(built.empty());
        // built[0] is the start time from checkAgainstOracle's first push; with no start line in
        // the header, it must not fall before the data's first time.
        EXPECT_GE(built[0], r.start_us);
    }
}

// Each instance is named after its Recording's name field.
INSTANTIATE_TEST_SUITE_P(Recordings, RawFileReaderTest,
                         ::testing::Values(Recording{"MidStream", 5000, 9000, true, false, true},
                                           Recording{"UnderTwoMs", 1000, 1500, true, false, true},
                                           Recording{"OddLength", 70000, 6100, false, true, true},
                                           Recording{"NoHeaderStart", 4096 * 3 - 7, 5000, false, false, false},
                                           Recording{"AcrossTimeBaseWrap", 16777216 - 3000, 7000, true, true,
                                                     true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvix::test
