// Where readers and their files live, and exports of time ranges that reopen
// with exactly the events of the range.
#include <quorvix/base/utility/ev_file_header.h>
#include <quorvix/driver/file_reader/ev_file_reader.h>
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

namespace fs = std::filesystem;

// Only the exact lowercase suffix .raw at the end of the whole path gets a reader: a bare .raw is
// accepted, while an upper-case suffix, a trailing blank, a further extension or .raw on a
// directory are refused.
TEST(FileReaderPathTest, OnlyPathsEndingInDotRawGetAReader) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"rec.raw", true},   {"/a/b/rec.raw", true}, {".raw", true},      {"rec.RAW", false},
        {"rec.raw.bak", false}, {"rec", false},      {"", false},         {"dir.raw/file", false},
        {"rec.raw ", false}, {"rec.qvxidx", false},
    };
    for (const auto& [path, made] : cases) {
        LogCapture log;
        EXPECT_EQ(EvFileReader::createFileReader(path) != nullptr, made) << "'" << path << "'";
        // A refused name says why, in one line.
        const std::string text = log.stop();
        EXPECT_EQ(contains(text, "only recordings named *.raw are read"), !made) << text;
    }
}

// A .raw in the final path component becomes .qvxidx wherever it stands in that name; with none
// there, .qvxidx is appended, so even a name already ending in .qvxidx gets a different index
// path.
TEST(FileReaderPathTest, TheIndexPathIsNeverTheRecording) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"rec.raw", "rec.qvxidx"},
        {"/d/x.raw.old", "/d/x.qvxidx.old"},
        {"a.raw/b.raw", "a.raw/b.qvxidx"},
        {"plain", "plain.qvxidx"},
        {"rec.qvxidx", "rec.qvxidx.qvxidx"},
    };
    for (const auto& [raw, index] : cases) EXPECT_EQ(RawFileReader::indexPathFor(raw), index) << raw;

    // A reader made directly on a path without ".raw" leaves the recording as it was.
    ScratchDir dir;
    const std::string path = dir.file("recording");
    writeRawRecording(path, makeRecordingData(1000, 3000, 1, false), 1000);
    const std::vector<uint8_t> before = readFile(path);
    RawFileReader reader(path);
    ASSERT_TRUE(reader.open());
    EXPECT_EQ(readFile(path), before);
    // With no .raw to replace, the index sits beside the recording under the appended name, and
    // the recording's bytes stay unchanged.
    EXPECT_TRUE(fs::exists(path + ".qvxidx"));
}

TEST(FileReaderPathTest, PathsWithBlanksLineFeedsAndOtherBytesWork) {
    ScratchDir dir;
    // A blank, a line feed and bytes above 0x7f in the file name must still let the recording
    // open, read fully and get its index.
    for (const std::string name : {"with blank.raw", "line\nfeed.raw", "bytes\xff\xfe.raw"}) {
        const std::string path = dir.file(name);
        const std::vector<uint8_t> data = makeRecordingData(1000, 2500, 2, false);
        writeRawRecording(path, data, 1000);
        // The second open finds the index the first left; neither may log a re-initialize message,
        // and both must serve all the decoded events.
        for (int open = 0; open < 2; ++open) {
            auto reader = EvFileReader::createFileReader(path);
            ASSERT_NE(reader, nullptr);
            LogCapture log;
            ASSERT_TRUE(reader->open()) << name;
            EXPECT_EQ(contains(log.stop(), "re-initialize"), false);
            // Asks for up to 1048576 events and must get exactly as many as the test decoder
            // finds.
            EXPECT_EQ(reader->readEvents(1u << 20)->size(), decodeRecording(data, 1000).events.size());
        }
        EXPECT_TRUE(fs::exists(RawFileReader::indexPathFor(path)));
    }
}

