#include <quorvix/driver/file_reader/raw_file_reader.h>

#include <quorvix/base/logging/logger.h>
#include <quorvix/base/utility/func_utils.h>

#include "driver/file_reader/raw_stream_scan.h"

// Reads by count and by time span: events left over by one read serve the
// next, and the file is decoded straight into the result.
namespace quorvix {

namespace {

// A piece ends before a time word found within this many bytes past its
// guessed end: the decoder takes the rows of a busy stream at its fastest only
// from a time word on, so a piece begun inside a row's vector groups costs more.
constexpr size_t kPieceCutSearchBytes = 256;

// The result takes the leftover's storage only while both stay in a core's
// cache together: swapped, both grow to the largest read, and reads of a
// million events ran slower over two such storages than with the copy.
constexpr size_t kSwapStorageEvents = 65536;

}  // namespace

void RawFileReader::advanceIndex(size_t events) {
    // Failed seeks leave the index and the stream apart; the index never
    // passes the recording's count for that.
    current_event_index_ = std::min(total_events_, saturatingAdd(current_event_index_, events));
}

void RawFileReader::takeLeftover(size_t count) {
    std::vector<Event2D>& leftover = *leftover_events_;
    std::vector<Event2D>& result = *result_events_;
    if (leftover_head_ == 0 && count == leftover.size() && result.empty() &&
        leftover.capacity() + result.capacity() <= kSwapStorageEvents) {
        // All of it into an empty result: the storage changes hands, no event is copied.
        result.swap(leftover);
        return;
    }
    const auto first = leftover.begin() + static_cast<ptrdiff_t>(leftover_head_);
    result.insert(result.end(), first, first + static_cast<ptrdiff_t>(count));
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

void RawFileReader::takeDecoded(const Event2D* first, const Event2D* last) {
    const size_t n = static_cast<size_t>(last - first);
    const size_t into_sink = std::min(n, sink_room_);
    sink_->insert(sink_->end(), first, first + into_sink);
    sink_room_ -= into_sink;
    if (into_sink < n) leftover_events_->insert(leftover_events_->end(), first + into_sink, last);
}

template <typename Done>
bool RawFileReader::readAndDecodeEvents(const Done& done, uint64_t wanted, size_t room) {
    // Events go straight into the result. A read by count leaves its surplus
    // in the leftover as it is decoded, a read by time has `done` move it.
    sink_ = result_events_.get();
    sink_room_ = room;
    struct Restore {
        RawFileReader& reader;
        ~Restore() {
            reader.sink_ = reader.decoded_events_.get();
            reader.sink_room_ = SIZE_MAX;
        }
    } restore{*this};
    for (;;) {
        if (chunk_pos_ == chunk_end_) {
            const size_t n = readChunkTo(data_end_);
            if (n == 0) break;
            decoded_bytes_ += n;
            chunk_pos_ = 0;
            chunk_end_ = n;
        }
        size_t piece = chunk_end_ - chunk_pos_;
        if (wanted != 0) {
            // A small read decodes about what it asks for, so that its
            // surplus waits in the leftover in few events; reads of a few
            // events take a piece that pays for the decoder call over many.
            const size_t have = result_events_->size();
            const uint64_t missing = std::min<uint64_t>(wanted > have ? wanted - have : 1, kReadChunkBytes);
            const uint64_t least = wanted < kFewEvents ? kFewEventsPieceBytes : kMinPieceBytes;
            const uint64_t guess = std::max(missing * bytesPerEventEstimate() / 16 + kMinPieceBytes, least);
            piece = std::min<size_t>(piece, static_cast<size_t>(guess) & ~size_t{1});
            if (chunk_pos_ + piece < chunk_end_) {
                const size_t from = chunk_pos_ + piece;
                const size_t limit = std::min(chunk_end_, from + kPieceCutSearchBytes);
                const size_t cut = nextTimeWord(read_buffer_.data(), from, limit);
                if (cut < limit) piece = cut - chunk_pos_;
            }
        }
        uint8_t* const at = read_buffer_.data() + chunk_pos_;
        const uint32_t events = decoder_->decode(at, at + piece);
        chunk_pos_ += piece;
        decoded_event_count_ += events;
        learnDensity(piece, events);
        if (done()) return true;
    }
    return !result_events_->empty();
}

void RawFileReader::learnDensity(size_t bytes, uint32_t events) {
    density_bytes_ += bytes;
    density_events_ += events;
    if (density_bytes_ > (uint64_t{1} << 32)) {  // recent data weighs more
        density_bytes_ /= 2;
        density_events_ /= 2;
    }
}

uint64_t RawFileReader::bytesPerEventEstimate() const {
    // In sixteenths of a byte, the average seen.
    return density_events_ == 0 ? 64 : 16 * density_bytes_ / density_events_ + 1;
}

std::shared_ptr<std::vector<Event2D>> RawFileReader::readEvents(uint64_t count) {
    // Single-event reads after one another are mostly served from the
    // leftover into the result's one element: that path makes no calls, and
    // everything else is a function of its own, so that this one saves no
    // registers.
    const size_t head = leftover_head_;
    const std::vector<Event2D>& leftover = *leftover_events_;
    std::vector<Event2D>& result = *result_events_;
    if (count == 1 && result.size() == 1 && head + 1 < leftover.size() && current_event_index_ < total_events_ &&
        dispatching_thread_.load(std::memory_order_relaxed) == std::thread::id()) {
        const Event2D& event = leftover[head];
        result[0] = event;
        leftover_head_ = head + 1;  // fewer than it held: the leftover stays
        current_timestamp_ = plusOne(event.timestamp);
        ++current_event_index_;
        return result_events_;
    }
    return readEventsDecoding(count);
}

std::shared_ptr<std::vector<Event2D>> RawFileReader::readEventsDecoding(uint64_t count) {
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
        ok = readAndDecodeEvents(
            [count, &result] { return result.size() >= count; }, count,
            static_cast<size_t>(count) - result.size());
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
    const bool ok = readAndDecodeEvents(
        [this, cut, &result, &below_cut] {
            if (result.size() == below_cut) return false;
            if (result.back().timestamp < cut) {
                below_cut = result.size();
                return false;
            }
            Event2D* const first = result.data() + below_cut;
            const Event2D* const below = binarySearchTimestamp(cut, first, result.data() + result.size());
            keepInResult(static_cast<size_t>(below - result.data()));
            return true;
        },
        0, SIZE_MAX);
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

}  // namespace quorvix
