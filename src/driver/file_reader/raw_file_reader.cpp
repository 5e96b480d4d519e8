/*
 * Builds an EVT3 reader over one recording and brings it to a readable state. The constructor only
 * sets up the decoder and the event buffers. open() must succeed before the times, count and
 * position mean anything, because they come from the bookmark index it loads or rebuilds. The
 * trigger callbacks live in a map behind callback_mutex_. dispatchTrigger holds that mutex while
 * it calls them, and changes made from inside a callback on that thread are queued and applied
 * when the dispatch ends.
 */
#include <quorvix/driver/file_reader/raw_file_reader.h>

#include <quorvix/base/logging/logger.h>
#include <quorvix/base/utility/ev_file_header.h>
#include <quorvix/hal/data_stream/decoder_factory.h>

#include "base/utility/path_check.h"
#include <sys/stat.h>

#include <stdexcept>

// Opening, the recording's facts and the trigger callbacks; the index build,
// the seeks, the reads and the export each have a file of their own.
namespace quorvix {

// The decoder is always made for EVT3 at 1280x720, whatever the header later says. evt3_ views the
// same decoder as an EVT3Decoder and lives only as long as decoder_ holds it.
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

// Only the last ".raw" is replaced. For example, /d/rec.raw gives /d/rec.qvxidx, a.raw.bak gives
// a.qvxidx.bak, and rec gives rec.qvxidx.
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

// Only the thread that is running dispatchTrigger is refused; a call from another thread during a
// dispatch goes ahead.
bool RawFileReader::reentered(const char* operation) const {
    // Nobody dispatching is the common case, and needs no thread id.
    const std::thread::id dispatching = dispatching_thread_.load(std::memory_order_relaxed);
    if (dispatching == std::thread::id() || dispatching != std::this_thread::get_id()) return false;
    Logger::Instance().error(__FILE__, __LINE__, "%s refused: called from a trigger callback of the same reader",
                             operation);
    return true;
}

// Returns true at once if already open. Every failure leaves opened_ false, so a later call
// retries. A runtime_error from the header read is rethrown with the path added.
bool RawFileReader::open() {
    Logger& log = Logger::Instance();
    if (reentered("open") || refusedPath(raw_file_path_, "open")) return false;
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
    // If stat fails or the path is not a regular file, the stream stays closed and the check below
    // reports the failure.
    if (::stat(raw_file_path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        file_stream_.open(raw_file_path_, std::ios::in | std::ios::binary);
        raw_modified_ns_ = BookmarkIndexFile::modifiedNs(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
    index_file_path_ = indexPathFor(raw_file_path_);
    if (!file_stream_.is_open()) {
        log.error(__FILE__, __LINE__, "Failed to open raw file: %s", raw_file_path_.c_str());
        return false;
    }
    // The size bounds the head scan, and a stored index fits only if its last bookmark ends here.
    file_stream_.seekg(0, std::ios::end);
    raw_file_size_ = static_cast<int64_t>(file_stream_.tellg());
    file_stream_.seekg(0, std::ios::beg);

    bool header_read = false;
    try {
        header_read = readFileHeader(file_stream_, file_info_);
    } catch (const std::runtime_error& e) {
        // A recording copied or written only in part: say which and where.
        throw std::runtime_error("Failed to read file header from: " + raw_file_path_ + " (" + e.what() + ")");
    }
    if (!header_read) {
        log.error(__FILE__, __LINE__, "Failed to read file header from: %s", raw_file_path_.c_str());
        return false;
    }
    if (file_info_.width == 0 || file_info_.height == 0) {
        log.error(__FILE__, __LINE__, "File header missing sensor resolution (width=%d, height=%d)", file_info_.width,
                  file_info_.height);
        return false;
    }
    // A header read that reached the end leaves fail or eof set, and tellg would then return -1
    // instead of the data start.
    file_stream_.clear();
    data_start_offset_ = static_cast<int64_t>(file_stream_.tellg());
    log.info(__FILE__, __LINE__, "Loading raw file...");
    // The head words and head_ must be known before the index is checked or built, since both
    // compare against head_.key and head_.untimed_end.
    readHeadWords();
    head_ = headBaseFor(file_info_.start_timestamp);

    // Whatever stands at the index path is checked, a dangling or looping
    // link too: a failed check rebuilds, and the rename replaces it.
    struct stat index_st {};
    if (::lstat(index_file_path_.c_str(), &index_st) == 0) {
        // Loading runs only after the check passes; a failure of either rebuilds the index.
        if (!checkBookmarksFromFile(index_file_path_) || !loadBookmarksFromFile(index_file_path_)) {
            log.warn(__FILE__, __LINE__, "Bookmark file check failed, re-initialize bookmarks.");
            initBookmark();
        }
    } else {
        initBookmark();
    }

    // Decoded events go to decoded_events_ from here on; the head restore and the seek below rely
    // on this.
    sink_ = decoded_events_.get();
    decoder_->event_callback_ = [this](Event2D* first, Event2D* last) { takeDecoded(first, last); };
    if (bookmark_map_.empty()) {
        log.error(__FILE__, __LINE__, "Loading raw file failed. There is no data in the file.");
        return false;
    }
    // The first and last keys give the time range. The last bookmark also holds the total count
    // and the offset where the data ends.
    start_timestamp_ = bookmark_map_.begin()->first;
    end_timestamp_ = bookmark_map_.rbegin()->first;
    total_events_ = bookmark_map_.rbegin()->second.event_count;
    data_end_ = bookmark_map_.rbegin()->second.offset;
    // Only when bytes before the first time high have no knowable time are they decoded quietly;
    // their events are counted and left out.
    if (head_.untimed_end > static_cast<uint64_t>(data_start_offset_)) {
        untimed_events_ = restoreHead();
        if (untimed_events_ != 0) {
            log.warn(__FILE__, __LINE__, "%llu events before the first time of the data are left out: %s",
                     static_cast<unsigned long long>(untimed_events_), raw_file_path_.c_str());
        }
    }
    seekToTimestamp(start_timestamp_);

    log.info(__FILE__, __LINE__, "Loading raw file succeeded.");
    // The trigger hook is set last, so the decodes of the index build, the head restore and the
    // first seek reach no registered callback.
    decoder_->trigger_callback_ = [this](const EventTriggerIn& trigger) { dispatchTrigger(trigger); };
    opened_ = true;
    return true;
}

// These getters return what the last open set. Before a successful open, they return whatever the
// members hold.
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

// Standing on the last key is not the end; only passing it is.
bool RawFileReader::isEndReached() { return current_timestamp_ > end_timestamp_; }
uint64_t RawFileReader::getCurrentTimestamp() { return current_timestamp_; }
uint64_t RawFileReader::getCurrentEventIndex() { return current_event_index_; }
uint16_t RawFileReader::getWidth() const { return file_info_.width; }
uint16_t RawFileReader::getHeight() const { return file_info_.height; }

// Read and reset: each call returns the counts gathered since the previous call.
bool RawFileReader::getDecodeStatistics(uint64_t& bytes, uint64_t& events) {
    bytes = decoded_bytes_;
    events = decoded_event_count_;
    decoded_bytes_ = 0;
    decoded_event_count_ = 0;
    return true;
}

// The header need not say where the recording ends or how much it holds: its end and count are the reader's own.
bool RawFileReader::getFileMetadata(EvFileInfo& info) {
    info = file_info_;
    info.end_timestamp = end_timestamp_;
    info.max_events = total_events_;
    return true;
}

uint32_t RawFileReader::registerTriggerInCallback(std::function<void(const EventTriggerIn&)> callback) {
    // The dispatching thread already holds callback_mutex_, and locking it again would deadlock.
    // The change is queued, and the id is handed out at once.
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
    // The map decides first, then the latest queued entry for the id overrides it. For example,
    // add 5 then remove 5 in one dispatch returns true and queues a removal. A second remove of 5
    // sees the queued removal and returns false.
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

// Callbacks get a copy, not the caller's reference. The lock is held through every call, so
// registrations from other threads wait until all callbacks return.
void RawFileReader::dispatchTrigger(const EventTriggerIn& trigger) {
    const EventTriggerIn copy = trigger;
    std::lock_guard<std::mutex> lock(callback_mutex_);
    struct Dispatching {
        RawFileReader& reader;
        explicit Dispatching(RawFileReader& r) : reader(r) {
            reader.dispatching_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }
        // The guard is declared after the lock, so it is destroyed first. The queued changes are
        // applied in order, still under the lock, even if a callback throws.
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
        // Empty callbacks are skipped.
        if (entry.second) entry.second(copy);
    }
}

}  // namespace quorvix
