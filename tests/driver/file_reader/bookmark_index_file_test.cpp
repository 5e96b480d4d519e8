// The index file: its layout, its checksum, and that no stored index, however
// damaged or stale, is believed or raised: the reader rebuilds it.
#include <quorvix/driver/file_reader/bookmark_index_file.h>
#include <quorvix/driver/file_reader/raw_file_reader.h>

#include "support/evt3_stream_builder.h"
#include "support/log_capture.h"
#include "support/raw_recording.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>

namespace quorvix::test {
namespace {

namespace fs = std::filesystem;

// Reads `size` bytes starting at `at` as a little-endian unsigned value. It walks from the highest
// byte down, shifting the total left by 8 each step. For example, bytes {0x34, 0x12} with size 2
// give 0x12 first, then 0x1234. The caller must keep at + size within the vector.
uint64_t getLE(const std::vector<uint8_t>& bytes, size_t at, int size) {
    uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes[at + static_cast<size_t>(i)];
    return value;
}

// Writes the low byte first: byte i takes bits 8i to 8i+7, and bits above 8 * size are dropped.
// For example, 0x0FFF with size 2 writes 0xFF, then 0x0F.
void putLE(std::vector<uint8_t>& bytes, size_t at, uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

// Returns the position of the first zero byte, which is the length of the text header, because the
// tests read the file as header text, one zero separator, an 8-byte record count, 60-byte records
// and a checksum byte. A vector with no zero gives its full size.
size_t headerSize(const std::vector<uint8_t>& index) {
    return static_cast<size_t>(std::find(index.begin(), index.end(), 0) - index.begin());
}

// Recomputes the last byte as the checksum of every byte before it, so an edited index passes the
// checksum and only the reader's deeper checks can refuse it. An empty vector is left as it is.
void resealCrc(std::vector<uint8_t>& index) {
    if (index.empty()) return;
    index.back() = BookmarkIndexFile::crc8(index.data(), index.size() - 1);
}

// The nine ASCII digits are the usual check input, and 0xF4 is the check value that ties the
// function to the parameter set the test names. The RawFileReader form must agree with it, and an
// empty input returns 0, the initial value.
TEST(BookmarkIndexFileTest, Crc8IsTheSmbusParameterSet) {
    const std::string digits = "123456789";
    EXPECT_EQ(BookmarkIndexFile::crc8(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0xF4);
    EXPECT_EQ(RawFileReader::crc8({'a', 'b', 'c'}), 0x5F);
    EXPECT_EQ(RawFileReader::crc8({}), 0x00);
}

// Checks that each bookmark record stores the decoder state reached at its time, exactly as it is
// where restoring it gives an invalid state, and that restoring either form of such a state
// decodes identically.
TEST(BookmarkIndexFileTest, RecordsHoldTheTruePayloadsUnlessARestoreWouldValidateWhatIsNot) {
    // Per microsecond: an out-of-range row and no base yet, then a base out of
    // range that drops its group, then a valid base advanced by full groups.
    Evt3StreamBuilder b;
    // This stretch runs from 1000 to 2999, so the bookmark at 3000 records what it left behind:
    // row 800 and a vector base that was never set.
    for (uint64_t t = 1000; t < 3000; ++t) b.time(t).raw(kEvt3RowAddress, 800).raw(kEvt3Single, 5);
    // This stretch ends just before the bookmark at 5000, which therefore records row 5 and the
    // base 1442 after the vector words that follow it.
    for (uint64_t t = 3000; t < 5000; ++t) {
        b.time(t).raw(kEvt3RowAddress, 5).raw(kEvt3VectorBase, 1442).raw(kEvt3Single, 7);
        b.raw(kEvt3Vector12, 1).raw(kEvt3Vector12, 0).raw(kEvt3Vector8, 0);  // dropped: the base is out of range
    }
    // The loop includes 7100, so data runs past the bookmark at 7000 and the recording gets both
    // that record and an end record after it.
    for (uint64_t t = 5000; t <= 7100; ++t) {
        b.time(t).raw(kEvt3RowAddress, 6).raw(kEvt3VectorBase, 64);
        // Masks of 12, 12 and 8 set bits make one group of 32 events, and the base advances by 32:
        // 64 becomes 96, and 1442 becomes 1474.
        b.raw(kEvt3Vector12, 0xFFF).raw(kEvt3Vector12, 0xFFF).raw(kEvt3Vector8, 0xFF);
    }
    const std::vector<uint8_t> data = b.bytes();
    ScratchDir dir;
    const std::string raw = dir.file("rec.raw"), index = dir.file("rec.qvxidx");
    // The recording starts at 1000, so bookmarks fall every 2000 microseconds from there, at 1000,
    // 3000, 5000 and 7000.
    writeRawRecording(raw, data, 1000);
    const std::vector<Event2D> events = decodeRecording(data, 1000).events;
    { RawFileReader reader(raw); ASSERT_TRUE(reader.open()); }
    std::vector<uint8_t> stored = readFile(index);
    // The records begin after the header, the one zero separator and the 8-byte count.
    const size_t table = headerSize(stored) + 9;
    ASSERT_EQ(getLE(stored, table - 8, 8), 5u);  // 1000, 3000, 5000, 7000 and the end
    // Record r starts at table + 60r. Its payloads start 16 bytes in, after the 8-byte key and
    // offset, at 2 bytes per type, so type 3 of record 2 sits at table + 120 + 22.
    auto payload = [&](size_t record, size_t type) { return getLE(stored, table + 60 * record + 16 + 2 * type, 2); };
    EXPECT_EQ(payload(0, 0), 0u);       // nothing decoded yet
    EXPECT_EQ(payload(1, 0), 800u);     // restores invalid, as it is
    EXPECT_EQ(payload(1, 3), 0x07FFu);  // no base yet: 0 would restore a valid one
    EXPECT_EQ(payload(2, 0), 5u);
    EXPECT_EQ(payload(2, 3), 1474u);    // 1442 advanced by the dropped group: out of range either way
    EXPECT_EQ(payload(3, 3), 96u);      // 64, advanced by one group

    // An index written with the stand-ins wherever a state was invalid still loads and agrees.
    std::vector<uint8_t> stand_ins = stored;
    // Replaces record 1's stored row 800 with 0x0FFF, another value that restores an invalid row.
    putLE(stand_ins, table + 60 * 1 + 16, 0x0FFF, 2);
    // Replaces record 2's stored base 1474 with 0x07FF, which is invalid as well, so both files
    // must restore the same decoding.
    putLE(stand_ins, table + 60 * 2 + 16 + 6, 0x07FF, 2);
    // Without resealing, the checksum would refuse the edited file before its records were ever
    // used.
    resealCrc(stand_ins);
    for (const std::vector<uint8_t>& file : {stored, stand_ins}) {
        writeFile(index, file);
        LogCapture log;
        RawFileReader reader(raw);
        ASSERT_TRUE(reader.open());
        // No "check failed" message means the stored records were loaded, not rebuilt, so the
        // seeks below use them.
        EXPECT_FALSE(contains(log.stop(), "check failed"));
        EXPECT_TRUE(sameEvents(*reader.readEvents(events.size() + 1), events));
        // Each seek restores a bookmark's state; 40 events read from the reported index must equal
        // the sequential decode at that index.
        for (uint64_t ts : {3000u, 5000u, 7000u}) {
            ASSERT_TRUE(reader.seekToTimestamp(ts));
            const uint64_t at = reader.getCurrentEventIndex();
            const auto got = reader.readEvents(40);
            // The min allows for fewer than 40 events remaining after the last bookmark.
            ASSERT_EQ(got->size(), std::min<size_t>(40, events.size() - at)) << ts;
            EXPECT_TRUE(std::equal(got->begin(), got->end(), events.begin() + static_cast<ptrdiff_t>(at), sameEvent)) << ts;
        }
    }
}

// One recording of a few bookmarks, opened once so its index exists.
class IndexFileTest : public ::testing::Test {
protected:
    // The arguments give a start of 20000 and the serial number "SN-1", which the header then
    // shows. The single open builds the index, and valid_ keeps its bytes, so later tests can
    // require each rebuild to reproduce them byte for byte.
    void SetUp() override {
        data_ = makeRecordingData(20000, duration_us_, 7, true);
        writeRawRecording(raw_, data_, 20000, "SN-1");
        RawFileReader reader(raw_);
        ASSERT_TRUE(reader.open());
        reader.getEventCount(total_);
        valid_ = readFile(index_);
        // An ASSERT in SetUp ends the test before its body runs, so no test works on an absent
        // index.
        ASSERT_FALSE(valid_.empty());
    }

    // Opens the recording with `index` stored beside it; every open must
    // succeed, agree with the sequential decode and answer the log.
    std::string openWith(const std::vector<uint8_t>& index) {
        // Overwrites whatever index is at the path, so each call starts from exactly the given
        // bytes.
        writeFile(index_, index);
        LogCapture log;
        RawFileReader reader(raw_);
        bool opened = false;
        EXPECT_NO_THROW(opened = reader.open());
        EXPECT_TRUE(opened);
        uint64_t total = 0;
        reader.getEventCount(total);
        EXPECT_EQ(total, total_);
        // Asking for 10 more than the total shows that the reader yields no extra events.
        const auto all = reader.readEvents(total_ + 10);
        EXPECT_TRUE(sameEvents(*all, decodeRecording(data_, 20000).events));
        // Seeking to the middle event uses whichever bookmarks were loaded or rebuilt.
        EXPECT_TRUE(reader.seekToEventIndex(total_ / 2));
        // Returns the captured log so each caller can check which warning led to a rebuild, if any
        // did.
        return log.stop();
    }

    // A 5500-microsecond recording from 20000 ends at 25499; with a period of 2000 this gives
    // bookmarks at 20000, 22000 and 24000 plus an end record, which is 4 in all. Subclasses change
    // this in their constructor, before SetUp reads it.
    uint64_t duration_us_ = 5500;
    ScratchDir dir_;
    std::string raw_ = dir_.file("rec.raw");
    std::string index_ = dir_.file("rec.qvxidx");
    std::vector<uint8_t> data_;
    std::vector<uint8_t> valid_;
    uint64_t total_ = 0;
};

TEST_F(IndexFileTest, LayoutIsHeaderSeparatorCountRecordsAndChecksum) {
    const size_t header = headerSize(valid_);
    const std::string text(valid_.begin(), valid_.begin() + static_cast<ptrdiff_t>(header));
    // The count is stored right after the zero separator.
    const uint64_t count = getLE(valid_, header + 1, 8);
    EXPECT_EQ(count, 4u);  // 20000, 22000, 24000 and the end
    // With count 4, the file size is header + 1 + 8 + 240 + 1, which is header + 250.
    EXPECT_EQ(valid_.size(), header + 1 + 8 + 60 * count + 1);
    EXPECT_EQ(valid_.back(), BookmarkIndexFile::crc8(valid_.data(), valid_.size() - 1));
    // source_file is the recording's own path, and end_timestamp 25499 is 20000 + 5500 - 1.
    const std::string expected = "% Quorvix Index File (.qvxidx)\n% index_version 2\n% source_file " + raw_ +
                                 "\n% source_size " + std::to_string(fs::file_size(raw_)) +
                                 "\n% serial_number SN-1\n% sensor_width 1280\n% sensor_height 720\n"
                                 "% start_timestamp 20000\n% end_timestamp 25499\n% total_events " +
                                 std::to_string(total_) + "\n% bookmark_count 4\n% bookmark_period_us 2000\n% end\n";
    EXPECT_EQ(text, expected);
    // Records: key, offset, status, timestamp, 32-bit count; the first at the data's start.
    const size_t first = header + 9;
    EXPECT_EQ(getLE(valid_, first, 8), 20000u);
    // The first record's offset is the recording's file size minus its event data, which is where
    // the data starts.
    EXPECT_EQ(getLE(valid_, first + 8, 8), fs::file_size(raw_) - data_.size());
    // At +48, the record's timestamp repeats its key.
    EXPECT_EQ(getLE(valid_, first + 48, 8), 20000u);
    // At +56, a 32-bit event count, zero at the first bookmark.
    EXPECT_EQ(getLE(valid_, first + 56, 4), 0u);
    const size_t last = first + 3 * 60;
    // The end record is keyed by the last timestamp, points at the end of the file and counts
    // every event.
    EXPECT_EQ(getLE(valid_, last, 8), 25499u);
    EXPECT_EQ(getLE(valid_, last + 8, 8), fs::file_size(raw_));
    EXPECT_EQ(getLE(valid_, last + 56, 4), total_);
    // Keys and offsets must both strictly increase from one record to the next.
    for (size_t r = 0; r + 1 < count; ++r) {
        EXPECT_LT(getLE(valid_, first + 60 * r, 8), getLE(valid_, first + 60 * (r + 1), 8));
        EXPECT_LT(getLE(valid_, first + 60 * r + 8, 8), getLE(valid_, first + 60 * (r + 1) + 8, 8));
    }
}

// Flips bit at % 8 of each byte in turn, so every bit position is exercised somewhere. A single
// flipped bit always changes a CRC, so each one must be reported as a mismatch, and the rebuild
// must reproduce valid_ exactly.
TEST_F(IndexFileTest, AnyChangedByteOrLengthIsRefusedAndRebuiltIdentically) {
    for (size_t at = 0; at < valid_.size(); ++at) {
        std::vector<uint8_t> index = valid_;
        index[at] ^= static_cast<uint8_t>(1u << (at % 8));
        const std::string log = openWith(index);
        ASSERT_TRUE(contains(log, "Index file CRC mismatch — file may be corrupted")) << "byte " << at;
        ASSERT_TRUE(contains(log, "Bookmark file check failed, re-initialize bookmarks.")) << "byte " << at;
        ASSERT_EQ(readFile(index_), valid_) << "byte " << at;
    }
    // Every truncation, from empty to one byte short, fails at some stage, so only the shared
    // rebuild message is required.
    for (size_t length = 0; length < valid_.size(); ++length) {
        std::vector<uint8_t> index(valid_.begin(), valid_.begin() + static_cast<ptrdiff_t>(length));
        const std::string log = openWith(index);
        ASSERT_TRUE(contains(log, "re-initialize bookmarks.")) << "length " << length;
        ASSERT_EQ(readFile(index_), valid_) << "length " << length;
    }
    EXPECT_TRUE(contains(openWith({}), "Index file too small to contain CRC"));
    // One byte cannot hold both content and a checksum.
    EXPECT_TRUE(contains(openWith({0x00}), "Index file too small to contain CRC"));
    // With zero initial value, the checksum of the single byte 0x00 is 0x00, so this file passes
    // the checksum and fails first at the version.
    EXPECT_TRUE(contains(openWith({0x00, 0x00}), "Index version mismatch (expected 2). Rebuilding."));
    std::vector<uint8_t> longer = valid_;
    // Inserts 60 zero bytes, one record's size, before the checksum and reseals, so only the
    // disagreement between length and count is left to catch.
    longer.insert(longer.end() - 1, 60, 0x00);
    resealCrc(longer);
    EXPECT_TRUE(contains(openWith(longer), "Index file is malformed"));
}

TEST_F(IndexFileTest, WellSealedButWrongContentIsRefused) {
    const size_t header = headerSize(valid_);
    const size_t count_at = header + 1;
    const size_t records = header + 9;
    // Replaces the first occurrence of `from`. An ASSERT failure returns only from this lambda,
    // leaving the index unchanged.
    auto text = [&](std::vector<uint8_t>& index, const std::string& from, const std::string& to) {
        std::string all(index.begin(), index.end());
        const size_t at = all.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        all.replace(at, from.size(), to);
        index.assign(all.begin(), all.end());
    };
    const std::string size = std::to_string(fs::file_size(raw_));
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> mutate;
        const char* warning;
    };
    // Every case changes one thing and reseals. 4294967298 is 2^32 + 2, which would read as 2 if
    // cut to 32 bits; the huge size has more digits than 64 bits can hold; a count of 5 is one
    // more than the records present.
    const std::vector<Case> cases = {
        {"no version line", [&](auto& i) { text(i, "% index_version 2\n", ""); }, "Index version mismatch"},
        {"version 3", [&](auto& i) { text(i, "_version 2\n", "_version 3\n"); }, "Index version mismatch"},
        {"version not a number", [&](auto& i) { text(i, "_version 2\n", "_version x2\n"); }, "Index version mismatch"},
        {"version negative", [&](auto& i) { text(i, "_version 2\n", "_version -2\n"); }, "Index version mismatch"},
        {"version huge", [&](auto& i) { text(i, "_version 2\n", "_version 4294967298\n"); }, "Index version mismatch"},
        {"size not a number", [&](auto& i) { text(i, "size " + size, "size z"); }, "source_size mismatch"},
        {"size huge", [&](auto& i) { text(i, "size " + size, "size 99999999999999999999999"); },
         "source_size mismatch"},
        {"width not a number", [&](auto& i) { text(i, "width 1280", "width "); }, "Index sensor_width mismatch"},
        {"width other", [&](auto& i) { text(i, "width 1280", "width 640"); }, "Index sensor_width mismatch"},
        {"height missing", [&](auto& i) { text(i, "% sensor_height 720\n", ""); }, "Index sensor_height mismatch"},
        {"count 0", [&](auto& i) { putLE(i, count_at, 0, 8); }, "malformed"},
        {"count one more", [&](auto& i) { putLE(i, count_at, 5, 8); }, "malformed"},
        {"count huge", [&](auto& i) { putLE(i, count_at, ~0ull, 8); }, "malformed"},
        {"bookmark_count line differs", [&](auto& i) { text(i, "bookmark_count 4", "bookmark_count 3"); },
         "malformed"},
        {"records swapped",
         [&](auto& i) {
             // `second` is record 1, so swapping it with record 2 makes the keys fall.
             const auto second = i.begin() + static_cast<ptrdiff_t>(records + 60);
             std::swap_ranges(second, second + 60, second + 60);
         },
         "malformed"},
        {"record duplicated",
         [&](auto& i) { std::copy(i.begin() + records + 60, i.begin() + records + 120, i.begin() + records + 120); },
         "malformed"},
        {"key and timestamp differ", [&](auto& i) { putLE(i, records + 60 + 48, 22001, 8); }, "malformed"},
        {"offset beyond the file", [&](auto& i) { putLE(i, records + 180 + 8, fs::file_size(raw_) + 2, 8); },
         "malformed"},
        {"offsets decreasing", [&](auto& i) { putLE(i, records + 120 + 8, getLE(i, records + 60 + 8, 8) - 2, 8); },
         "malformed"},
        {"first offset not the data start", [&](auto& i) { putLE(i, records + 8, getLE(i, records + 8, 8) + 2, 8); },
         "malformed"},
        {"total differs", [&](auto& i) { text(i, "total_events " + std::to_string(total_), "total_events 1"); },
         "malformed"},
        {"counts falling", [&](auto& i) { putLE(i, records + 120 + 56, 0, 4); }, "malformed"},
    };
    // Each edited index must give its own warning plus the rebuild message, and its file must be
    // rewritten as valid_.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> index = valid_;
        c.mutate(index);
        resealCrc(index);
        const std::string log = openWith(index);
        EXPECT_TRUE(contains(log, c.warning)) << log;
        EXPECT_TRUE(contains(log, "Bookmark file check failed, re-initialize bookmarks.")) << log;
        EXPECT_EQ(readFile(index_), valid_);
    }
}

// A recording of many bookmarks: an index whose checksum matches (a collision,
// or one made by hand) is still held against the data at every bookmark.
class LongIndexFileTest : public IndexFileTest {
protected:
    // GoogleTest constructs the fixture before it calls SetUp, so the recording is made 30000
    // microseconds long.
    LongIndexFileTest() { duration_us_ = 30000; }
};

TEST_F(LongIndexFileTest, EveryBookmarkIsCheckedAgainstTheData) {
    const size_t header = headerSize(valid_);
    const size_t count = getLE(valid_, header + 1, 8);
    // Many records leave room for inner bookmarks away from both ends and the middle.
    ASSERT_GE(count, 12u);
    const auto record = [&](size_t r) { return header + 9 + 60 * r; };
    // Inner bookmarks at either side of the middle, away from the first and last two.
    const size_t early = 3;
    // With count 16, for example, early is 3, late is 12 and the middle is 8.
    const size_t late = count - 4;
    ASSERT_NE(early, count / 2);
    ASSERT_NE(late, count / 2);
    // In each record, the offset is at +8 and the 32-bit count at +56.
    const auto offsetOf = [&](const std::vector<uint8_t>& i, size_t r) { return getLE(i, record(r) + 8, 8); };
    const auto setOffset = [&](std::vector<uint8_t>& i, size_t r, uint64_t v) { putLE(i, record(r) + 8, v, 8); };
    const auto setCount = [&](std::vector<uint8_t>& i, size_t r, uint64_t v) { putLE(i, record(r) + 56, v, 4); };
    // The time word before a bookmark's, in the data.
    const auto timeWordBefore = [&](uint64_t offset) {
        // Offsets in the file are turned into positions in data_ by subtracting where the data
        // starts.
        const uint64_t data_start = fs::file_size(raw_) - data_.size();
        // Steps back one 2-byte word at a time from the word before the bookmark's. For example,
        // offset 1000 with the data starting at 200 first examines data_ position 798. If no time
        // word is found, the search stops at the data start and returns it.
        for (uint64_t at = offset - 2; at > data_start; at -= 2) {
            const unsigned type = Evt3Raw::wordType(Evt3Raw::wordAt(data_.data() + (at - data_start)));
            if (type == kEvt3TimeLow || type == kEvt3TimeHigh) return at;
        }
        return data_start;
    };
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> mutate;
        const char* warning;
    };
    const std::vector<Case> cases = {
        {"half a word on", [&](auto& i) { setOffset(i, early, offsetOf(i, early) + 1); }, "inside a word"},
        {"half a word back", [&](auto& i) { setOffset(i, late, offsetOf(i, late) - 1); }, "inside a word"},
        {"on the next word", [&](auto& i) { setOffset(i, early, offsetOf(i, early) + 2); }, "does not fit"},
        {"on the time word before", [&](auto& i) { setOffset(i, late, timeWordBefore(offsetOf(i, late))); },
         "does not fit"},
        {"on the data's last byte", [&](auto& i) { setOffset(i, count - 2, fs::file_size(raw_) - 1); },
         "inside a word"},
        // A fall of the stored 32 bits reads as a wrap; the summary made to agree, as by hand.
        {"count falling, summary agreeing",
         [&](auto& i) {
             // Record early's count drops to 0 below its predecessor's, which the reader treats as
             // a 32-bit wrap adding 2^32.
             setCount(i, early, 0);
             std::string all(i.begin(), i.end());
             const std::string from = "total_events " + std::to_string(total_) + "\n";
             const size_t at = all.find(from);
             // Raises the 64-bit total by 2^32 so the summary matches the unwrapped counts. The
             // index must still be refused, because no stretch of bytes can hold that rise.
             all.replace(at, from.size(), "total_events " + std::to_string(total_ + (uint64_t{1} << 32)) + "\n");
             i.assign(all.begin(), all.end());
         },
         "more events than the bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> index = valid_;
        c.mutate(index);
        resealCrc(index);
        const std::string log = openWith(index);
        EXPECT_TRUE(contains(log, c.warning)) << log;
        EXPECT_TRUE(contains(log, "Bookmark file check failed, re-initialize bookmarks.")) << log;
        EXPECT_EQ(readFile(index_), valid_);
    }
}

TEST_F(IndexFileTest, UncheckedLinesAndAMovedRecordingKeepTheIndex) {
    // The path and the serial number are not compared: a recording moved
    // with its index keeps it.
    std::vector<uint8_t> index = valid_;
    const std::string all(index.begin(), index.end());
    const size_t at = all.find("% serial_number SN-1");
    // "% serial_number " is 16 characters, so this changes the first character of SN-1.
    index[at + 16] = 'X';
    resealCrc(index);
    const std::string log = openWith(index);
    EXPECT_FALSE(contains(log, "re-initialize")) << log;
    // The file is still the edited one, so the index was loaded and not rewritten.
    EXPECT_EQ(readFile(index_), index);

    fs::create_directory(dir_.file("moved"));
    // The recording moves while its index still names the old path, so the source_file line is not
    // compared either.
    fs::rename(raw_, dir_.file("moved/rec.raw"));
    writeFile(dir_.file("moved/rec.qvxidx"), valid_);
    LogCapture moved_log;
    RawFileReader moved(dir_.file("moved/rec.raw"));
    ASSERT_TRUE(moved.open());
    EXPECT_FALSE(contains(moved_log.stop(), "re-initialize"));
}

TEST_F(IndexFileTest, AGrownRecordingRebuildsItsIndex) {
    std::vector<uint8_t> raw = readFile(raw_);
    // Appending one byte changes the size. data_ grows with it so that openWith compares against
    // the new file's decode.
    raw.push_back(0x00);
    writeFile(raw_, raw);
    data_.push_back(0x00);
    const std::string log = openWith(valid_);
    EXPECT_TRUE(contains(log, "Index source_size mismatch — raw file has changed")) << log;
    const std::vector<uint8_t> rebuilt = readFile(index_);
    EXPECT_NE(rebuilt, valid_);
    // The rebuilt index records the new size and loads without a rebuild on the next open.
    EXPECT_FALSE(contains(openWith(rebuilt), "re-initialize"));
}

// An edit in place keeps the size and the time words: the times tell.
TEST_F(IndexFileTest, AnIndexOlderThanItsEditedRecordingIsRebuilt) {
    // Single events padded out with words that give none, past the first
    // stretch and the bookmarks' words that a loaded index is checked against.
    std::vector<uint8_t> raw = readFile(raw_);
    const size_t data_start = raw.size() - data_.size();
    size_t padded = 0;
    // Starts at an even index near the middle, for example 1002 bytes giving 500. A word is
    // little-endian, so the second byte's high 4 bits are its type.
    for (size_t i = data_.size() / 4 * 2; i + 1 < data_.size() && padded < 50; i += 2) {
        if ((data_[i + 1] >> 4) != kEvt3Single) continue;
        data_[i] = 0x00;
        // A zero low byte and the other type make a word that gives no event; the byte count and
        // the time words stay as they were.
        data_[i + 1] = kEvt3Others << 4;
        ++padded;
    }
    ASSERT_EQ(padded, 50u);
    std::copy(data_.begin(), data_.end(), raw.begin() + static_cast<ptrdiff_t>(data_start));
    writeFile(raw_, raw);
    const std::vector<Event2D> edited = decodeRecording(data_, 20000).events;
    // Each of the 50 padded words removed exactly one event.
    ASSERT_EQ(edited.size(), total_ - 50);
    const auto written = fs::last_write_time(index_);
    // With the size unchanged, only a recording dated after its index can reveal the edit.
    fs::last_write_time(raw_, written + std::chrono::seconds(1));

    // The first open rebuilds and logs it; the second loads the rebuilt index silently. Both must
    // decode the edited events.
    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open == 0 ? "stale index" : "rebuilt index");
        LogCapture log;
        RawFileReader reader(raw_);
        ASSERT_TRUE(reader.open());
        const std::string text = log.stop();
        EXPECT_EQ(contains(text, "Index is older than its raw file: the raw file has changed"), open == 0) << text;
        EXPECT_EQ(contains(text, "re-initialize"), open == 0) << text;
        uint64_t total = 0;
        reader.getEventCount(total);
        EXPECT_EQ(total, edited.size());
        EXPECT_TRUE(sameEvents(*reader.readEvents(total + 1), edited));
    }
}

