#include <quorvix/driver/file_reader/raw_file_reader.h>

#include <quorvix/base/logging/logger.h>

#include "driver/file_reader/detached_callbacks.h"
#include "driver/file_reader/raw_stream_scan.h"
#include "hal/data_stream/evt3_words.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

// The bookmark index: built from the data in two passes, or loaded from the
// index file beside the recording.
namespace quorvix {

namespace {

// The decoder's true payloads, as the format stores them, except where a
// restore of one would make a row or vector base valid that the running
// decoder holds invalid (none seen yet, or one made invalid since): there the
// resume status's out-of-range stand-in is kept. A base out of range restores
// as invalid while the running decoder may still call it valid; both drop the
// next group and advance the base alike, so the true base is stored.
EVT3Decoder::EVT3DecoderStatus statusToStore(const EVT3Decoder& decoder, uint16_t width, uint16_t height) {
    EVT3Decoder::EVT3DecoderStatus status = decoder.getDecodeStatus();
    const EVT3Decoder::EVT3DecoderStatus resume = decoder.getResumeStatus();
    uint16_t& row = status.last_payload[Evt3Raw::kRowAddress];
    if (row < height && row != resume.last_payload[Evt3Raw::kRowAddress]) row = resume.last_payload[Evt3Raw::kRowAddress];
    uint16_t& base = status.last_payload[Evt3Raw::kVectorBase];
    if (Evt3Raw::vectorFits(base, width) && base != resume.last_payload[Evt3Raw::kVectorBase]) {
        base = resume.last_payload[Evt3Raw::kVectorBase];
    }
    return status;
}

}  // namespace

BookmarkIndexSource RawFileReader::indexSource() const {
    BookmarkIndexSource source;
    source.raw_path = raw_file_path_;
    source.raw_size = static_cast<uint64_t>(raw_file_size_);
    source.raw_modified_ns = raw_modified_ns_;
    source.data_start = static_cast<uint64_t>(data_start_offset_);
    source.serial_number = file_info_.serial_number;
    source.width = file_info_.width;
    source.height = file_info_.height;
    return source;
}

void RawFileReader::initBookmark() {
    current_event_index_ = 0;
    const uint64_t data_start = static_cast<uint64_t>(data_start_offset_);
    const uint64_t data_end = std::max<uint64_t>(data_start, static_cast<uint64_t>(raw_file_size_));
    DetachedCallbacks quiet(*decoder_, true, true);

    // Pass 1: the bookmarks' places, from the clock alone. Only time words
    // move the clock, so only they are handed to the decoder; the times begin
    // where the head's rule says, with the clock it gives.
    Bookmark working;
    working.offset = data_start;
    working.timestamp = std::min(head_.key, kReaderMaxKey);
    bool first = true;
    uint64_t last_key = 0;
    restoreHead();
    scanClock(*decoder_, chunksTo(data_end), [&](uint64_t at) {
        const uint64_t t = std::min(decoder_->getLastTimestamp(), kReaderMaxKey);
        // Offsets rise with the keys: a first word that moves the clock far
        // from the start stays within the first bookmark.
        if (t >= working.timestamp && t - working.timestamp >= kBookmarkPeriodUs && at > working.offset) {
            bookmark_map_.emplace(working.timestamp, working);
            last_key = working.timestamp;
            first = false;
            working.timestamp = t;
            working.offset = at;
        }
        return false;
    });
    const uint64_t end_offset = stream_offset_;
    // A recording without data has the one bookmark at clock 0.
    const uint64_t clock = end_offset == data_start ? 0 : std::min(decoder_->getLastTimestamp(), kReaderMaxKey);
    // The data's start always has a bookmark, the end of the data has the
    // greatest key, and keys and offsets rise together.
    Bookmark end;
    end.offset = end_offset;
    end.timestamp = clock;
    if (first) {
        if (working.offset < end_offset) {
            working.timestamp = std::min(working.timestamp, kReaderMaxKey - 1);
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
        bookmark.decode_status = statusToStore(*evt3_, kDecoderWidth, kDecoderHeight);
        if (std::next(next) != bookmark_map_.end()) {
            const bool resumable = evt3_->isResumable();
            // The bookmark's word is a time word: decoding it alone yields no events.
            const size_t n = readChunk(2);
            if (n == 2) {
                DetachedCallbacks counting(*decoder_, true, false);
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
    if (!BookmarkIndexFile::write(path, BookmarkIndexFile::serialize(indexSource(), bookmarks))) return;
    // A recording dated ahead of this machine's clock (copied from another
    // with its times): the index takes its date, or it would look stale.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 &&
        BookmarkIndexFile::modifiedNs(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) < raw_modified_ns_) {
        const struct timespec times[2] = {{0, UTIME_OMIT},
                                          {static_cast<time_t>(raw_modified_ns_ / 1000000000),
                                           static_cast<long>(raw_modified_ns_ % 1000000000)}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
}

bool RawFileReader::checkBookmarksFromFile(const std::string& path) {
    checked_index_.clear();
    checked_index_path_.clear();
    if (!BookmarkIndexFile::read(path, indexSource(), checked_index_)) return false;
    checked_index_path_ = path;
    return true;
}

bool RawFileReader::loadBookmarksFromFile(const std::string& path) {
    if (checked_index_path_ != path && !checkBookmarksFromFile(path)) {
        Logger::Instance().error(__FILE__, __LINE__, "Error opening index file for reading: %s", path.c_str());
        return false;
    }
    bookmark_map_ = std::move(checked_index_);
    checked_index_.clear();
    checked_index_path_.clear();
    for (const auto& [key, bookmark] : bookmark_map_) event_count_map_.emplace(bookmark.event_count, key);
    if (!bookmarksFitData(bookmark_map_)) {
        // Another recording's index, or one written under another rule for the head of the data.
        Logger::Instance().warn(__FILE__, __LINE__, "Index does not fit the recording's data: %s", path.c_str());
        bookmark_map_.clear();
        event_count_map_.clear();
        return false;
    }
    return true;
}

}  // namespace quorvix
