// The head of a recording, of every kind the kit writes or meets: whole
// reads, seeks by time near the head, reads after them and exports of any
// range, on first open and on reopen, each against a decode of its words.
#include <quorvix/base/utility/ev_file_header.h>
#include <quorvix/driver/file_reader/raw_file_reader.h>

#include "support/evt3_stream_builder.h"
#include "support/log_capture.h"
#include "support/raw_recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace quorvix::test {
namespace {

struct Head {
    const char* name;
    uint64_t header_start;
    std::vector<uint8_t> data;
    size_t events;        // that the reader must serve
    uint64_t first_time;  // of the first of them
    uint64_t start;       // the recording's start
    size_t left_out;      // events before the data's first time, told at open
};

// The body after each head: events every 37 us over a few time-high periods,
// each time step naming its row, as a sensor writes them.
void body(Evt3StreamBuilder& b, uint64_t from) {
    for (uint64_t t = from; t < from + 3 * 4096; t += 37) {
        b.time(t).single(static_cast<uint16_t>(t % 1280), static_cast<uint16_t>(t % 720), t & 1);
    }
}

// Single events in raw words: a row, then columns 1..n.
void rawSingles(Evt3StreamBuilder& b, uint16_t row, unsigned n) {
    b.raw(kEvt3RowAddress, row);
    for (unsigned x = 1; x <= n; ++x) b.raw(kEvt3Single, x);
}

std::vector<Head> heads() {
    std::vector<Head> out;
    {
        // A camera's clock starting at 0.
        Evt3StreamBuilder b;
        for (uint64_t t = 0; t <= 20; t += 5) b.time(t).single(1, 2, 1);
        body(b, 100);
        out.push_back({"time high 0 and time low 0 first, no start", 0, b.bytes(), b.expectedEvents().size(), 0, 0, 0});
    }
    {
        // An export, or a recording begun while the camera streamed: time
        // lows of the start's period before the first time high.
        const uint64_t start = 3 * 4096 + 100;
        Evt3StreamBuilder b;
        b.raw(kEvt3TimeLow, 100);
        rawSingles(b, 5, 3);
        b.raw(kEvt3TimeLow, 700);
        rawSingles(b, 6, 2);
        body(b, 4 * 4096 + 10);
        out.push_back({"time lows of the start's period", start, b.bytes(), 5 + b.expectedEvents().size(), start,
                       start, 0});
    }
    {
        // A time high may repeat its period.
        const uint64_t start = 3 * 4096 + 100;
        Evt3StreamBuilder b;
        b.raw(kEvt3TimeLow, 150);
        rawSingles(b, 5, 2);
        b.raw(kEvt3TimeHigh, 3).raw(kEvt3TimeLow, 400);
        rawSingles(b, 6, 3);
        body(b, 3 * 4096 + 900);
        out.push_back({"time lows, then a time high of the start's own period", start, b.bytes(),
                       5 + b.expectedEvents().size(), 3 * 4096 + 150, start, 0});
    }
    {
        // A sparse recording: the next time high is far ahead.
        const uint64_t start = 3 * 4096 + 100;
        Evt3StreamBuilder b;
        b.raw(kEvt3TimeLow, 100);
        rawSingles(b, 5, 2);
        b.raw(kEvt3TimeLow, 3000);
        rawSingles(b, 6, 2);
        body(b, 40 * 4096 + 5);
        out.push_back({"time lows, then a time high many periods on", start, b.bytes(), 4 + b.expectedEvents().size(),
                       start, start, 0});
    }
    {
        const uint64_t start = 5 * 4096 + 7;
        Evt3StreamBuilder b;
        rawSingles(b, 9, 3);
        body(b, start + 20);
        out.push_back({"events before any time word", start, b.bytes(), 3 + b.expectedEvents().size(), start, start,
                       0});
    }
    {
        // The start names another period than the data: the events before
        // the first time high have no time that can be known.
        Evt3StreamBuilder b;
        b.raw(kEvt3TimeLow, 100);
        rawSingles(b, 5, 4);
        body(b, 4 * 4096 + 5);
        out.push_back({"time lows, the start of another period", 9 * 4096, b.bytes(), b.expectedEvents().size(),
                       4 * 4096 + 5, 4 * 4096 + 5, 4});
    }
    {
        // Recording from the first word of a stream, no start in the header.
        Evt3StreamBuilder b;
        b.raw(kEvt3TimeHigh, 7);
        rawSingles(b, 4, 2);
        body(b, 7 * 4096 + 300);
        out.push_back({"a time high, then events before any time low, no start", 0, b.bytes(),
                       2 + b.expectedEvents().size(), 7 * 4096, 7 * 4096, 0});
    }
    {
        // Cut inside a vector group: its last two words, then a time low that
        // the decoder takes as the group's third word.
        const uint64_t start = 2 * 4096 + 40;
        Evt3StreamBuilder b;
        b.raw(kEvt3Vector12, 0xFFF).raw(kEvt3Vector8, 0xFF).raw(kEvt3TimeLow, 50);
        rawSingles(b, 3, 2);
        b.raw(kEvt3TimeLow, 90);
        rawSingles(b, 4, 2);
        body(b, 2 * 4096 + 400);
        out.push_back({"inside a vector group", start, b.bytes(), 4 + b.expectedEvents().size(), start, start, 0});
    }
    return out;
}

size_t firstAt(const std::vector<Event2D>& events, uint64_t t) {
    return static_cast<size_t>(
        std::lower_bound(events.begin(), events.end(), t,
                         [](const Event2D& e, uint64_t v) { return e.timestamp < v; }) -
        events.begin());
}

std::vector<Event2D> slice(const std::vector<Event2D>& events, size_t from, size_t to) {
    return {events.begin() + static_cast<ptrdiff_t>(from), events.begin() + static_cast<ptrdiff_t>(to)};
}

TEST(RecordingHeadTest, EveryHeadReadsSeeksAndExportsAsItsDecode) {
    for (const Head& h : heads()) {
        SCOPED_TRACE(h.name);
        ScratchDir dir;
        const std::string path = dir.file("rec.raw");
        writeRawRecording(path, h.data, h.header_start);
        const RecordingDecode decoded = decodeRecording(h.data, h.header_start);
        const std::vector<Event2D>& E = decoded.events;
        // The decode in the test serves what the head was built to serve.
        ASSERT_EQ(E.size(), h.events);
        ASSERT_EQ(E.front().timestamp, h.first_time);
        ASSERT_EQ(decoded.start, h.start);
        ASSERT_TRUE(std::is_sorted(E.begin(), E.end(),
                                   [](const Event2D& a, const Event2D& b) { return a.timestamp < b.timestamp; }));

        for (int open = 0; open < 2; ++open) {
            SCOPED_TRACE(open == 0 ? "first open" : "reopen");
            RawFileReader reader(path);
            LogCapture log;
            ASSERT_TRUE(reader.open());
            const std::string text = log.stop();
            EXPECT_EQ(contains(text, "re-initialize"), false) << text;
            EXPECT_EQ(contains(text, std::to_string(h.left_out) + " events before the first time of the data are left out"),
                      h.left_out != 0)
                << text;
            uint64_t start = 0, end = 0, total = 0;
            reader.getStartTime(start);
            reader.getEndTime(end);
            reader.getEventCount(total);
            EXPECT_EQ(start, h.start);
            EXPECT_EQ(total, E.size());
            EXPECT_TRUE(sameEvents(*reader.readEvents(total + 1), E));

            // Seeks at and between the times of the first events, and reads after them.
            std::vector<uint64_t> stamps = {start};
            for (size_t i = 0; i < 24; ++i) {
                const uint64_t t = E[i].timestamp;
                stamps.insert(stamps.end(), {t, t + 1});
                if (t > start) stamps.push_back(t - 1);
            }
            for (uint64_t t : stamps) {
                SCOPED_TRACE("seek to " + std::to_string(t));
                ASSERT_TRUE(reader.seekToTimestamp(t));
                const size_t first = firstAt(E, t);
                EXPECT_EQ(reader.getCurrentEventIndex(), first);
                EXPECT_TRUE(sameEvents(*reader.readEvents(5), slice(E, first, std::min(E.size(), first + 5))));
                EXPECT_TRUE(sameEvents(*reader.readEventsByTimeIntervalFromTimestamp(t, 300),
                                       slice(E, first, firstAt(E, t + 300))));
            }
            ASSERT_TRUE(reader.seekToEventIndex(3));
            EXPECT_TRUE(sameEvents(*reader.readEvents(2), slice(E, 3, 5)));
        }

        // Exports from 0, of the whole recording, from between two time lows
        // of the head and from its first events, each reopened twice.
        RawFileReader reader(path);
        ASSERT_TRUE(reader.open());
        uint64_t start = 0, end = 0;
        reader.getStartTime(start);
        reader.getEndTime(end);
        struct Range {
            const char* name;
            uint64_t from, to;
        };
        const std::vector<Range> ranges = {
            {"from 0", 0, E[40].timestamp},
            {"whole", start, end + 1},
            {"between time lows", E[1].timestamp + 1, E[60].timestamp + 3},
            {"from the first event", E[0].timestamp, end},
            {"from the third event on", E[2].timestamp, E[30].timestamp},
        };
        for (const Range& r : ranges) {
            SCOPED_TRACE(r.name);
            const std::string out = dir.file(std::string(r.name) + ".raw");
            ASSERT_TRUE(reader.exportEventsToRaw(r.from, r.to, out));
            const size_t last = r.to > end ? E.size() : firstAt(E, r.to);
            const std::vector<Event2D> expected = slice(E, firstAt(E, r.from), last);
            for (int open = 0; open < 2; ++open) {
                RawFileReader exported(out);
                ASSERT_TRUE(exported.open());
                uint64_t total = 0;
                exported.getEventCount(total);
                EXPECT_EQ(total, expected.size());
                EXPECT_TRUE(sameEvents(*exported.readEvents(total + 1), expected));
            }
            if (r.from <= start) {
                // Every data byte of the source, from its first.
                std::ifstream in(out, std::ios::binary);
                EvFileInfo info;
                ASSERT_TRUE(readEvFileHeader(in, info));
                const std::vector<uint8_t> bytes = readFile(out);
                const std::vector<uint8_t> copied(bytes.begin() + static_cast<ptrdiff_t>(in.tellg()), bytes.end());
                EXPECT_TRUE(std::equal(copied.begin(), copied.end(), h.data.begin()));
                if (r.to > end) {
                    EXPECT_EQ(copied, h.data);
                }
            }
        }
    }
}

// An index is taken only for the recording it was built for: one of another
// recording of the same size and geometry is rebuilt, and a moved recording
// keeps its own.
TEST(RecordingHeadTest, AnIndexOfAnotherRecordingOfTheSameSizeIsRebuilt) {
    ScratchDir dir;
    Evt3StreamBuilder a;
    body(a, 10000);
    body(a, 10000 + 3 * 4096);
    std::vector<uint8_t> other = a.bytes();
    // The same words with every time low one later: same size, same places.
    for (size_t i = 0; i + 1 < other.size(); i += 2) {
        if ((other[i + 1] >> 4) == kEvt3TimeLow && (other[i] != 0xFF || (other[i + 1] & 0x0F) != 0x0F)) {
            const unsigned w = (other[i] | (other[i + 1] << 8)) + 1;
            other[i] = static_cast<uint8_t>(w);
            other[i + 1] = static_cast<uint8_t>(w >> 8);
        }
    }
    const std::string first = dir.file("a.raw"), second = dir.file("b.raw");
    writeRawRecording(first, a.bytes(), 10000);
    writeRawRecording(second, other, 10000);
    {
        RawFileReader reader(first);
        ASSERT_TRUE(reader.open());
    }
    std::filesystem::copy_file(dir.file("a.qvxidx"), dir.file("b.qvxidx"));
    const std::vector<Event2D> expected = decodeRecording(other, 10000).events;
    for (int open = 0; open < 2; ++open) {
        RawFileReader reader(second);
        LogCapture log;
        ASSERT_TRUE(reader.open());
        EXPECT_EQ(contains(log.stop(), "re-initialize"), open == 0);
        uint64_t total = 0, end = 0;
        reader.getEventCount(total);
        reader.getEndTime(end);
        EXPECT_EQ(total, expected.size());
        EXPECT_EQ(end, decodeRecording(other, 10000).events.back().timestamp);
        EXPECT_TRUE(sameEvents(*reader.readEvents(total + 1), expected));
    }
    // Moved with its index: kept.
    std::filesystem::rename(first, dir.file("c.raw"));
    std::filesystem::rename(dir.file("a.qvxidx"), dir.file("c.qvxidx"));
    RawFileReader moved(dir.file("c.raw"));
    LogCapture log;
    ASSERT_TRUE(moved.open());
    EXPECT_FALSE(contains(log.stop(), "re-initialize"));
}

}  // namespace
}  // namespace quorvix::test