TEST_F(IndexFileTest, ACopiedPairWithAgreeingTimesKeepsItsIndex) {
    fs::create_directory(dir_.file("copy"));
    const std::string raw = dir_.file("copy/rec.raw"), index = dir_.file("copy/rec.qvxidx");
    // Copied index first, recording second, then both dated as the originals
    // (as a copy that keeps times leaves them).
    fs::copy_file(index_, index);
    fs::copy_file(raw_, raw);
    fs::last_write_time(raw, fs::last_write_time(raw_));
    fs::last_write_time(index, fs::last_write_time(index_));
    const auto stored = fs::last_write_time(index);
    LogCapture log;
    RawFileReader reader(raw);
    ASSERT_TRUE(reader.open());
    EXPECT_FALSE(contains(log.stop(), "re-initialize"));
    // The unchanged date and bytes show that the index was loaded and not rewritten.
    EXPECT_EQ(fs::last_write_time(index), stored);
    EXPECT_EQ(readFile(index), valid_);

    // A recording dated ahead of this machine's clock: its new index takes
    // its date, and loads next time.
    fs::remove(index);
    // A time one day ahead lies after the clock at the moment the index is written.
    const auto ahead = fs::file_time_type::clock::now() + std::chrono::hours(24);
    fs::last_write_time(raw, ahead);
    for (int open = 0; open < 2; ++open) {
        LogCapture again_log;
        RawFileReader again(raw);
        ASSERT_TRUE(again.open());
        // A missing index is built without the rebuild message, and the second open loads the one
        // just built.
        EXPECT_FALSE(contains(again_log.stop(), "re-initialize")) << open;
        // The new index is dated no earlier than its recording, otherwise the next open would find
        // it older.
        EXPECT_GE(fs::last_write_time(index), ahead);
    }
}

