/*
 * Builds, writes and reads the bookmark index of a RAW recording. serialize lays it out as text
 * lines "% key value", then a NUL byte, an 8-byte little-endian record count, fixed-size records,
 * and a final CRC-8 over everything before it. write puts those bytes under a temporary name
 * beside the index, then renames it over the index. read accepts only a bounded regular file whose
 * CRC, header lines and every record agree with the given source; any mismatch logs a warning,
 * returns false and leaves the caller's map as it was.
 */
#include <quorvix/driver/file_reader/bookmark_index_file.h>

#include <quorvix/base/logging/logger.h>
#include <quorvix/base/utility/ev_file_header.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace quorvix {

namespace {

// Entry i is the CRC of the single byte i: shifted left bit by bit, xoring 0x07 whenever the top
// bit leaves, kept to 8 bits.
constexpr std::array<uint8_t, 256> makeCrcTable() {
    std::array<uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80) ? ((crc << 1) ^ 0x07) & 0xFF : (crc << 1) & 0xFF;
        table[i] = static_cast<uint8_t>(crc);
    }
    return table;
}
constexpr std::array<uint8_t, 256> kCrcTable = makeCrcTable();

// Least significant byte first; bits above `bytes` bytes are dropped, e.g. 0x0102 in 2 bytes gives
// 02 01.
void putLE(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The inverse of putLE: it walks from the last byte down, so 02 01 reads back as 0x0102.
uint64_t getLE(const uint8_t* in, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

// An unsigned decimal as the index writes it: digits only, within 64 bits.
bool parseDecimal(const std::string& text, uint64_t& value) {
    // Twenty digits is the length of UINT64_MAX; leading zeros pass, and signs, spaces and the
    // empty string do not.
    if (text.empty() || text.size() > 20) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // value*10+digit fits only while value <= (UINT64_MAX-digit)/10: with 1844674407370955161
        // a 5 still fits and makes UINT64_MAX, a 6 does not.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

using HeaderKeys = std::unordered_map<std::string, std::string>;

// Splits at each LF; a line counts only if it starts with "% " and has a space after the key, so
// "% end" yields nothing. A key that appears twice keeps its last value.
HeaderKeys parseHeaderKeys(const uint8_t* text, size_t size) {
    HeaderKeys keys;
    size_t begin = 0;
    while (begin < size) {
        const void* lf = std::memchr(text + begin, '\n', size - begin);
        const size_t end = lf ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - text) : size;
        const std::string line(reinterpret_cast<const char*>(text) + begin, end - begin);
        // Past the LF; when no LF is left, end is size and the loop stops.
        begin = end + 1;
        if (line.size() <= 2 || line.compare(0, 2, "% ") != 0) continue;
        const size_t blank = line.find(' ', 2);
        if (blank == std::string::npos) continue;
        keys[line.substr(2, blank - 2)] = line.substr(blank + 1);
    }
    return keys;
}

// The number under `key`, or false when it is absent or not a decimal.
bool headerNumber(const HeaderKeys& keys, const char* key, uint64_t& value) {
    const auto it = keys.find(key);
    return it != keys.end() && parseDecimal(it->second, value);
}

// The most events `bytes` of data decode to: a vector group's 32 for its
// three words, no more than one for every other word. A count that rises
// faster (a fall read as a wrap of its 32 bits among them) is not the data's.
uint64_t maxEventsIn(uint64_t bytes) {
    // Whole words only, an odd byte is dropped: 12 bytes are 6 words, 2 groups, 64 events; 8 bytes
    // are 4 words, 32 + 1 = 33.
    const uint64_t words = bytes / 2;
    return words / 3 * 32 + words % 3;
}

// Returns false so that a check can end read with `return malformed(...)`.
bool malformed(const std::string& path, const char* why) {
    Logger::Instance().warn(__FILE__, __LINE__, "Index file is malformed (%s): %s", why, path.c_str());
    return false;
}

// Anyone who can create the index's name may put something else there: a
// FIFO would block a plain open, a device never ends. Opened without
// blocking, and only a regular file of bounded size is read.
bool readRegularFile(const std::string& path, std::vector<uint8_t>& bytes, int64_t& modified_ns) {
    Logger& log = Logger::Instance();
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        log.warn(__FILE__, __LINE__, "Error opening index file: %s (%s)", path.c_str(), std::strerror(errno));
        return false;
    }
    // Closes the descriptor on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        log.warn(__FILE__, __LINE__, "Index file is not a regular file: %s", path.c_str());
        return false;
    }
    modified_ns = BookmarkIndexFile::modifiedNs(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (st.st_size > BookmarkIndexFile::kMaxFileBytes) {
        log.warn(__FILE__, __LINE__, "Index file is too large (%lld bytes)", static_cast<long long>(st.st_size));
        return false;
    }
    // Only as many bytes as fstat reported are read; a file that shrank meanwhile ends short and
    // is refused.
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero is end of file before the expected size, and a negative result other than EINTR is
        // an error; both leave done short.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done != bytes.size()) return malformed(path, "short read");
    return true;
}

}  // namespace

