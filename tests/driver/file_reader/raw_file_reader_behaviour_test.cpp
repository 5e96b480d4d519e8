// The reader's edges: bookmark placement, failed opens, reads at the ends of
// a recording, statistics, trigger callbacks and re-entry from them.
#include <quorvix/base/utility/ev_file_header.h>
#include <quorvix/driver/file_reader/bookmark_index_file.h>
#include <quorvix/driver/file_reader/ev_file_reader.h>
#include <quorvix/driver/file_reader/raw_file_reader.h>

#include "support/evt3_stream_builder.h"
#include "support/log_capture.h"
#include "support/raw_recording.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <random>

namespace quorvix::test {
namespace {

namespace fs = std::filesystem;

// Fixture for the reader's edge cases: each test writes its recordings into its own scratch folder
// through `write`, which puts the given header start timestamp before the EVT data and returns the
// path to open.
class ReaderBehaviourTest : public ::testing::Test {
protected:
    // The default name is shared by most tests, so a test that writes several recordings under it
    // removes both the recording and its `rec.qvxidx` index between cases; otherwise a later open
    // could find the earlier case's index.
    std::string write(const std::vector<uint8_t>& data, uint64_t start, const std::string& name = "rec.raw") {
        const std::string path = dir_.file(name);
        writeRawRecording(path, data, start);
        return path;
    }
    ScratchDir dir_;
};

// One event per microsecond from 2000 to 10000 inclusive gives 8001 events, so a bookmark keyed at
// time k has counted k - 2000 events before it, e.g. 4000 events before the one at 6000.
TEST_F(ReaderBehaviourTest, BookmarksEveryTwoMillisecondsFromTheDataStartToItsEnd) {
    Evt3StreamBuilder b;
    for (uint64_t t = 2000; t <= 10000; ++t) b.time(t).single(static_cast<uint16_t>(t % 1280), 5, 1);
    const std::vector<uint8_t> data = b.bytes();
    const std::string path = write(data, 2000);
    RawFileReader reader(path);
    ASSERT_TRUE(reader.open());
    // The file size minus the data size is the header's length, which is where the first
    // bookmark's offset must point.
    const uint64_t size = fs::file_size(path);
    RawFileReader::Bookmark bm;
    for (uint64_t key = 2000; key < 10000; key += 2000) {
        ASSERT_TRUE(reader.getRawFileBookmark(key, bm)) << key;
        EXPECT_EQ(bm.timestamp, key);
        EXPECT_EQ(bm.event_count, key - 2000) << key;  // one event per microsecond
    }
    ASSERT_TRUE(reader.getRawFileBookmark(2000, bm));
    EXPECT_EQ(bm.offset, size - data.size());
    // 3999 lies between the bookmarks at 2000 and 4000, so the lookup answers the one at or before
    // it.
    ASSERT_TRUE(reader.getRawFileBookmark(3999, bm));
    EXPECT_EQ(bm.timestamp, 2000u);
    // The end timestamp has its own bookmark past the last event: offset at the end of the file
    // and a count of all 8001 events; times outside [2000, 10000] have none.
    ASSERT_TRUE(reader.getRawFileBookmark(10000, bm));
    EXPECT_EQ(bm.offset, size);
    EXPECT_EQ(bm.event_count, 8001u);
    EXPECT_FALSE(reader.getRawFileBookmark(10001, bm));
    EXPECT_FALSE(reader.getRawFileBookmark(1999, bm));
    // An index equal to a bookmark's count starts from the bookmark before it.
    ASSERT_TRUE(reader.getRawFileBookmarkByNEvents(4000, bm));
    EXPECT_EQ(bm.timestamp, 4000u);
    ASSERT_TRUE(reader.getRawFileBookmarkByNEvents(0, bm));
    EXPECT_EQ(bm.timestamp, 2000u);
    // Index 4000 is the 4001st event, stamped 2000 + 4000 = 6000.
    ASSERT_TRUE(reader.seekToEventIndex(4000));
    EXPECT_EQ(reader.getCurrentEventIndex(), 4000u);
    EXPECT_EQ((*reader.readEvents(1))[0].timestamp, 6000u);
}

// Each case is opened twice, first building the index and then loading it; both opens must agree
// on the start and the count and serve every event.
TEST_F(ReaderBehaviourTest, RecordingsWithoutAUsableClockStillServeTheirEvents) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        uint64_t header_start;
        uint64_t start;  // the reader's
        uint64_t events;
    };
    // 300 events from 5000 to 5299, so in the first case the reader's start comes from the data
    // (5000), not from the larger header value.
    Evt3StreamBuilder clocked;
    for (uint64_t t = 5000; t < 5300; ++t) clocked.time(t).single(1, 2, 0);
    Evt3StreamBuilder unclocked;  // events without any time word
    unclocked.raw(kEvt3RowAddress, 9).raw(kEvt3Single, 1).raw(kEvt3Single, 2).raw(kEvt3Single, 3);
    // Without time words the start falls back on the header's value, except that 2^64-1 is lowered
    // by two; with no data at all it is 0 and equals the end, while a single byte gives no events
    // yet an end above the start.
    const std::vector<Case> cases = {
        {"header start above every clock", clocked.bytes(), 5242880, 5000, 300},
        {"no time words", unclocked.bytes(), 777, 777, 3},
        {"no time words, no start", unclocked.bytes(), 0, 0, 3},
        {"header start of 2^64-1", unclocked.bytes(), std::numeric_limits<uint64_t>::max(),
         std::numeric_limits<uint64_t>::max() - 2, 3},
        {"header only", {}, 4000, 0, 0},
        {"one byte", {0x25}, 4000, 4000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write(c.data, c.header_start);
        for (int open = 0; open < 2; ++open) {
            RawFileReader reader(path);
            ASSERT_TRUE(reader.open());
            uint64_t start = 0, end = 0, total = 0;
            reader.getStartTime(start);
            reader.getEndTime(end);
            reader.getEventCount(total);
            EXPECT_EQ(start, c.start);
            EXPECT_EQ(total, c.events);
            // Asking one more than the count returns exactly the count.
            EXPECT_EQ(reader.readEvents(c.events + 1)->size(), c.events);
            EXPECT_TRUE(c.data.empty() ? start == end : start < end);
        }
        fs::remove(path);
        fs::remove(dir_.file("rec.qvxidx"));
    }
}

// A recording begun within a time-high period (started at once after the
// camera, or with a buffer that ends just before a time-high word) has events
// whose period the data does not name: they are left out, never served late.
TEST_F(ReaderBehaviourTest, EventsBeforeTheDatasFirstCompleteTimeAreLeftOutNeverServedLate) {
    // 5 * 4096 + 3000 = 23480; events follow every 3 microseconds up to 32480.
    constexpr uint64_t kBegin = 5 * 4096 + 3000;  // within the period of time high 5
    Evt3StreamBuilder b;
    for (uint64_t t = kBegin; t < kBegin + 9000; t += 3) b.time(t).single(static_cast<uint16_t>(t % 1280), 7, t & 1);
    const std::vector<Event2D>& truth = b.expectedEvents();
    const std::vector<uint8_t> whole = b.bytes();
    struct Case {
        const char* name;
        size_t cut_words;  // words of the stream before the recording began
        size_t untimed;    // events of the period before the first time high in the data
    };
    // Events of the period before time high 6 are those at 23480 + 3k below 24576, i.e. k =
    // 0..365: (24576 - 23480 + 2) / 3 = 366, a division rounded up.
    const size_t before_high = static_cast<size_t>((6 * 4096 - kBegin + 2) / 3);
    const std::vector<Case> cases = {
        {"begins at its time high", 0, 0},
        {"begins just before a time-high word, with a time low", 1, before_high},
        {"begins with a row and events, before any time word", 2, before_high},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each stream word is two bytes, so cutting 1 or 2 words drops 2 or 4 bytes from the front
        // of the stream.
        const std::vector<uint8_t> data(whole.begin() + static_cast<ptrdiff_t>(2 * c.cut_words), whole.end());
        const std::vector<Event2D> served(truth.begin() + static_cast<ptrdiff_t>(c.untimed), truth.end());
        const std::string path = write(data, 0);
        for (int open = 0; open < 3; ++open) {
            SCOPED_TRACE(open);
            // The third open rewrites the index the earlier opens left: every record after the
            // first gets one more at its byte 56, and the header's total_events line gets one
            // more. The header text runs up to the first zero byte, the records start 9 bytes
            // after it, each is 60 bytes long, and one trailing crc8 byte follows them.
            if (open == 2) {
                // An index that counted the untimed events, as one written before they were left out.
                std::vector<uint8_t> index = readFile(dir_.file("rec.qvxidx"));
                const size_t table = static_cast<size_t>(std::find(index.begin(), index.end(), 0) - index.begin()) + 9;
                const size_t records = (index.size() - table - 1) / 60;
                for (size_t r = 1; r < records; ++r) index[table + 60 * r + 56] += 1;
                // The header text is spliced in rather than overwritten because the raised total
                // can be one digit longer, e.g. 999 to 1000.
                std::string text(index.begin(), index.begin() + static_cast<ptrdiff_t>(table - 9));
                const std::string total = "% total_events " + std::to_string(served.size());
                text.replace(text.find(total), total.size(), "% total_events " + std::to_string(served.size() + 1));
                index.erase(index.begin(), index.begin() + static_cast<ptrdiff_t>(table - 9));
                index.insert(index.begin(), text.begin(), text.end());
                // The checksum is recomputed so the index passes it and is refused only for not
                // fitting the data.
                index.back() = BookmarkIndexFile::crc8(index.data(), index.size() - 1);
                writeFile(dir_.file("rec.qvxidx"), index);
            }
            LogCapture log;
            RawFileReader reader(path);
            ASSERT_TRUE(reader.open());
            const std::string text = log.stop();
            // Only the tampered index is reported; on each open the reader still serves exactly
            // the timed events.
            EXPECT_EQ(contains(text, "Index does not fit the recording's data"), open == 2) << text;
            uint64_t start = 0, total = 0;
            reader.getStartTime(start);
            reader.getEventCount(total);
            ASSERT_EQ(total, served.size());
            EXPECT_LE(start, served.front().timestamp);
            EXPECT_TRUE(sameEvents(*reader.readEvents(total + 1), served));

            // Reading from the start in 700-microsecond spans must cover the served events exactly
            // once, each inside its span [from, from + 700).
            std::vector<Event2D> spans;
            ASSERT_TRUE(reader.seekToTimestamp(start));
            for (int guard = 0; guard < 100 && !reader.isEndReached(); ++guard) {
                const uint64_t from = reader.getCurrentTimestamp();
                const auto batch = reader.readEventsByTimeInterval(700);
                for (const Event2D& e : *batch) {
                    EXPECT_GE(e.timestamp, from);
                    EXPECT_LT(e.timestamp, from + 700);
                }
                spans.insert(spans.end(), batch->begin(), batch->end());
            }
            EXPECT_TRUE(sameEvents(spans, served));
            // The first, a middle and the last served event are reached both by index and by their
            // own timestamp.
            for (size_t k : {size_t{0}, served.size() / 3, served.size() - 1}) {
                ASSERT_TRUE(reader.seekToEventIndex(k));
                EXPECT_TRUE(sameEvent((*reader.readEvents(1))[0], served[k])) << k;
                ASSERT_TRUE(reader.seekToTimestamp(served[k].timestamp));
                EXPECT_TRUE(sameEvent((*reader.readEvents(1))[0], served[k])) << k;
            }
        }
        fs::remove(path);
        fs::remove(dir_.file("rec.qvxidx"));
    }
}

// Every failed open leaves the reader unusable (a seek fails) and writes no index beside the file.
TEST_F(ReaderBehaviourTest, FailedOpensSayWhy) {
    struct Case {
        const char* name;
        std::string path;
        std::vector<uint8_t> bytes;  // written to path when not empty
        const char* error;
    };
    // Both a file with no header and a header that is only its end line are refused for the
    // missing resolution.
    const char* const kNoResolution = "File header missing sensor resolution (width=0, height=0)";
    std::vector<uint8_t> non_evt3 = {'%', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', 'E', 'V', 'T', '2', '\n'};
    std::vector<uint8_t> no_resolution = {'%', ' ', 'e', 'n', 'd', '\n', 0x01, 0x20};
    const std::vector<Case> cases = {
        {"missing", dir_.file("missing.raw"), {}, "Failed to open raw file: "},
        {"no header", dir_.file("bare.raw"), {0x01, 0x20, 0x02, 0x20}, kNoResolution},
        {"no resolution", dir_.file("nores.raw"), no_resolution, kNoResolution},
        {"not EVT 3.0", dir_.file("evt2.raw"), non_evt3, "Failed to read file header from: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.bytes.empty()) writeFile(c.path, c.bytes);
        RawFileReader reader(c.path);
        LogCapture log;
        EXPECT_FALSE(reader.open());
        EXPECT_TRUE(contains(log.stop(), c.error));
        EXPECT_FALSE(reader.seekToTimestamp(0));
        EXPECT_FALSE(fs::exists(RawFileReader::indexPathFor(c.path)));
    }
    // Neither a folder nor a FIFO is opened (the FIFO would block).
    fs::create_directory(dir_.file("folder.raw"));
    ASSERT_EQ(mkfifo(dir_.file("fifo.raw").c_str(), 0600), 0);
    for (const char* name : {"folder.raw", "fifo.raw"}) {
        RawFileReader reader(dir_.file(name));
        LogCapture log;
        EXPECT_FALSE(reader.open());
        EXPECT_TRUE(contains(log.stop(), "Failed to open raw file: " + dir_.file(name)));
    }
}

// Every prefix of a recording's header: it opens, or it is refused with a
// line, or open throws the one error naming the file and the cut line.
TEST_F(ReaderBehaviourTest, AHeaderCutInsideALineNamesTheFileAndTheLine) {
    // A real recording's header is cut at every byte from empty to complete, including its final
    // "% end" line.
    const std::string full = dir_.file("full.raw");
    writeRawRecording(full, makeRecordingData(1000, 2500, 5, false), 1000);
    const std::vector<uint8_t> bytes = readFile(full);
    const std::string text(bytes.begin(), bytes.end());
    // 6 is the length of "% end\n", so header_size is the offset just past the header.
    const size_t header_size = text.find("% end\n") + 6;
    const std::string path = dir_.file("cut.raw");
    std::vector<std::string> thrown;
    for (size_t cut = 0; cut <= header_size; ++cut) {
        writeFile(path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut)));
        fs::remove(RawFileReader::indexPathFor(path));
        // The cut line runs from just after the last newline before the cut up to the cut; for a
        // cut of 0 it is empty.
        const size_t line_start = cut == 0 ? 0 : text.rfind('\n', cut - 1) + 1;
        const std::string line = text.substr(line_start, cut - line_start);
        RawFileReader reader(path);
        try {
            reader.open();
        } catch (const std::runtime_error& e) {
            thrown.push_back(line);
            const std::string expected = "Failed to read file header from: " + path + " (line \"" + line + "\": ";
            EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
        }
    }
    // After the key of the date or the start, or inside the geometry.
    for (const std::string line : {"% date ", "% geometry ", "% geometry 1280x", "% start_timestamp "}) {
        EXPECT_NE(std::find(thrown.begin(), thrown.end(), line), thrown.end()) << line;
    }
    // 16 is the length of "% geometry 1280x": the cut falls just before the height, and the full
    // message is checked.
    const size_t in_geometry = text.find("% geometry 1280x") + 16;
    writeFile(path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(in_geometry)));
    RawFileReader reader(path);
    try {
        reader.open();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to read file header from: " + path + " (line \"% geometry 1280x\": not a number)");
    }
}