TEST_F(IndexFileTest, CountsBeyondThirtyTwoBitsAreUnwrappedOnLoad) {
    BookmarkIndexSource source;
    source.raw_path = raw_;
    // Bookmarks far enough apart for those counts: a gigabyte of data each.
    constexpr uint64_t kApart = 1000000000;
    source.raw_size = 4 * kApart;
    source.data_start = 100;
    source.width = 1280;
    source.height = 720;
    uint64_t counts[] = {0, 0xFFFFFFF0ull, 0x100000010ull, 0x180000000ull};
    BookmarkMap map;
    auto build = [&] {
        map.clear();
        for (int i = 0; i < 4; ++i) {
            FileBookmark b;
            // Records 0 to 2 sit a gigabyte apart from offset 100, and the last one sits at the
            // end of the file.
            b.offset = i == 3 ? source.raw_size : 100 + kApart * static_cast<uint64_t>(i);
            b.timestamp = 5000 + 2000 * static_cast<uint64_t>(i);
            b.event_count = counts[i];
            map.emplace(b.timestamp, b);
        }
    };
    build();
    const std::vector<uint8_t> bytes = BookmarkIndexFile::serialize(source, map);
    // 0x100000010 keeps only its low 32 bits, 0x10.
    EXPECT_EQ(getLE(bytes, headerSize(bytes) + 9 + 2 * 60 + 56, 4), 0x10u);  // the file keeps 32 bits
    const std::string path = dir_.file("big.qvxidx");
    ASSERT_TRUE(BookmarkIndexFile::write(path, bytes));
    BookmarkMap loaded;
    ASSERT_TRUE(BookmarkIndexFile::read(path, source, loaded));
    ASSERT_EQ(loaded.size(), 4u);
    int i = 0;
    // On load, each fall of the stored 32 bits adds 2^32: from 0xFFFFFFF0 to 0x10 unwraps to
    // 0x100000010.
    for (const auto& [key, b] : loaded) EXPECT_EQ(b.event_count, counts[i++]);

    // More than 2^32 events between two bookmarks cannot be told from fewer:
    // the 64-bit total line gives it away, and the index is refused.
    counts[3] = 0x2000000A0ull;
    build();
    ASSERT_TRUE(BookmarkIndexFile::write(path, BookmarkIndexFile::serialize(source, map)));
    LogCapture log;
    EXPECT_FALSE(BookmarkIndexFile::read(path, source, loaded));
    EXPECT_TRUE(contains(log.stop(), "malformed"));
}

