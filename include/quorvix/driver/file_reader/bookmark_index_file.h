#pragma once

#include <quorvix/base/define/export.h>
#include <quorvix/hal/data_stream/evt3_decoder.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quorvix {

// A file offset of a recording where decoding can resume, with the decoder
// state and clock there and the number of events before it.
struct FileBookmark {
    uint64_t offset = 0;
    EVT3Decoder::EVT3DecoderStatus decode_status;
    uint64_t timestamp = 0;
    // 64 bits in memory; the index file keeps the low 32 bits and the loader
    // unwraps them, since counts never decrease in file order.
    uint64_t event_count = 0;
};

using BookmarkMap = std::map<uint64_t, FileBookmark>;

// What an index file must agree with to belong to a recording, and the
// recording facts it records.
struct BookmarkIndexSource {
    std::string raw_path;
    uint64_t raw_size = 0;
    // The recording's modification time in nanoseconds (0: unknown); an
    // index older than it was written before the recording changed.
    int64_t raw_modified_ns = 0;
    uint64_t data_start = 0;  // first byte after the RAW header
    std::string serial_number;
    uint16_t width = 0;
    uint16_t height = 0;
};

// The ".qvxidx" file kept beside a recording: a text header, a 0x00 byte, a
// 64-bit record count, 60-byte little-endian records and a CRC-8 byte.
// Stateless; any thread may call it for files no other thread writes.
class QUORVIX_EXPORT BookmarkIndexFile {
public:
    static constexpr uint32_t kIndexVersion = 2;
    static constexpr uint64_t kBookmarkPeriodUs = 2000;
    static constexpr size_t kRecordBytes = 60;
    static constexpr int64_t kMaxFileBytes = 1048576000;

    // A file's modification time (as stat gives it) in nanoseconds.
    static int64_t modifiedNs(int64_t seconds, int64_t nanoseconds);

    // CRC-8 with polynomial 0x07, initial value 0, no reflection, no final xor.
    static uint8_t crc8(const uint8_t* data, size_t size);

    // The whole file, checksum included.
    static std::vector<uint8_t> serialize(const BookmarkIndexSource& source, const BookmarkMap& bookmarks);

    // Writes the bytes to a new file beside `path` and renames it over `path`,
    // so that a reader never sees a partial index and a link there is
    // replaced, not followed. False, with an error line, when any step fails.
    static bool write(const std::string& path, const std::vector<uint8_t>& bytes);

    // Reads the index at `path` and checks that it belongs to `source` and is
    // well formed; true with its bookmarks, else false with a line saying why.
    static bool read(const std::string& path, const BookmarkIndexSource& source, BookmarkMap& bookmarks);
};

}  // namespace quorvix