TEST_F(ReaderBehaviourTest, ReadsAtTheEdgesOfTheRecording) {
    const std::vector<uint8_t> data = makeRecordingData(8000, 4000, 3, false);
    const std::string path = write(data, 8000);
    // The events decoded sequentially from the same data serve as the reference.
    const std::vector<Event2D> E = decodeRecording(data, 8000).events;
    RawFileReader reader(path);
    ASSERT_TRUE(reader.open());
    uint64_t end = 0;
    reader.getEndTime(end);

    // A count of 0 returns nothing and keeps the position.
    EXPECT_TRUE(reader.readEvents(0)->empty());
    EXPECT_EQ(reader.getCurrentEventIndex(), 0u);
    EXPECT_EQ(reader.getCurrentTimestamp(), 8000u);
    // A kept result shows the next batch.
    const auto kept = reader.readEvents(3);
    const Event2D third = (*kept)[2];
    EXPECT_TRUE(sameEvent(third, E[2]));
    const auto next = reader.readEvents(3);
    EXPECT_EQ(kept, next);
    EXPECT_TRUE(sameEvent((*kept)[0], E[3]));

    // Past the end by count: a warning, and nothing once at the end.
    {
        LogCapture log;
        // Six events have been read, so a request for all of them returns the remaining E.size() -
        // 6.
        EXPECT_EQ(reader.readEvents(E.size())->size(), E.size() - 6);
        EXPECT_TRUE(reader.readEvents(1)->empty());
        EXPECT_TRUE(contains(log.stop(), "Requested number of events exceeds total number of events."));
        EXPECT_EQ(reader.getCurrentEventIndex(), E.size());
    }
    // By time: the rest with a warning, then the position is past the end.
    ASSERT_TRUE(reader.seekToTimestamp(end - 10));
    {
        LogCapture log;
        const size_t rest = reader.readEventsByTimeInterval(100)->size();
        EXPECT_TRUE(contains(log.stop(), "Requested interval exceeds end timestamp."));
        EXPECT_GT(rest, 0u);
        EXPECT_TRUE(reader.isEndReached());
        EXPECT_EQ(reader.getCurrentTimestamp(), end + 90);
    }
    {
        LogCapture log;
        EXPECT_TRUE(reader.readEventsByTimeInterval(100)->empty());
        EXPECT_TRUE(contains(log.stop(), "Current read pos exceeds end timestamp."));
        EXPECT_EQ(reader.getCurrentEventIndex(), E.size());
    }
    // A span that would run past 2^64 is not taken for one before the start.
    ASSERT_TRUE(reader.seekToTimestamp(8000));
    {
        LogCapture log;
        // 8000 plus 2^64-1 overflows; the reader still answers every event instead of taking the
        // span for one before the start.
        EXPECT_EQ(reader.readEventsByTimeInterval(std::numeric_limits<uint64_t>::max())->size(), E.size());
        EXPECT_FALSE(contains(log.stop(), "before start"));
    }
    // Combined reads outside the recording answer empty without a word; a
    // time span of zero is refused with one.
    {
        LogCapture log;
        EXPECT_TRUE(reader.readEventsFromTimestamp(end + 5, 10)->empty());
        EXPECT_TRUE(reader.readEventsFromTimestamp(7999, 10)->empty());
        EXPECT_TRUE(reader.readEventsFromEventIndex(E.size() + 1, 10)->empty());
        EXPECT_TRUE(log.stop().empty());
    }
    {
        LogCapture log;
        EXPECT_TRUE(reader.readEventsByTimeIntervalFromTimestamp(9000, 0)->empty());
        EXPECT_TRUE(contains(log.stop(), "Requested time range is not valid, return empty result."));
    }
    // The batch ends at the current index, so its first event is E[index - size].
    const auto span = reader.readEventsByTimeIntervalFromEventIndex(10, 50);
    ASSERT_FALSE(span->empty());
    EXPECT_TRUE(sameEvent((*span)[0], E[reader.getCurrentEventIndex() - span->size()]));
    // A seek before the start fails but still leaves the current time at 7999, not at the end, so
    // the following zero span is reported as before the start.
    EXPECT_FALSE(reader.seekToTimestamp(7999));
    EXPECT_EQ(reader.getCurrentTimestamp(), 7999u);
    EXPECT_FALSE(reader.isEndReached());
    {
        LogCapture log;
        EXPECT_TRUE(reader.readEventsByTimeInterval(0)->empty());
        EXPECT_TRUE(contains(log.stop(), "Requested interval is before start timestamp."));
    }
}