// A stretch of data holds at most 32 events for each three of its words (a
// vector group) and one for each word beyond: a count that rises by one more
// between two bookmarks is refused, however the bytes fall into words.
TEST_F(IndexFileTest, ACountRiseBeyondWhatTheBytesHoldIsRefused) {
    // Bytes become whole words, bytes / 2; every 3 words give 32 events and any words left give 1
    // each. For example, 8 bytes make 4 words, giving 32 + 1 = 33; 604 bytes make 302 words,
    // giving 100 groups plus 2 words, which is 3202; 5 bytes make 2 words, giving 2.
    const struct Case {
        uint64_t bytes, most;
    } cases[] = {{1, 0},   {2, 1},   {4, 2},   {5, 2},     {6, 32},   {7, 32},
                 {8, 33},  {10, 34}, {12, 64}, {600, 3200}, {604, 3202}};
    BookmarkIndexSource source;
    source.raw_path = raw_;
    source.data_start = 100;
    source.width = 1280;
    source.height = 720;
    const std::string path = dir_.file("rise.qvxidx");
    for (const Case& c : cases) {
        // The most allowed must load; one more must be refused with the message.
        for (const uint64_t rise : {c.most, c.most + 1}) {
            SCOPED_TRACE(std::to_string(rise) + " events in " + std::to_string(c.bytes) + " bytes");
            // The stretch from the first record to the end is exactly c.bytes.
            source.raw_size = source.data_start + c.bytes;
            BookmarkMap map;
            FileBookmark first;
            first.offset = source.data_start;
            first.timestamp = 5000;
            FileBookmark end;
            end.offset = source.raw_size;
            end.timestamp = 7000;
            end.event_count = rise;
            map.emplace(first.timestamp, first);
            map.emplace(end.timestamp, end);
            ASSERT_TRUE(BookmarkIndexFile::write(path, BookmarkIndexFile::serialize(source, map)));
            LogCapture log;
            BookmarkMap loaded;
            const bool read = BookmarkIndexFile::read(path, source, loaded);
            const std::string text = log.stop();
            EXPECT_EQ(read, rise == c.most) << text;
            EXPECT_EQ(contains(text, "more events than the bytes between bookmarks hold"), rise > c.most) << text;
        }
    }
}

