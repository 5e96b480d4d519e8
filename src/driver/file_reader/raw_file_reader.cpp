#include <quorvix/driver/file_reader/raw_file_reader.h>

#include <quorvix/base/logging/logger.h>
#include <quorvix/base/utility/ev_file_header.h>
#include <quorvix/base/utility/func_utils.h>
#include <quorvix/hal/data_stream/decoder_factory.h>

#include <sys/stat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <filesystem>
#include <limits>

namespace quorvix {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// Seeks by index find the stretch of this many words that reaches the index
// with whole-range decodes, then walk that stretch word by word.
constexpr size_t kProbeBytes = 2048;

// Keys stay below 2^64 - 1, so that one past the end is a timestamp too.
constexpr uint64_t kMaxKey = kMax - 1;

uint64_t plusOne(uint64_t value) { return value == kMax ? kMax : value + 1; }
uint64_t saturatingAdd(uint64_t a, uint64_t b) { return b > kMax - a ? kMax : a + b; }

inline bool isTimeWord(const uint8_t* word) {
    const unsigned type = word[1] >> 4;
    return type == 0x6 || type == 0x8;
}

// The offset of the first time word in [i, n) of a chunk, or n; only time
// words move the clock, and they are a few in a hundred.
inline size_t nextTimeWord(const uint8_t* data, size_t i, size_t n) {
#if defined(__SSE2__)
    const __m128i type_bits = _mm_set1_epi16(static_cast<short>(0xF000));
    const __m128i time_low = _mm_set1_epi16(0x6000);
    const __m128i time_high = _mm_set1_epi16(static_cast<short>(0x8000));
    for (; i + 16 <= n; i += 16) {
        const __m128i types = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)), type_bits);
        const int hits =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(types, time_low), _mm_cmpeq_epi16(types, time_high)));
        if (hits != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
#endif
    for (; i + 2 <= n; i += 2) {
        if (isTimeWord(data + i)) return i;
    }
    return n;
}

// Takes the decoder's callbacks away for a scope: passes that only count
// neither copy events nor deliver triggers.
class Detached {
public:
    Detached(Decoder& decoder, bool events, bool triggers) : decoder_(decoder) {
        if (events) std::swap(events_, decoder_.event_callback_);
        if (triggers) std::swap(triggers_, decoder_.trigger_callback_);
    }
    ~Detached() {
        if (events_) decoder_.event_callback_ = std::move(events_);
        if (triggers_) decoder_.trigger_callback_ = std::move(triggers_);
    }
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;

private:
    Decoder& decoder_;
    std::function<void(Event2D*, Event2D*)> events_;
    std::function<void(const EventTriggerIn&)> triggers_;
};

}  // namespace

RawFileReader::RawFileReader(const std::string& path)
    : decoder_(DecoderFactory::createUniqueDecoder(RawEventStreamFormat("EVT3;height=720;width=1280"))),
      raw_file_path_(path),
      decoded_events_(std::make_shared<std::vector<Event2D>>()),
      leftover_events_(std::make_shared<std::vector<Event2D>>()),
      result_events_(std::make_shared<std::vector<Event2D>>()),
      evt3_(static_cast<EVT3Decoder*>(decoder_.get())) {}

RawFileReader::~RawFileReader() {
    if (file_stream_.is_open()) file_stream_.close();
}

std::string RawFileReader::indexPathFor(const std::string& raw_path) {
    const size_t at = raw_path.rfind(".raw");
    if (at == std::string::npos) return raw_path + ".qvxidx";
    return raw_path.substr(0, at) + ".qvxidx" + raw_path.substr(at + 4);
}

bool RawFileReader::readFileHeader(std::istream& in, EvFileInfo& info) { return readEvFileHeader(in, info); }
bool RawFileReader::readFileHeader(std::ifstream& in, EvFileInfo& info) { return readEvFileHeader(in, info); }

uint8_t RawFileReader::crc8(const std::vector<uint8_t>& data) {
    return BookmarkIndexFile::crc8(data.data(), data.size());
}