// The last events of a recording share its end timestamp: seeks and reads
// reach them, and exports of [a, b) hold exactly the events in the range.
TEST_F(ReaderBehaviourTest, TheEventsAtTheEndTimestampAreReachedAndExportedHalfOpen) {
    // Event x=5 at time 0, then events x=6 and x=7 both at 10, the end timestamp.
    Evt3StreamBuilder b;
    b.raw(kEvt3TimeHigh, 0).raw(kEvt3TimeLow, 0).raw(kEvt3RowAddress, 1).raw(kEvt3Single, 5);
    b.raw(kEvt3TimeLow, 10).raw(kEvt3Single, 6).raw(kEvt3Single, 7);
    const std::string path = write(b.bytes(), 0);
    auto xs = [](const std::vector<Event2D>& events) {
        std::vector<uint16_t> x;
        for (const Event2D& e : events) x.push_back(e.x);
        return x;
    };
    const std::vector<uint16_t> all = {5, 6, 7}, at_end = {6, 7}, none;
    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open == 0 ? "index built" : "index loaded");
        RawFileReader reader(path);
        ASSERT_TRUE(reader.open());
        uint64_t start = 1, end = 0;
        reader.getStartTime(start);
        reader.getEndTime(end);
        ASSERT_EQ(start, 0u);
        ASSERT_EQ(end, 10u);
        // Any time in (0, 10] lands on index 1, the first event at or after it, and the current
        // time becomes the sought time.
        for (uint64_t t : {uint64_t{1}, uint64_t{9}, uint64_t{10}}) {
            ASSERT_TRUE(reader.seekToTimestamp(t)) << t;
            EXPECT_EQ(reader.getCurrentEventIndex(), 1u) << t;
            EXPECT_EQ(reader.getCurrentTimestamp(), t);
            EXPECT_EQ(xs(*reader.readEvents(5)), at_end) << t;
        }
        EXPECT_EQ(xs(*reader.readEventsFromTimestamp(10, 5)), at_end);
        EXPECT_EQ(xs(*reader.readEventsByTimeIntervalFromTimestamp(10, 1)), at_end);
        // The span [9, 10) excludes the events at 10.
        EXPECT_EQ(xs(*reader.readEventsByTimeIntervalFromTimestamp(9, 1)), none);
        EXPECT_FALSE(reader.seekToTimestamp(11));

        struct Range {
            uint64_t from, to;
            std::vector<uint16_t> x;
        };
        // Exports are half-open: [0, 10) holds only x=5, [9, 10) nothing and is refused with a log
        // line, and an end past 10 takes everything to the end.
        for (const Range& r : std::vector<Range>{{0, 10, {5}}, {10, 11, at_end}, {0, 11, all}, {9, 10, none},
                                                 {10, 50, at_end}, {1, 11, at_end}}) {
            SCOPED_TRACE("export [" + std::to_string(r.from) + ", " + std::to_string(r.to) + ")");
            const std::string out = dir_.file("range" + std::to_string(open) + "-" + std::to_string(r.from) + "-" +
                                              std::to_string(r.to) + ".raw");
            LogCapture log;
            const bool exported = reader.exportEventsToRaw(r.from, r.to, out);
            const std::string text = log.stop();
            if (r.x.empty()) {
                EXPECT_FALSE(exported);
                EXPECT_TRUE(contains(text, "There is no data in the interval.")) << text;
                continue;
            }
            ASSERT_TRUE(exported) << text;
            RawFileReader copy(out);
            ASSERT_TRUE(copy.open());
            EXPECT_EQ(xs(*copy.readEvents(10)), r.x);
        }
        LogCapture log;
        // An empty range [10, 10) is refused.
        EXPECT_FALSE(reader.exportEventsToRaw(10, 10, dir_.file("empty.raw")));
        EXPECT_TRUE(contains(log.stop(), "There is no data in the interval."));
    }
}