TEST_F(IndexFileTest, IndexWritingNeitherFollowsLinksNorLeavesPartialFiles) {
    // A link at the index path is replaced, its target left alone.
    const std::string victim = dir_.file("victim");
    writeFile(victim, {'k', 'e', 'e', 'p'});
    fs::remove(index_);
    // The link points at a file whose bytes must survive the index being written.
    fs::create_symlink(victim, index_);
    {
        RawFileReader reader(raw_);
        ASSERT_TRUE(reader.open());
    }
    EXPECT_EQ(readFile(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    // The path now holds a regular file rather than the link.
    EXPECT_FALSE(fs::is_symlink(index_));
    EXPECT_EQ(readFile(index_), valid_);

    fs::remove(index_);
    // A dangling link: writing must not create its target.
    fs::create_symlink(dir_.file("nowhere"), index_);
    {
        RawFileReader reader(raw_);
        ASSERT_TRUE(reader.open());
    }
    EXPECT_FALSE(fs::exists(dir_.file("nowhere")));
    EXPECT_EQ(readFile(index_), valid_);

    // An index path that cannot be replaced: logged, the reader works, no
    // temporary file stays behind.
    fs::remove(index_);
    // A directory at the path cannot be replaced by a file, so writing fails.
    fs::create_directory(index_);
    {
        LogCapture log;
        RawFileReader reader(raw_);
        ASSERT_TRUE(reader.open());
        EXPECT_TRUE(contains(log.stop(), "Failed to write index file: " + index_));
        EXPECT_EQ(reader.readEvents(total_ + 1)->size(), total_);
    }
    size_t files = 0;
    // Only regular files are counted; the index path is a directory and is not counted, so a third
    // file would be a leftover temporary file.
    for (const auto& entry : fs::directory_iterator(dir_.path())) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 2u);  // the recording and the victim
}

TEST_F(IndexFileTest, WhateverElseStandsAtTheIndexPathIsRebuiltWithoutBlockingOrThrowing) {
    struct Case {
        const char* name;
        std::function<void()> make;
        bool replaced;  // false where the rename cannot replace it
    };
    const std::vector<Case> cases = {
        {"FIFO", [&] { ASSERT_EQ(mkfifo(index_.c_str(), 0600), 0); }, true},
        {"symlink loop", [&] { fs::create_symlink(index_, index_); }, true},
        {"directory", [&] { fs::create_directory(index_); }, false},
        {"unreadable file",
         [&] {
             writeFile(index_, {'x'});
             fs::permissions(index_, fs::perms::none);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(index_);
        c.make();
        LogCapture log;
        // Runs the open on another thread so a blocked open shows up as a timeout instead of
        // hanging the test.
        auto opening = std::async(std::launch::async, [&] {
            RawFileReader reader(raw_);
            if (!reader.open()) return uint64_t{0};
            return static_cast<uint64_t>(reader.readEvents(total_ + 1)->size());
        });
        if (opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "open blocked";
            const int fd = ::open(index_.c_str(), O_WRONLY | O_NONBLOCK);  // lets a blocked open go on
            if (fd >= 0) ::close(fd);
        }
        uint64_t events = 0;
        // get() rethrows anything the open threw.
        EXPECT_NO_THROW(events = opening.get());
        EXPECT_EQ(events, total_);
        const std::string text = log.stop();
        EXPECT_TRUE(contains(text, "Bookmark file check failed")) << text;
        if (c.replaced) {
            // symlink_status does not follow a link, so a link left at the path would fail this
            // check.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(index_)));
            EXPECT_EQ(readFile(index_), valid_);
        } else {
            EXPECT_TRUE(contains(text, "Failed to write index file: " + index_));
        }
        // remove_all also removes the directory case.
        fs::remove_all(index_);
    }
}

TEST_F(IndexFileTest, AReadOnlyFolderLeavesTheReaderWorking) {
    // The superuser can write into the folder anyway, so the write would not fail.
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    fs::remove(index_);
    fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
    LogCapture log;
    RawFileReader reader(raw_);
    const bool opened = reader.open();
    // Write access is restored before any check, so the directory can still be cleaned up.
    fs::permissions(dir_.path(), fs::perms::owner_all);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(contains(log.stop(), "Failed to open index file for writing: " + index_ + " (Permission denied)"));
    EXPECT_EQ(reader.readEvents(total_ + 1)->size(), total_);
}

// Reading works without an index: a warning, with the system's reason.
TEST_F(IndexFileTest, AnIndexThatCannotBeWrittenIsAWarningWithTheReason) {
    // The temporary name beside the index is longer than a name may be.
    const std::string stem(255 - std::string(".raw").size(), 'r');
    const std::string raw = dir_.file(stem + ".raw");
    fs::copy_file(raw_, raw);
    const std::string index = RawFileReader::indexPathFor(raw);
    LogCapture log;
    RawFileReader reader(raw);
    ASSERT_TRUE(reader.open());
    std::string text = log.stop();
    const std::string line = "Failed to open index file for writing: " + index + " (File name too long)";
    ASSERT_TRUE(contains(text, line)) << text;
    // Keeps the text before the message; the last line of what remains is the start of the
    // message's own line, which must carry the WARN level. If there is no newline, rfind gives
    // npos, and npos + 1 wraps to 0, the whole text.
    text = text.substr(0, text.find(line));
    EXPECT_TRUE(contains(text.substr(text.rfind('\n') + 1), "WARN")) << text;
    // The reader still delivers every event without an index.
    EXPECT_EQ(reader.readEvents(total_ + 1)->size(), total_);
}

}  // namespace
}  // namespace quorvix::test