// For example 2 s and 5 ns give 2000000005.
int64_t BookmarkIndexFile::modifiedNs(int64_t seconds, int64_t nanoseconds) {
    return seconds * 1000000000 + nanoseconds;
}

// Starts from 0 with no final xor; an empty range gives 0.
uint8_t BookmarkIndexFile::crc8(const uint8_t* data, size_t size) {
    uint8_t crc = 0;
    for (size_t i = 0; i < size; ++i) crc = kCrcTable[crc ^ data[i]];
    return crc;
}

// The summary lines come from the first and last keys of the ordered map; an empty map writes
// zeros for them.
std::vector<uint8_t> BookmarkIndexFile::serialize(const BookmarkIndexSource& source, const BookmarkMap& bookmarks) {
    const bool any = !bookmarks.empty();
    std::string header;
    header += "% Quorvix Index File (.qvxidx)\n";
    header += "% index_version " + std::to_string(kIndexVersion) + "\n";
    header += "% source_file " + headerLineSafe(source.raw_path) + "\n";
    header += "% source_size " + std::to_string(source.raw_size) + "\n";
    header += "% serial_number " + headerLineSafe(source.serial_number) + "\n";
    header += "% sensor_width " + std::to_string(source.width) + "\n";
    header += "% sensor_height " + std::to_string(source.height) + "\n";
    header += "% start_timestamp " + std::to_string(any ? bookmarks.begin()->first : 0) + "\n";
    header += "% end_timestamp " + std::to_string(any ? bookmarks.rbegin()->first : 0) + "\n";
    header += "% total_events " + std::to_string(any ? bookmarks.rbegin()->second.event_count : 0) + "\n";
    header += "% bookmark_count " + std::to_string(bookmarks.size()) + "\n";
    header += "% bookmark_period_us " + std::to_string(kBookmarkPeriodUs) + "\n";
    header += "% end\n";

    std::vector<uint8_t> out;
    // The 10 are the NUL separator, the 8-byte record count and the CRC byte.
    out.reserve(header.size() + 10 + kRecordBytes * bookmarks.size());
    out.insert(out.end(), header.begin(), header.end());
    // read takes the header to end at the first NUL in the file.
    out.push_back(0x00);
    putLE(out, bookmarks.size(), 8);
    for (const auto& [key, bookmark] : bookmarks) {
        putLE(out, key, 8);
        putLE(out, bookmark.offset, 8);
        // read expects the timestamp at byte 48 of a record, right after these payload words.
        for (uint16_t payload : bookmark.decode_status.last_payload) putLE(out, payload, 2);
        putLE(out, bookmark.timestamp, 8);
        // Only the low 32 bits are stored; read rebuilds the full count from its running total.
        putLE(out, bookmark.event_count & 0xFFFFFFFFu, 4);
    }
    // The CRC covers header, separator, count and records.
    out.push_back(crc8(out.data(), out.size()));
    return out;
}

bool BookmarkIndexFile::write(const std::string& path, const std::vector<uint8_t>& bytes) {
    // A name of our own beside the index (so the rename stays on one file
    // system), created exclusively with the mode an ordinary file gets.
    static std::atomic<unsigned> serial{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        // The process id keeps processes apart and the counter keeps threads and earlier calls of
        // this process apart; O_EXCL refuses any name that already exists.
        temp = path + ".tmp" + std::to_string(getpid()) + "." + std::to_string(serial.fetch_add(1));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name that is taken is worth another try; any other error ends the attempts.
        if (fd < 0 && errno != EEXIST) break;
    }
    // Reading works without an index (it is built again next time): a warning, with the system's reason.
    if (fd < 0) {
        // Saved before the logger can change errno.
        const int error = errno;
        Logger::Instance().warn(__FILE__, __LINE__, "Failed to open index file for writing: %s (%s)", path.c_str(),
                                std::strerror(error));
        return false;
    }
    bool ok = true;
    for (size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A write of zero bytes counts as failure, so the loop cannot spin.
            ok = false;
        }
    }
    // Keeps the write's errno unless close is the first thing to fail.
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    // The rename replaces the index in one step, so a reader sees either the old index or the
    // complete new one, never a partial file.
    if (ok && std::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        Logger::Instance().warn(__FILE__, __LINE__, "Failed to write index file: %s (%s)", path.c_str(),
                                std::strerror(error));
    }
    return ok;
}