bool RawFileReader::reentered(const char* operation) const {
    if (dispatching_thread_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return false;
    Logger::Instance().error(__FILE__, __LINE__, "%s refused: called from a trigger callback of the same reader",
                             operation);
    return true;
}

bool RawFileReader::open() {
    Logger& log = Logger::Instance();
    if (reentered("open")) return false;
    if (opened_) {
        log.warn(__FILE__, __LINE__, "Raw file is already open: %s", raw_file_path_.c_str());
        return true;
    }
    // A retry after a failed open starts afresh.
    if (file_stream_.is_open()) file_stream_.close();
    file_stream_.clear();
    file_info_ = EvFileInfo{};
    bookmark_map_.clear();
    event_count_map_.clear();

    // Only regular files: a FIFO would block the open, a device has no size.
    struct stat st {};
    if (::stat(raw_file_path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        file_stream_.open(raw_file_path_, std::ios::in | std::ios::binary);
    }
    index_file_path_ = indexPathFor(raw_file_path_);
    if (!file_stream_.is_open()) {
        log.error(__FILE__, __LINE__, "Failed to open raw file: %s", raw_file_path_.c_str());
        return false;
    }
    file_stream_.seekg(0, std::ios::end);
    raw_file_size_ = static_cast<int64_t>(file_stream_.tellg());
    file_stream_.seekg(0, std::ios::beg);

    if (!readFileHeader(file_stream_, file_info_)) {
        log.error(__FILE__, __LINE__, "Failed to read file header from: %s", raw_file_path_.c_str());
        return false;
    }
    if (file_info_.width == 0 || file_info_.height == 0) {
        log.error(__FILE__, __LINE__, "File header missing sensor resolution (width=%d, height=%d)", file_info_.width,
                  file_info_.height);
        return false;
    }
    file_stream_.clear();
    data_start_offset_ = static_cast<int64_t>(file_stream_.tellg());
    log.info(__FILE__, __LINE__, "Loading raw file...");

    if (std::filesystem::exists(index_file_path_)) {
        if (checkBookmarksFromFile(index_file_path_)) {
            loadBookmarksFromFile(index_file_path_);
        } else {
            log.warn(__FILE__, __LINE__, "Bookmark file check failed, re-initialize bookmarks.");
            initBookmark();
        }
    } else {
        initBookmark();
    }

    sink_ = decoded_events_.get();
    decoder_->event_callback_ = [this](Event2D* first, Event2D* last) { sink_->insert(sink_->end(), first, last); };
    if (bookmark_map_.empty()) {
        log.error(__FILE__, __LINE__, "Loading raw file failed. There is no data in the file.");
        return false;
    }
    start_timestamp_ = bookmark_map_.begin()->first;
    end_timestamp_ = bookmark_map_.rbegin()->first;
    total_events_ = bookmark_map_.rbegin()->second.event_count;
    data_end_ = bookmark_map_.rbegin()->second.offset;
    seekToTimestamp(start_timestamp_);

    log.info(__FILE__, __LINE__, "Loading raw file succeeded.");
    decoder_->trigger_callback_ = [this](const EventTriggerIn& trigger) { dispatchTrigger(trigger); };
    opened_ = true;
    return true;
}

BookmarkIndexSource RawFileReader::indexSource() const {
    BookmarkIndexSource source;
    source.raw_path = raw_file_path_;
    source.raw_size = static_cast<uint64_t>(raw_file_size_);
    source.data_start = static_cast<uint64_t>(data_start_offset_);
    source.serial_number = file_info_.serial_number;
    source.width = file_info_.width;
    source.height = file_info_.height;
    return source;
}

void RawFileReader::seekStream(uint64_t offset) {
    file_stream_.clear();
    file_stream_.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
    stream_offset_ = offset;
}

size_t RawFileReader::readChunkTo(uint64_t end) {
    if (end <= stream_offset_) return 0;
    return readChunk(static_cast<size_t>(std::min<uint64_t>(kReadChunkBytes, end - stream_offset_)));
}

size_t RawFileReader::readChunk(size_t size) {
    if (read_buffer_.size() < size) read_buffer_.resize(size);
    file_stream_.read(reinterpret_cast<char*>(read_buffer_.data()), static_cast<std::streamsize>(size));
    const std::streamsize n = file_stream_.gcount();
    const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    stream_offset_ += got;
    return got;
}

uint64_t RawFileReader::decodeRange(uint64_t from, uint64_t to) {
    Detached counting(*decoder_, true, false);
    if (stream_offset_ != from) seekStream(from);
    uint64_t events = 0;
    while (stream_offset_ < to) {
        const size_t n = readChunkTo(to);
        if (n == 0) break;
        events += decoder_->decode(read_buffer_.data(), read_buffer_.data() + n);
    }
    return events;
}

bool RawFileReader::isFirstBookmark(const Bookmark& b) const {
    return !bookmark_map_.empty() && b.offset == bookmark_map_.begin()->second.offset;
}

void RawFileReader::restoreAt(const Bookmark& b) {
    seekStream(b.offset);
    if (isFirstBookmark(b)) {
        // The start of the data is decoded as a new decoder decodes it: no
        // row, no vector base and no clock taken from the data yet.
        evt3_->reset();
        uint64_t clock = b.timestamp;
        decoder_->setLastTimestamp(clock);
    } else {
        evt3_->resume(b.decode_status, b.timestamp);
    }
}

void RawFileReader::setPosition(uint64_t offset, uint64_t event_index, uint64_t timestamp) {
    seekStream(offset);
    current_event_index_ = event_index;
    current_timestamp_ = timestamp;
    decoded_events_->clear();
    leftover_events_->clear();
    leftover_head_ = 0;
}

void RawFileReader::initBookmark() {
    current_event_index_ = 0;
    const uint64_t data_start = static_cast<uint64_t>(data_start_offset_);
    const uint64_t data_end = std::max<uint64_t>(data_start, static_cast<uint64_t>(raw_file_size_));
    Detached quiet(*decoder_, true, true);

    // Pass 1: the bookmarks' places, from the clock alone. Only time words
    // move the clock, so only they are handed to the decoder.
    Bookmark working;
    bool first = true;
    bool clock_seen = false;
    uint64_t last_key = 0;
    auto placeBookmarks = [&](uint64_t initial_clock) {
        bookmark_map_.clear();
        working = Bookmark{};
        working.offset = data_start;
        working.timestamp = file_info_.start_timestamp;
        first = true;
        clock_seen = false;
        last_key = 0;
        evt3_->reset();
        decoder_->setLastTimestamp(initial_clock);
        seekStream(data_start);
        while (stream_offset_ < data_end) {
            const uint64_t chunk_at = stream_offset_;
            const size_t n = readChunkTo(data_end);
            if (n == 0) break;
            uint8_t* const data = read_buffer_.data();
            for (size_t i = nextTimeWord(data, 0, n); i + 2 <= n; i = nextTimeWord(data, i + 2, n)) {
                decoder_->decodeTimestamp(data + i, data + i + 2);
                const uint64_t t = std::min(decoder_->getLastTimestamp(), kMaxKey);
                if (t == 0) continue;
                if (!clock_seen) {
                    clock_seen = true;
                    // The data's first clock stands in for a missing start,
                    // and for one that the data never reaches.
                    if (working.timestamp == 0 || t < working.timestamp) {
                        working.timestamp = t;
                        continue;
                    }
                }
                if (t >= working.timestamp && t - working.timestamp >= kBookmarkPeriodUs) {
                    bookmark_map_.emplace(working.timestamp, working);
                    last_key = working.timestamp;
                    first = false;
                    working.timestamp = t;
                    working.offset = chunk_at + i;
                }
            }
        }
    };
    placeBookmarks(file_info_.start_timestamp);
    // The clock-only pass takes no time word below its clock: a header start
    // above the data's clock would leave the whole recording without one.
    if (!clock_seen && file_info_.start_timestamp != 0) placeBookmarks(0);
    const uint64_t end_offset = stream_offset_;
    const uint64_t clock = std::min(decoder_->getLastTimestamp(), kMaxKey);
    // The data's start always has a bookmark, the end of the data has the
    // greatest key, and keys and offsets rise together.
    Bookmark end;
    end.offset = end_offset;
    end.timestamp = clock;
    if (first) {
        if (working.offset < end_offset) {
            working.timestamp = std::min(working.timestamp, kMaxKey - 1);
            bookmark_map_.emplace(working.timestamp, working);
            end.timestamp = std::max(clock, working.timestamp + 1);
        }
    } else if (working.timestamp < clock) {
        bookmark_map_.emplace(working.timestamp, working);
    } else {
        end.timestamp = std::max(clock, last_key + 1);
    }
    bookmark_map_.emplace(end.timestamp, end);

    // Pass 2: events and decoder state at each bookmark, decoding the data
    // from its start as one stream, a chunk at a time. A bookmark where a
    // restore would not give back that state (odd data: a group cut by a time
    // word, a clock that decode and the clock-only pass read differently) is
    // dropped, so every seek decodes as the whole stream does.
    event_count_map_.emplace(0, bookmark_map_.begin()->first);
    restoreAt(bookmark_map_.begin()->second);
    uint64_t count = 0;
    for (auto next = std::next(bookmark_map_.begin()); next != bookmark_map_.end();) {
        Bookmark& bookmark = next->second;
        count += decodeRange(stream_offset_, bookmark.offset);
        bookmark.event_count = count;
        bookmark.decode_status = evt3_->getResumeStatus();
        if (std::next(next) != bookmark_map_.end()) {
            const bool resumable = evt3_->isResumable();
            // The bookmark's word is a time word: decoding it alone yields no events.
            const size_t n = readChunk(2);
            if (n == 2) {
                Detached counting(*decoder_, true, false);
                count += decoder_->decode(read_buffer_.data(), read_buffer_.data() + 2);
            }
            if (!resumable || n != 2 || decoder_->getLastTimestamp() != next->first) {
                next = bookmark_map_.erase(next);
                continue;
            }
        }
        event_count_map_.emplace(bookmark.event_count, next->first);
        ++next;
    }
    seekStream(end_offset);
    serializeBookmarkMap(bookmark_map_, index_file_path_);
}

void RawFileReader::serializeBookmarkMap(const BookmarkMap& bookmarks, const std::string& path) {
    BookmarkIndexFile::write(path, BookmarkIndexFile::serialize(indexSource(), bookmarks));
}

bool RawFileReader::checkBookmarksFromFile(const std::string& path) {
    checked_index_.clear();
    checked_index_path_.clear();
    if (!BookmarkIndexFile::read(path, indexSource(), checked_index_)) return false;
    checked_index_path_ = path;
    return true;
}

void RawFileReader::loadBookmarksFromFile(const std::string& path) {
    if (checked_index_path_ != path && !checkBookmarksFromFile(path)) {
        Logger::Instance().error(__FILE__, __LINE__, "Error opening index file for reading: %s", path.c_str());
        return;
    }
    bookmark_map_ = std::move(checked_index_);
    checked_index_.clear();
    checked_index_path_.clear();
    for (const auto& [key, bookmark] : bookmark_map_) event_count_map_.emplace(bookmark.event_count, key);
}

bool RawFileReader::getStartTime(uint64_t& ts) {
    ts = start_timestamp_;
    return true;
}

bool RawFileReader::getEndTime(uint64_t& ts) {
    ts = end_timestamp_;
    return true;
}

bool RawFileReader::getEventCount(uint64_t& count) {
    count = total_events_;
    return true;
}

bool RawFileReader::isEndReached() { return current_timestamp_ > end_timestamp_; }
uint64_t RawFileReader::getCurrentTimestamp() { return current_timestamp_; }
uint64_t RawFileReader::getCurrentEventIndex() { return current_event_index_; }
uint16_t RawFileReader::getWidth() const { return file_info_.width; }
uint16_t RawFileReader::getHeight() const { return file_info_.height; }

bool RawFileReader::getDecodeStatistics(uint64_t& bytes, uint64_t& events) {
    bytes = decoded_bytes_;
    events = decoded_event_count_;
    decoded_bytes_ = 0;
    decoded_event_count_ = 0;
    return true;
}

bool RawFileReader::getFileMetadata(EvFileInfo& info) {
    info = file_info_;
    return true;
}

bool RawFileReader::getRawFileBookmark(uint64_t ts, Bookmark& out) {
    if (bookmark_map_.empty() || ts < bookmark_map_.begin()->first || ts > bookmark_map_.rbegin()->first) {
        return false;
    }
    out = std::prev(bookmark_map_.upper_bound(ts))->second;
    return true;
}

bool RawFileReader::getRawFileBookmarkByNEvents(uint64_t index, Bookmark& out) {
    if (event_count_map_.empty() || bookmark_map_.empty()) return false;
    if (index == 0) {
        out = bookmark_map_.begin()->second;
        return true;
    }
    auto it = event_count_map_.lower_bound(index);
    if (it == event_count_map_.end() || it == event_count_map_.begin()) return false;
    const auto found = bookmark_map_.find(std::prev(it)->second);
    if (found == bookmark_map_.end()) return false;
    out = found->second;
    return true;
}

bool RawFileReader::seekToTimestamp(uint64_t ts) {
    if (reentered("seekToTimestamp")) return false;
    if (ts > end_timestamp_) {
        current_timestamp_ = plusOne(end_timestamp_);
        return false;
    }
    if (ts < start_timestamp_) {
        current_timestamp_ = start_timestamp_ - 1;
        return false;
    }
    Bookmark b;
    if (!getRawFileBookmark(ts, b)) return false;
    restoreAt(b);
    if (b.timestamp == ts) {
        setPosition(b.offset, b.event_count, ts);
        return true;
    }

    // The first word at which the clock reaches ts.
    uint64_t target = 0;
    bool found = false;
    while (!found && stream_offset_ < data_end_) {
        const uint64_t chunk_at = stream_offset_;
        const size_t n = readChunkTo(data_end_);
        if (n == 0) break;
        uint8_t* const data = read_buffer_.data();
        for (size_t i = nextTimeWord(data, 0, n); i + 2 <= n; i = nextTimeWord(data, i + 2, n)) {
            decoder_->decodeTimestamp(data + i, data + i + 2);
            if (decoder_->getLastTimestamp() >= ts) {
                target = chunk_at + i;
                found = true;
                break;
            }
        }
    }
    if (!found) {
        decoded_events_->clear();
        return false;
    }
    // Decoding up to that word leaves the decoder in the state a continuous
    // decode has there, and delivers the triggers before it.
    restoreAt(b);
    const uint64_t events = decodeRange(b.offset, target);
    setPosition(target, b.event_count + events, ts);
    return true;
}

bool RawFileReader::seekToEventIndex(uint64_t index) {
    if (reentered("seekToEventIndex")) return false;
    if (index > total_events_) {
        current_event_index_ = plusOne(total_events_);
        current_timestamp_ = plusOne(end_timestamp_);
        return false;
    }
    Bookmark b;
    if (!getRawFileBookmarkByNEvents(index, b)) return false;
    restoreAt(b);
    if (b.event_count == index) {
        setPosition(b.offset, index, b.timestamp);
        return true;
    }

    // Find the stretch that reaches the index, counting only.
    uint64_t count = b.event_count;
    uint64_t stretch = 0;
    bool found = false;
    {
        Detached probing(*decoder_, true, true);
        while (!found && stream_offset_ < data_end_) {
            const uint64_t chunk_at = stream_offset_;
            const size_t n = readChunkTo(data_end_);
            if (n == 0) break;
            for (size_t at = 0; at < n; at += kProbeBytes) {
                const size_t size = std::min(kProbeBytes, n - at);
                const uint64_t events = decoder_->decode(read_buffer_.data() + at, read_buffer_.data() + at + size);
                if (count + events >= index) {
                    stretch = chunk_at + at;
                    found = true;
                    break;
                }
                count += events;
            }
        }
    }
    if (!found) {
        decoded_events_->clear();
        return false;
    }
    // Decode again, delivering triggers, to the stretch and then word by word.
    restoreAt(b);
    count = b.event_count + decodeRange(b.offset, stretch);
    Detached counting(*decoder_, true, false);
    const size_t n = readChunk(static_cast<size_t>(std::min<uint64_t>(kProbeBytes, data_end_ - stretch)));
    uint64_t after = stretch + n;
    for (size_t i = 0; i + 2 <= n; i += 2) {
        count += decoder_->decode(read_buffer_.data() + i, read_buffer_.data() + i + 2);
        if (count >= index) {
            after = stretch + i + 2;
            break;
        }
    }
    if (count < index) {
        decoded_events_->clear();
        return false;
    }
    uint64_t clock = decoder_->getLastTimestamp();
    if (clock == 0) clock = b.timestamp;  // the clock is not known yet
    setPosition(after, count, clock);
    return true;
}

void RawFileReader::advanceIndex(size_t events) {
    // Failed seeks leave the index and the stream apart; the index never
    // passes the recording's count for that.
    current_event_index_ = std::min(total_events_, saturatingAdd(current_event_index_, events));
}

void RawFileReader::takeLeftover(size_t count) {
    std::vector<Event2D>& leftover = *leftover_events_;
    const auto first = leftover.begin() + static_cast<ptrdiff_t>(leftover_head_);
    result_events_->insert(result_events_->end(), first, first + static_cast<ptrdiff_t>(count));
    leftover_head_ += count;
    if (leftover_head_ == leftover.size()) {
        leftover.clear();
        leftover_head_ = 0;
    }
}

void RawFileReader::keepInResult(size_t keep) {
    std::vector<Event2D>& result = *result_events_;
    std::vector<Event2D>& leftover = *leftover_events_;  // served whole before the file was read
    const size_t surplus = result.size() - keep;
    if (surplus == 0) return;
    // Whichever part is smaller is copied.
    if (surplus > keep) {
        leftover.swap(result);
        leftover_head_ = keep;
        result.assign(leftover.begin(), leftover.begin() + static_cast<ptrdiff_t>(keep));
    } else {
        leftover.assign(result.begin() + static_cast<ptrdiff_t>(keep), result.end());
        leftover_head_ = 0;
        result.resize(keep);
    }
}

bool RawFileReader::readAndDecodeEvents(const std::function<bool()>& done) {
    // Events go straight into the result; the surplus of the last chunk is
    // moved to the leftover by `done`.
    sink_ = result_events_.get();
    struct Restore {
        RawFileReader& reader;
        ~Restore() { reader.sink_ = reader.decoded_events_.get(); }
    } restore{*this};
    while (stream_offset_ < data_end_) {
        const size_t n = readChunkTo(data_end_);
        if (n == 0) break;
        decoded_bytes_ += n;
        decoded_event_count_ += decoder_->decode(read_buffer_.data(), read_buffer_.data() + n);
        if (done()) return true;
    }
    return !result_events_->empty();
}

std::shared_ptr<std::vector<Event2D>> RawFileReader::readEvents(uint64_t count) {
    if (reentered("readEvents")) return std::make_shared<std::vector<Event2D>>();
    const uint64_t remaining = total_events_ > current_event_index_ ? total_events_ - current_event_index_ : 0;
    if (count > remaining) {
        Logger::Instance().warn(__FILE__, __LINE__, "Requested number of events exceeds total number of events.");
        count = remaining;
    }
    std::vector<Event2D>& result = *result_events_;
    result.clear();
    bool ok = true;
    if (leftoverSize() > count) {
        takeLeftover(static_cast<size_t>(count));
    } else {
        if (leftoverSize() > 0) takeLeftover(leftoverSize());
        ok = readAndDecodeEvents([this, count, &result] {
            if (result.size() < count) return false;
            keepInResult(static_cast<size_t>(count));
            return true;
        });
    }
    if (ok && !result.empty()) {
        current_timestamp_ = plusOne(result.back().timestamp);
        current_event_index_ += result.size();
    }
    return result_events_;
}

std::shared_ptr<std::vector<Event2D>> RawFileReader::readEventsByTimeInterval(uint64_t interval_us) {
    if (reentered("readEventsByTimeInterval")) return std::make_shared<std::vector<Event2D>>();
    Logger& log = Logger::Instance();
    const uint64_t bound = saturatingAdd(current_timestamp_, interval_us);
    if (bound < start_timestamp_) {
        log.warn(__FILE__, __LINE__, "Requested interval is before start timestamp.");
        current_event_index_ = 0;
        current_timestamp_ = bound;
        return std::make_shared<std::vector<Event2D>>();
    }
    // A failed seek past the last event leaves the index there, whatever
    // timestamp a later failed seek sets.
    if (current_timestamp_ > end_timestamp_ || current_event_index_ > total_events_) {
        log.warn(__FILE__, __LINE__, "Current read pos exceeds end timestamp.");
        current_event_index_ = total_events_;
        return std::make_shared<std::vector<Event2D>>();
    }
    uint64_t cut = bound;
    if (bound > end_timestamp_) {
        log.warn(__FILE__, __LINE__, "Requested interval exceeds end timestamp.");
        cut = plusOne(end_timestamp_);
    }
    current_timestamp_ = bound;
    std::vector<Event2D>& result = *result_events_;
    result.clear();

    if (leftoverSize() > 0) {
        std::vector<Event2D>& leftover = *leftover_events_;
        if (leftover.back().timestamp >= cut) {
            Event2D* const first = leftover.data() + leftover_head_;
            const Event2D* const below = binarySearchTimestamp(cut, first, leftover.data() + leftover.size());
            takeLeftover(static_cast<size_t>(below - first));
            advanceIndex(result.size());
            return result_events_;
        }
        takeLeftover(leftoverSize());
    }
    size_t below_cut = result.size();  // events known to lie below the cut
    const bool ok = readAndDecodeEvents([this, cut, &result, &below_cut] {
        if (result.size() == below_cut) return false;
        if (result.back().timestamp < cut) {
            below_cut = result.size();
            return false;
        }
        Event2D* const first = result.data() + below_cut;
        const Event2D* const below = binarySearchTimestamp(cut, first, result.data() + result.size());
        keepInResult(static_cast<size_t>(below - result.data()));
        return true;
    });
    if (ok) advanceIndex(result.size());
    return result_events_;
}

std::shared_ptr<std::vector<Event2D>> RawFileReader::readEventsFromTimestamp(uint64_t ts, uint64_t count) {
    if (!seekToTimestamp(ts)) return std::make_shared<std::vector<Event2D>>();
    return readEvents(count);
}

std::shared_ptr<std::vector<Event2D>> RawFileReader::readEventsFromEventIndex(uint64_t index, uint64_t count) {
    if (!seekToEventIndex(index)) return std::make_shared<std::vector<Event2D>>();
    return readEvents(count);
}

std::shared_ptr<std::vector<Event2D>> RawFileReader::readEventsByTimeIntervalFromTimestamp(uint64_t ts,
                                                                                         uint64_t interval_us) {
    if (!seekToTimestamp(ts)) return std::make_shared<std::vector<Event2D>>();
    if (current_timestamp_ - ts < interval_us) {
        return readEventsByTimeInterval(ts + interval_us - current_timestamp_);
    }
    Logger::Instance().warn(__FILE__, __LINE__, "Requested time range is not valid, return empty result.");
    return std::make_shared<std::vector<Event2D>>();
}

std::shared_ptr<std::vector<Event2D>> RawFileReader::readEventsByTimeIntervalFromEventIndex(uint64_t index,
                                                                                          uint64_t interval_us) {
    if (!seekToEventIndex(index)) return std::make_shared<std::vector<Event2D>>();
    return readEventsByTimeInterval(interval_us);
}

bool RawFileReader::exportEventsToRaw(uint64_t start_ts, uint64_t end_ts, const std::string& path) {
    if (reentered("exportEventsToRaw")) return false;
    Logger& log = Logger::Instance();
    // Writing onto the recording or its index would destroy what is read.
    std::error_code ec;
    for (const std::string& own : {raw_file_path_, index_file_path_}) {
        if (std::filesystem::equivalent(path, own, ec) || (!ec && path == own)) {
            log.error(__FILE__, __LINE__, "Failed to open output file: %s.", path.c_str());
            return false;
        }
    }

    uint64_t end_offset = 0;
    if (seekToTimestamp(end_ts)) {
        end_offset = stream_offset_;
    } else {
        log.warn(__FILE__, __LINE__, "No end timestamp found. Exporting until end of file.");
        end_offset = data_end_;
    }
    const bool start_found = seekToTimestamp(start_ts);
    uint64_t start_offset = stream_offset_;
    if (!start_found) {
        log.warn(__FILE__, __LINE__, "No start timestamp found. Exporting from beginning of file.");
        start_offset = static_cast<uint64_t>(data_start_offset_);
    }
    // Afterwards the reader stands where the start seek put it, or at the
    // start of the data when there was none, whatever happened in between.
    auto reposition = [&] {
        if (start_found) {
            seekStream(start_offset);
        } else if (!bookmark_map_.empty()) {
            const Bookmark& first = bookmark_map_.begin()->second;
            const uint64_t timestamp = current_timestamp_;
            restoreAt(first);
            setPosition(first.offset, first.event_count, timestamp);
        }
    };
    log.info(__FILE__, __LINE__, "extract event start time: %llu, end time: %llu",
             static_cast<unsigned long long>(start_ts), static_cast<unsigned long long>(end_ts));
    if (start_offset > end_offset) {
        log.error(__FILE__, __LINE__, "Start time must be less than or equal to end time.");
        reposition();
        return false;
    }
    if (start_offset == end_offset) {
        log.error(__FILE__, __LINE__, "There is no data in the interval.");
        reposition();
        return false;
    }

    std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
        log.error(__FILE__, __LINE__, "Failed to open output file: %s.", path.c_str());
        reposition();
        return false;
    }
    EvFileInfo info = file_info_;
    info.start_timestamp = start_ts;
    const std::string header = generateEvFileHeader(info);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));

    seekStream(start_offset);
    std::vector<char> piece(static_cast<size_t>(std::min<uint64_t>(kExportPieceBytes, end_offset - start_offset)));
    bool ok = true;
    for (uint64_t left = end_offset - start_offset; ok && left > 0;) {
        const size_t size = static_cast<size_t>(std::min<uint64_t>(piece.size(), left));
        file_stream_.read(piece.data(), static_cast<std::streamsize>(size));
        if (file_stream_.gcount() != static_cast<std::streamsize>(size)) {
            log.error(__FILE__, __LINE__, "Failed to read expected bytes from input file.");
            ok = false;
            break;
        }
        out.write(piece.data(), static_cast<std::streamsize>(size));
        if (!out) {
            log.error(__FILE__, __LINE__, "Failed to write to output file: %s", path.c_str());
            ok = false;
            break;
        }
        left -= size;
    }
    if (ok) {
        // Data that the close cannot flush is lost: that is a failed export.
        out.close();
        if (out.fail()) {
            log.error(__FILE__, __LINE__, "Failed to write to output file: %s", path.c_str());
            ok = false;
        }
    }
    reposition();
    return ok;
}

