#include <quorvix/driver/file_reader/raw_file_reader.h>

#include "driver/file_reader/detached_callbacks.h"
#include "driver/file_reader/raw_stream_scan.h"

#include <algorithm>

// Moving in the recording: chunked reads of the file, restores at bookmarks
// and seeks by time and by event index.
namespace quorvix {

namespace {

// Seeks by index find the stretch of this many words that reaches the index
// with whole-range decodes, then walk that stretch word by word.
constexpr size_t kProbeBytes = 2048;

}  // namespace

void RawFileReader::seekStream(uint64_t offset) {
    chunk_pos_ = 0;
    chunk_end_ = 0;
    file_stream_.clear();
    file_stream_.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
    stream_offset_ = offset;
}

size_t RawFileReader::readChunkTo(uint64_t end) {
    if (end <= stream_offset_) return 0;
    return readChunk(static_cast<size_t>(std::min<uint64_t>(kReadChunkBytes, end - stream_offset_)));
}

std::function<size_t(uint64_t&, uint8_t*&)> RawFileReader::chunksTo(uint64_t end) {
    return [this, end](uint64_t& at, uint8_t*& data) {
        at = stream_offset_;
        const size_t n = readChunkTo(end);
        data = read_buffer_.data();
        return n;
    };
}

size_t RawFileReader::readChunk(size_t size) {
    chunk_pos_ = 0;  // overwrites what a read left undecoded: only reads come here without a seek
    chunk_end_ = 0;
    if (read_buffer_.size() < size) read_buffer_.resize(size);
    file_stream_.read(reinterpret_cast<char*>(read_buffer_.data()), static_cast<std::streamsize>(size));
    const std::streamsize n = file_stream_.gcount();
    const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    stream_offset_ += got;
    return got;
}

uint64_t RawFileReader::decodeRange(uint64_t from, uint64_t to) {
    DetachedCallbacks counting(*decoder_, true, false);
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
    if (isFirstBookmark(b)) {
        restoreHead();
    } else {
        seekStream(b.offset);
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
    // The end bookmark stands at the end of the data, after the events at its
    // own time: the end is sought from the bookmark before it. In that last
    // stretch a clock that never reaches ts leaves no event at or after it.
    const bool several = bookmark_map_.size() > 1;
    if (several && ts == end_timestamp_) b = std::prev(bookmark_map_.end(), 2)->second;
    const bool last_stretch = several && b.offset == std::prev(bookmark_map_.end(), 2)->second.offset;
    restoreAt(b);
    const uint64_t resumed_at = stream_offset_;  // where the times begin
    // A key held below the clock's top can stand under a clock that is already
    // past ts there (a start of 2^64 - 1): the bookmark's first event is the one.
    if (b.timestamp == ts || decoder_->getLastTimestamp() >= ts) {
        setPosition(resumed_at, b.event_count, ts);
        return true;
    }

    // The first word at which the clock reaches ts.
    uint64_t target = 0;
    bool found = scanClock(*decoder_, chunksTo(data_end_), [&](uint64_t at) {
        target = at;
        return decoder_->getLastTimestamp() >= ts;
    });
    if (!found && last_stretch) {
        // Decoded to the end all the same, for its triggers.
        target = data_end_;
        found = true;
    }
    if (!found) {
        decoded_events_->clear();
        return false;
    }
    // Decoding up to that word leaves the decoder in the state a continuous
    // decode has there, and delivers the triggers before it.
    restoreAt(b);
    uint64_t events = decodeRange(resumed_at, target);
    // The scan takes time words as they stand, the decode may not: a group
    // that runs into one (a file cut inside a group, odd data) takes it as
    // its own, and a fall or a far jump of the clock that the scan refuses is
    // taken. From the target on (from the bookmark where the decode's clock
    // met ts before it), words go one at a time until the decode's own clock
    // meets ts at a time word; at once, for every sound stream.
    uint64_t walk_from = target;
    if (decoder_->getLastTimestamp() >= ts) {
        restoreAt(b);
        walk_from = resumed_at;
        events = 0;
    }
    DetachedCallbacks counting(*decoder_, true, false);
    for (uint64_t at = walk_from; at < data_end_;) {
        const size_t n = readChunk(static_cast<size_t>(std::min<uint64_t>(kProbeBytes, data_end_ - at)));
        if (n < 2) break;
        for (size_t i = 0; i + 2 <= n; i += 2) {
            uint8_t* const word = read_buffer_.data() + i;
            if (isTimeWord(word) && evt3_->isResumable() &&
                clockAfterTimeWord(decoder_->getLastTimestamp(), word) >= ts) {
                setPosition(at + i, b.event_count + events, ts);
                return true;
            }
            events += decoder_->decode(word, word + 2);
        }
        at += n;
    }
    decoded_events_->clear();
    if (!last_stretch) return false;
    const Bookmark& last = bookmark_map_.rbegin()->second;
    restoreAt(last);
    setPosition(last.offset, last.event_count, ts);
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
    const uint64_t resumed_at = stream_offset_;
    if (b.event_count == index) {
        setPosition(resumed_at, index, b.timestamp);
        return true;
    }

    // Find the stretch that reaches the index, counting only.
    uint64_t count = b.event_count;
    uint64_t stretch = 0;
    bool found = false;
    {
        DetachedCallbacks probing(*decoder_, true, true);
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
    count = b.event_count + decodeRange(resumed_at, stretch);
    DetachedCallbacks counting(*decoder_, true, false);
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
    setPosition(after, count, decoder_->getLastTimestamp());
    return true;
}

}  // namespace quorvix