bool BookmarkIndexFile::read(const std::string& path, const BookmarkIndexSource& source, BookmarkMap& bookmarks) {
    Logger& log = Logger::Instance();
    std::vector<uint8_t> bytes;
    int64_t modified_ns = 0;
    if (!readRegularFile(path, bytes, modified_ns)) return false;
    // At least one byte of content and the CRC byte.
    if (bytes.size() < 2) {
        log.warn(__FILE__, __LINE__, "Index file too small to contain CRC");
        return false;
    }
    if (crc8(bytes.data(), bytes.size() - 1) != bytes.back()) {
        log.warn(__FILE__, __LINE__, "Index file CRC mismatch — file may be corrupted");
        return false;
    }

    // Without a NUL the whole file is parsed as header, so the key checks below still run before
    // the missing separator is reported.
    const void* nul = std::memchr(bytes.data(), 0, bytes.size());
    const size_t header_size =
        nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - bytes.data()) : bytes.size();
    const HeaderKeys keys = parseHeaderKeys(bytes.data(), header_size);
    uint64_t value = 0;
    if (!headerNumber(keys, "index_version", value) || value != kIndexVersion) {
        log.warn(__FILE__, __LINE__, "Index version mismatch (expected %u). Rebuilding.", kIndexVersion);
        return false;
    }
    if (!headerNumber(keys, "source_size", value) || value != source.raw_size) {
        log.warn(__FILE__, __LINE__, "Index source_size mismatch — raw file has changed");
        return false;
    }
    // The sizes agree after an edit in place: the times tell, as build tools
    // judge. A pair moved or copied with its times keeps its index.
    if (source.raw_modified_ns > modified_ns) {
        log.warn(__FILE__, __LINE__, "Index is older than its raw file: the raw file has changed");
        return false;
    }
    if (!headerNumber(keys, "sensor_width", value) || value != source.width) {
        log.warn(__FILE__, __LINE__, "Index sensor_width mismatch");
        return false;
    }
    if (!headerNumber(keys, "sensor_height", value) || value != source.height) {
        log.warn(__FILE__, __LINE__, "Index sensor_height mismatch");
        return false;
    }

    // The records must be those this system writes for this recording: they
    // decide every seek, and a CRC-8 lets one corruption in 256 through.
    if (!nul) return malformed(path, "no separator");
    // The table starts right after the NUL; the 9 are the 8-byte count and the CRC byte.
    const size_t table = header_size + 1;
    if (bytes.size() < table + 9) return malformed(path, "no record count");
    const uint64_t count = getLE(bytes.data() + table, 8);
    // The division bound is tested first, so kRecordBytes * count cannot overflow in the exact
    // length test.
    if (count == 0 || count > (bytes.size() - table - 9) / kRecordBytes ||
        bytes.size() != table + 9 + kRecordBytes * count) {
        return malformed(path, "record count does not match the length");
    }
    uint64_t listed = 0, start = 0, end = 0, total = 0;
    if (!headerNumber(keys, "bookmark_count", listed) || listed != count) return malformed(path, "bookmark_count");

    BookmarkMap loaded;
    // The first record follows the 8-byte count.
    const uint8_t* record = bytes.data() + table + 8;
    uint64_t events = 0;
    for (uint64_t i = 0; i < count; ++i, record += kRecordBytes) {
        FileBookmark b;
        const uint64_t key = getLE(record, 8);
        b.offset = getLE(record + 8, 8);
        for (size_t t = 0; t < b.decode_status.last_payload.size(); ++t) {
            b.decode_status.last_payload[t] = static_cast<uint16_t>(getLE(record + 16 + 2 * t, 2));
        }
        b.timestamp = getLE(record + 48, 8);
        const uint64_t low = getLE(record + 56, 4);
        if (i == 0) {
            // The first bookmark must be at the start of the data with no events before it, so the
            // running total begins at 0.
            if (b.offset != source.data_start || low != 0) return malformed(path, "first bookmark");
        } else {
            const FileBookmark& prev = loaded.rbegin()->second;
            if (key <= prev.timestamp || b.offset <= prev.offset) return malformed(path, "bookmarks out of order");
            // The running total holds the previous count; its high bits are kept and the stored
            // low bits replace the rest, adding 2^32 when that goes backwards: previous 0xFFFFFFF0
            // with low bits 0x10 gives 0x100000010, 32 events later.
            events = (events & ~uint64_t{0xFFFFFFFF}) | low;
            if (events < prev.event_count) events += uint64_t{1} << 32;
            // Offsets rise strictly, so the byte difference is positive.
            if (events - prev.event_count > maxEventsIn(b.offset - prev.offset)) {
                return malformed(path, "more events than the bytes between bookmarks hold");
            }
        }
        if (key != b.timestamp) return malformed(path, "key and timestamp differ");
        if (key == UINT64_MAX) return malformed(path, "a key without a successor");
        if (b.offset > source.raw_size) return malformed(path, "offset beyond the recording");
        // Every bookmark but the end stands on a whole word of the data.
        if (i > 0 && i + 1 < count &&
            ((b.offset - source.data_start) % 2 != 0 || source.raw_size - b.offset < 2)) {
            return malformed(path, "a bookmark inside a word");
        }
        b.event_count = events;
        loaded.emplace_hint(loaded.end(), key, b);
    }
    // The last bookmark must close the recording at its full size.
    if (loaded.rbegin()->second.offset != source.raw_size) return malformed(path, "last bookmark not at the end");
    if (!headerNumber(keys, "start_timestamp", start) || start != loaded.begin()->first ||
        !headerNumber(keys, "end_timestamp", end) || end != loaded.rbegin()->first ||
        !headerNumber(keys, "total_events", total) || total != loaded.rbegin()->second.event_count) {
        return malformed(path, "summary lines do not match the records");
    }
    // The caller's map changes only after every check has passed.
    bookmarks = std::move(loaded);
    return true;
}

}  // namespace quorvix