uint32_t RawFileReader::registerTriggerInCallback(std::function<void(const EventTriggerIn&)> callback) {
    if (dispatching_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        // This thread holds the lock, dispatching: store the callback afterwards.
        const uint32_t id = next_callback_id_++;
        deferred_.push_back({id, true, std::move(callback)});
        return id;
    }
    std::lock_guard<std::mutex> lock(callback_mutex_);
    const uint32_t id = next_callback_id_++;
    trigger_callbacks_[id] = std::move(callback);
    return id;
}

bool RawFileReader::unregisterTriggerInCallback(uint32_t id) {
    if (dispatching_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        bool present = trigger_callbacks_.count(id) != 0;
        for (const DeferredRegistration& d : deferred_) {
            if (d.id == id) present = d.add;
        }
        if (present) deferred_.push_back({id, false, nullptr});
        return present;
    }
    std::lock_guard<std::mutex> lock(callback_mutex_);
    return trigger_callbacks_.erase(id) != 0;
}

void RawFileReader::dispatchTrigger(const EventTriggerIn& trigger) {
    const EventTriggerIn copy = trigger;
    std::lock_guard<std::mutex> lock(callback_mutex_);
    struct Dispatching {
        RawFileReader& reader;
        explicit Dispatching(RawFileReader& r) : reader(r) {
            reader.dispatching_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }
        ~Dispatching() {
            reader.dispatching_thread_.store(std::thread::id(), std::memory_order_relaxed);
            for (DeferredRegistration& d : reader.deferred_) {
                if (d.add) {
                    reader.trigger_callbacks_[d.id] = std::move(d.callback);
                } else {
                    reader.trigger_callbacks_.erase(d.id);
                }
            }
            reader.deferred_.clear();
        }
    } dispatching(*this);
    for (const auto& entry : trigger_callbacks_) {
        if (entry.second) entry.second(copy);
    }
}

}  // namespace quorvix