// Rows of vector groups with hundreds of bytes between time words, so that
// small reads find no time word to end a piece at and end it inside a row.
std::vector<uint8_t> busyRows() {
    Evt3StreamBuilder b;
    b.setRecordEvents(false);
    std::mt19937_64 rng(5);
    uint8_t edge = 1;
    for (uint64_t t = 1000; t < 1700; ++t) {
        b.time(t);
        for (int r = 0; r < 10; ++r) {
            const uint16_t y = static_cast<uint16_t>(rng() % 720);
            const uint16_t x = static_cast<uint16_t>(32 * (rng() % 30));
            const uint8_t polarity = rng() & 1;
            for (int g = 0; g < 10; ++g) {
                // ANDing three random words leaves few bits set, and OR 1 keeps every mask
                // non-empty, so each group yields at least one event.
                const uint32_t mask = static_cast<uint32_t>(rng() & rng() & rng()) | 1;
                b.vector(static_cast<uint16_t>(x + 32 * g), y, polarity, mask);
            }
        }
        // The trigger edge toggles on every timestamp divisible by 53, starting with 0.
        if (t % 53 == 0) b.trigger(edge ^= 1, 0);
    }
    return b.bytes();
}

// Small reads decode a chunk piece by piece: however read sizes and time
// spans mix, across chunks, every event and trigger comes once, in order, and
// the statistics add up to the whole data.
TEST_F(ReaderBehaviourTest, MixedReadsAcrossChunksServeEveryEventAndTriggerOnce) {
    const std::vector<uint8_t> recordings[] = {makeRecordingData(1000, 60000, 9, false), busyRows()};
    for (const std::vector<uint8_t>& data : recordings) {
        SCOPED_TRACE(&data == &recordings[0] ? "time words all along" : "time words hundreds of bytes apart");
        // More than three chunks of data, so reads must carry partial pieces across chunk ends.
        ASSERT_GT(data.size(), 3 * RawFileReader::kReadChunkBytes);
        const DecodedStream oracle = decodeRecording(data, 1000);
        ASSERT_FALSE(oracle.triggers.empty());
        const std::string path = write(data, 1000);
        RawFileReader reader(path);
        std::vector<EventTriggerIn> triggers;
        reader.registerTriggerInCallback([&](const EventTriggerIn& t) { triggers.push_back(t); });
        ASSERT_TRUE(reader.open());
        std::vector<Event2D> all;
        // The sizes include 0 and one large read, and every ninth read is a 700-microsecond span
        // instead.
        const uint64_t sizes[] = {1, 3, 1000, 0, 257, 50000, 1, 1};
        for (size_t i = 0; i < 100000 && all.size() < oracle.events.size(); ++i) {
            const auto batch = i % 9 == 8 ? reader.readEventsByTimeInterval(700) : reader.readEvents(sizes[i % 8]);
            all.insert(all.end(), batch->begin(), batch->end());
            // After every read the current index equals the number of events served so far.
            ASSERT_EQ(reader.getCurrentEventIndex(), all.size());
        }
        EXPECT_TRUE(sameEvents(all, oracle.events));
        ASSERT_EQ(triggers.size(), oracle.triggers.size());
        for (size_t i = 0; i < triggers.size(); ++i) {
            EXPECT_EQ(triggers[i].timestamp, oracle.triggers[i].timestamp) << i;
        }
        EXPECT_TRUE(reader.readEvents(1)->empty());
        // Once everything is read, the statistics add up to all the data's bytes and every decoded
        // event.
        uint64_t bytes = 0, events = 0;
        reader.getDecodeStatistics(bytes, events);
        EXPECT_EQ(bytes, data.size());
        EXPECT_EQ(events, oracle.events.size());
        std::filesystem::remove(dir_.file("rec.qvxidx"));
    }
}