// Writes one source recording starting at kStart with serial SN-7, decodes its bytes with the test
// decoder as the reference events, opens reader_ on it and takes its end time; each test exports
// from this one reader.
class ExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = makeRecordingData(kStart, 9000, 11, false);
        writeRawRecording(source_, data_, kStart, "SN-7");
        events_ = decodeRecording(data_, kStart).events;
        ASSERT_TRUE(reader_.open());
        reader_.getEndTime(end_);
    }

    // Index of the first reference event at or after t, or the event count when there is none;
    // with events at 40000, 40000 and 40003, firstAt(40001) is 2.
    size_t firstAt(uint64_t t) const {
        return static_cast<size_t>(std::lower_bound(events_.begin(), events_.end(), t,
                                                    [](const Event2D& e, uint64_t v) { return e.timestamp < v; }) -
                                   events_.begin());
    }

    static constexpr uint64_t kStart = 40000;
    // dir_, source_ and reader_ must keep this order: members are initialised in declaration
    // order, source_ is built from dir_ and reader_ from source_.
    ScratchDir dir_;
    std::string source_ = dir_.file("rec.raw");
    std::vector<uint8_t> data_;
    std::vector<Event2D> events_;
    RawFileReader reader_{source_};
    uint64_t end_ = 0;
};