TEST_F(ReaderBehaviourTest, StatisticsCountWhatReadsDecode) {
    const std::vector<uint8_t> data = makeRecordingData(3000, 3000, 5, false);
    const std::string path = write(data, 3000);
    RawFileReader reader(path);
    ASSERT_TRUE(reader.open());
    // The counters are preset to 1 so the first call is seen writing zeros.
    uint64_t bytes = 1, events = 1;
    EXPECT_TRUE(reader.getDecodeStatistics(bytes, events));
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(events, 0u);
    ASSERT_TRUE(reader.seekToTimestamp(4500));
    reader.getDecodeStatistics(bytes, events);
    EXPECT_EQ(bytes + events, 0u);  // seeks do not count
    ASSERT_TRUE(reader.seekToTimestamp(3000));
    reader.readEvents(1);  // the whole chunk is decoded; the rest waits
    reader.getDecodeStatistics(bytes, events);
    EXPECT_EQ(bytes, std::min<uint64_t>(data.size(), RawFileReader::kReadChunkBytes));
    EXPECT_GT(events, 1u);
    // A second call straight after reports zero, so each call gives what was decoded since the
    // previous one.
    reader.getDecodeStatistics(bytes, events);
    EXPECT_EQ(bytes + events, 0u);
}

TEST_F(ReaderBehaviourTest, MetadataIsTheHeaderWithTheReadersEndAndCountAndASecondOpenChangesNothing) {
    const std::string path = write(makeRecordingData(3000, 3000, 5, false), 3000);
    RawFileReader reader(path);
    ASSERT_TRUE(reader.open());
    EvFileInfo info;
    ASSERT_TRUE(reader.getFileMetadata(info));
    uint64_t end = 0, count = 0;
    reader.getEndTime(end);
    reader.getEventCount(count);
    EXPECT_GT(count, 0u);
    // The end timestamp and max_events come from the reader's own scan, the other fields from the
    // header.
    EXPECT_EQ(info.end_timestamp, end);
    EXPECT_EQ(info.max_events, count);
    EXPECT_EQ(info.serial_number, "00ca0fe5");
    EXPECT_EQ(info.width, 1280);
    EXPECT_EQ(info.height, 720);
    EXPECT_EQ(info.start_timestamp, 3000u);
    EXPECT_GT(info.date, 0u);
    EXPECT_EQ(reader.getWidth(), 1280);
    EXPECT_EQ(reader.getHeight(), 720);
    reader.readEvents(10);
    LogCapture log;
    // A second open succeeds with a log line and keeps the position at 10.
    EXPECT_TRUE(reader.open());
    EXPECT_TRUE(contains(log.stop(), "already open"));
    EXPECT_EQ(reader.getCurrentEventIndex(), 10u);
}

TEST_F(ReaderBehaviourTest, TriggerCallbacksRunInsideReadsAndMayNotReenterTheReader) {
    Evt3StreamBuilder b;
    // Triggers at 1000, 2000, ..., 8000: eight in all, with alternating edges.
    for (uint64_t t = 1000; t < 9000; ++t) {
        b.time(t).single(3, 4, 1);
        if (t % 1000 == 0) b.trigger(t / 1000 % 2, 0);
    }
    const std::string path = write(b.bytes(), 1000);
    RawFileReader reader(path);
    // Ids go up with each registration, an empty callback included, and are not reused after
    // unregistering, so the next one is 3.
    EXPECT_EQ(reader.registerTriggerInCallback([](const EventTriggerIn&) {}), 0u);
    EXPECT_EQ(reader.registerTriggerInCallback(nullptr), 1u);  // empty: skipped
    EXPECT_EQ(reader.registerTriggerInCallback([](const EventTriggerIn&) {}), 2u);
    EXPECT_TRUE(reader.unregisterTriggerInCallback(2));
    EXPECT_FALSE(reader.unregisterTriggerInCallback(2));
    ASSERT_TRUE(reader.open());  // indexing and positioning deliver nothing

    std::vector<uint64_t> first, late;
    bool refused = false;
    uint32_t late_id = 0;
    // Inside a delivery, reads, seeks and exports on the same reader are refused with a log line
    // and answer empty or false; the export file is never created.
    const uint32_t id = reader.registerTriggerInCallback([&](const EventTriggerIn& t) {
        first.push_back(t.timestamp);
        refused = refused || !reader.readEvents(5)->empty() || reader.seekToTimestamp(1000) ||
                  reader.exportEventsToRaw(1000, 2000, dir_.file("x.raw"));
        // A callback registered during the delivery at 2000 gets id 4 and first hears the trigger
        // at 3000, not the one being delivered.
        if (first.size() == 2) {
            late_id = reader.registerTriggerInCallback([&](const EventTriggerIn& u) { late.push_back(u.timestamp); });
            EXPECT_TRUE(reader.unregisterTriggerInCallback(late_id + 100) == false);
        }
    });
    EXPECT_EQ(id, 3u);
    LogCapture log;
    EXPECT_EQ(reader.readEvents(8000)->size(), 8000u);
    EXPECT_TRUE(contains(log.stop(), "refused: called from a trigger callback of the same reader"));
    EXPECT_FALSE(refused);
    EXPECT_EQ(first, (std::vector<uint64_t>{1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000}));
    EXPECT_EQ(late, (std::vector<uint64_t>{3000, 4000, 5000, 6000, 7000, 8000}));
    EXPECT_EQ(late_id, 4u);
    EXPECT_FALSE(fs::exists(dir_.file("x.raw")));
    EXPECT_TRUE(reader.unregisterTriggerInCallback(late_id));
}

}  // namespace
}  // namespace quorvix::test