TEST_F(ExportTest, ExportedRangesReopenWithExactlyTheirEvents) {
    struct Case {
        const char* name;
        uint64_t from, to;
        size_t first, last;  // the events expected, by index
        const char* warning;
    };
    const size_t n = events_.size();
    // Ranges are half-open [from, to): a to equal to end_ leaves the last events out, while end_ +
    // 1 or a start before kStart reaches past the data and logs that the export runs to the file's
    // end or from its beginning.
    const std::vector<Case> cases = {
        {"inner range", kStart + 1500, kStart + 6200, firstAt(kStart + 1500), firstAt(kStart + 6200), nullptr},
        {"on bookmarks", kStart + 2000, kStart + 4000, firstAt(kStart + 2000), firstAt(kStart + 4000), nullptr},
        {"to the end", kStart, end_, 0, firstAt(end_), nullptr},  // the events at the end are not in [a, end)
        {"whole recording", kStart, end_ + 1, 0, n, "No end timestamp found. Exporting until end of file."},
        {"start before the recording", 10, kStart + 3000, 0, firstAt(kStart + 3000),
         "No start timestamp found. Exporting from beginning of file."},
        {"end after the recording", kStart + 7777, end_ + 50, firstAt(kStart + 7777), n,
         "No end timestamp found. Exporting until end of file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir_.file(std::string(c.name) + ".raw");
        LogCapture log;
        ASSERT_TRUE(reader_.exportEventsToRaw(c.from, c.to, out));
        const std::string text = log.stop();
        if (c.warning) {
            EXPECT_TRUE(contains(text, c.warning)) << text;
        }
        // The log echoes the requested times even when the export is clamped to the file.
        EXPECT_TRUE(contains(text, "extract event start time: " + std::to_string(c.from) +
                                       ", end time: " + std::to_string(c.to)));

        RawFileReader exported(out);
        ASSERT_TRUE(exported.open());
        EvFileInfo info;
        exported.getFileMetadata(info);
        EXPECT_EQ(info.serial_number, "SN-7");
        const std::vector<Event2D> expected(events_.begin() + static_cast<ptrdiff_t>(c.first),
                                            events_.begin() + static_cast<ptrdiff_t>(c.last));
        uint64_t total = 0;
        exported.getEventCount(total);
        EXPECT_EQ(total, expected.size());
        EXPECT_TRUE(sameEvents(*exported.readEvents(total + 1), expected));

        // The header carries the requested start, or the source's where the
        // requested one is no time base for the copied head; the data is the
        // source's bytes, after the row and vector base that hold at a start
        // within the data.
        std::ifstream in(out, std::ios::binary);
        EvFileInfo header;
        ASSERT_TRUE(readEvFileHeader(in, header));
        // The case starting at 10 gets 40000, the source's start, while an inner start such as
        // kStart + 1500 is kept as requested.
        EXPECT_EQ(header.start_timestamp, c.from < kStart ? kStart : c.from);
        const std::vector<uint8_t> bytes = readFile(out);
        auto copied_from = bytes.begin() + static_cast<ptrdiff_t>(in.tellg());
        // A mid-data start writes two 2-byte words before the copied bytes, a row address then a
        // vector base, each typed by the high four bits of its second byte.
        if (c.first != 0) {
            for (unsigned type : {kEvt3RowAddress, kEvt3VectorBase}) {
                ASSERT_EQ(copied_from[1] >> 4, type);
                copied_from += 2;
            }
        }
        const std::vector<uint8_t> copied(copied_from, bytes.end());
        EXPECT_NE(std::search(data_.begin(), data_.end(), copied.begin(), copied.end()), data_.end());
        // From the start: the data's bytes from its first on.
        if (c.first == 0) {
            EXPECT_TRUE(std::equal(copied.begin(), copied.end(), data_.begin()));
        }

        // The reader stands where the start seek put it.
        const auto next = reader_.readEvents(3);
        // reader_ is shared by all cases, so after each export it must stand at the range's first
        // event; when c.first is n there is no next event to compare.
        if (c.first < n) {
            ASSERT_FALSE(next->empty());
            EXPECT_TRUE(sameEvent((*next)[0], events_[c.first]));
        }
    }
}

TEST_F(ExportTest, RefusedExportsSayWhyAndWriteNothing) {
    // Hard and symbolic links name the source under other paths; exporting to them would overwrite
    // the recording, so they must be refused too.
    fs::create_hard_link(source_, dir_.file("hard.raw"));
    fs::create_symlink(source_, dir_.file("soft.raw"));
    const std::vector<uint8_t> before = readFile(source_);
    const std::vector<uint8_t> index = readFile(dir_.file("rec.qvxidx"));
    struct Case {
        const char* name;
        uint64_t from, to;
        std::string path;
        std::string error;
        bool creates;  // whether the output may exist afterwards
    };
    // An equal from and to is an empty interval, not a reversed one; ranges wholly outside the
    // recording report no data; the source, its index and the links exist beforehand, so their
    // existence afterwards proves nothing.
    const std::vector<Case> cases = {
        {"empty interval", kStart + 3000, kStart + 3000, dir_.file("a.raw"), "There is no data in the interval.",
         false},
        {"a range before the recording", 10, 20, dir_.file("e.raw"), "There is no data in the interval.", false},
        {"a range after the recording", kStart + 20000, kStart + 20000, dir_.file("f.raw"),
         "There is no data in the interval.", false},
        {"reversed", kStart + 5000, kStart + 3000, dir_.file("b.raw"),
         "Start time must be less than or equal to end time.", false},
        {"missing folder", kStart, kStart + 3000, dir_.file("no/such/c.raw"),
         "Failed to open output file: " + dir_.file("no/such/c.raw") + ".", false},
        {"the recording", kStart, kStart + 3000, source_, "Failed to open output file: " + source_ + ".", true},
        {"its index", kStart, kStart + 3000, dir_.file("rec.qvxidx"), "Failed to open output file: ", true},
        {"a hard link to it", kStart, kStart + 3000, dir_.file("hard.raw"), "Failed to open output file: ", true},
        {"a link to it", kStart, kStart + 3000, dir_.file("soft.raw"), "Failed to open output file: ", true},
        {"a full device", kStart, kStart + 6000, "/dev/full", "Failed to write to output file: /dev/full", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Skipped where the platform has no /dev/full, whose writes fail for lack of space.
        if (c.path == "/dev/full" && !fs::exists("/dev/full")) continue;
        LogCapture log;
        EXPECT_FALSE(reader_.exportEventsToRaw(c.from, c.to, c.path));
        EXPECT_TRUE(contains(log.stop(), c.error));
        if (!c.creates) {
            EXPECT_FALSE(fs::exists(c.path));
        }
        EXPECT_EQ(readFile(source_), before);
        EXPECT_EQ(readFile(dir_.file("rec.qvxidx")), index);
        // Whatever failed, reading goes on from a consistent position.
        ASSERT_TRUE(reader_.seekToTimestamp(kStart + 1000));
        const auto next = reader_.readEvents(1);
        ASSERT_EQ(next->size(), 1u);
        EXPECT_TRUE(sameEvent((*next)[0], events_[firstAt(kStart + 1000)]));
    }
}

}  // namespace
}  // namespace quorvix::test
