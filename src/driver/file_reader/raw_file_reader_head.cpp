#include <quorvix/driver/file_reader/raw_file_reader.h>

#include "driver/file_reader/detached_callbacks.h"
#include "driver/file_reader/raw_stream_scan.h"
#include "hal/data_stream/evt3_words.h"

#include <algorithm>

// The head of a recording: which of its first words have a time, and the
// clock they start from. Opening, the index build and check, every restore of
// the first bookmark and the export all follow this one rule.
namespace quorvix {

namespace {

// How the header's start stands to the data's first time words. The start is
// the clock of the first words in the first and the last case; in the others
// the times begin at the first time high.
enum class HeadCase {
    kNoTimeHigh,       // the data never names a period: it is served as the clock stands
    kNoStart,          // a start of 0 is a missing one
    kPeriodBefore,     // the first time high names a period before the start's (half the range back or more)
    kLoweredFar,       // a first time low lowers the start, and the first time high is past the start's next period
    kGoesOnFromStart,  // the first time high names the start's period or a later one, as in an export or a recording
};

HeadCase headCase(bool high_found, uint64_t first_high, uint64_t start, bool lowered) {
    if (!high_found) return HeadCase::kNoTimeHigh;
    if (start == 0) return HeadCase::kNoStart;
    const uint64_t ahead = Evt3Raw::periodsFrom(Evt3Raw::highPart(start), first_high);
    if (ahead >= Evt3Raw::kHighHalfRange) return HeadCase::kPeriodBefore;
    if (lowered && ahead > 1) return HeadCase::kLoweredFar;
    return HeadCase::kGoesOnFromStart;
}

}  // namespace

void RawFileReader::readHeadWords() {
    head_words_ = HeadWords{};
    const uint64_t data_start = static_cast<uint64_t>(data_start_offset_);
    const uint64_t data_end = std::max<uint64_t>(data_start, static_cast<uint64_t>(raw_file_size_));
    seekStream(data_start);
    // Words go as the decoder takes them, so that a group's tail at the start
    // of the data (a file cut inside a group) hides a time word as it does there.
    size_t skip = 0;
    bool lows_after_high = true;
    for (uint64_t at = data_start; lows_after_high;) {
        const size_t n = readChunkTo(data_end);
        if (n == 0) break;
        size_t i = skip;
        for (; i + 2 <= n; i += 2 * wordsTaken(read_buffer_.data() + i)) {
            const uint16_t word = Evt3Raw::wordAt(read_buffer_.data() + i);
            const int payload = Evt3Raw::payload(word);
            const unsigned type = Evt3Raw::wordType(word);
            if (head_words_.high_found) {
                if (type != Evt3Raw::kTimeLow) {
                    lows_after_high = false;
                    break;
                }
                head_words_.low_after_high = payload;
            } else if (type == Evt3Raw::kTimeHigh) {
                head_words_.high_found = true;
                head_words_.high_at = at + i;
                head_words_.high = static_cast<uint64_t>(payload);
            } else if (type == Evt3Raw::kTimeLow && head_words_.first_low < 0) {
                head_words_.first_low = payload;
            }
        }
        skip = i > n ? i - n : 0;
        at += n;
    }
}

RawFileReader::HeadBase RawFileReader::headBaseFor(uint64_t start) const {
    HeadBase base;
    base.untimed_end = static_cast<uint64_t>(data_start_offset_);
    const HeadWords& w = head_words_;
    // The header's start serves as the clock of the first words when the
    // data goes on from it. A first time low below its low bits lowers it, so
    // no time steps back.
    const bool lowered = w.first_low >= 0 && static_cast<uint64_t>(w.first_low) < Evt3Raw::lowBits(start);
    const uint64_t lowered_start =
        lowered ? Evt3Raw::clockAfterTimeLow(start, static_cast<uint64_t>(w.first_low)) : start;
    const HeadCase head_case = headCase(w.high_found, w.high, start, lowered);
    if (head_case == HeadCase::kNoTimeHigh || head_case == HeadCase::kGoesOnFromStart) {
        base.clock = lowered_start;
        base.key = lowered_start;
        return base;
    }
    // Otherwise the times begin at the first time high; what comes before it
    // has no time that can be known. The clock there is one period below the
    // time high's, so that the word sets its period and clears the low bits;
    // the first key is the clock once the time lows right after it are taken.
    base.untimed_end = w.high_at;
    const uint64_t period_start = Evt3Raw::periodStart(start, w.high);
    base.clock = period_start >= Evt3Raw::kHighPeriod ? period_start - Evt3Raw::kHighPeriod : 0;
    base.key = period_start | (w.low_after_high >= 0 ? static_cast<uint64_t>(w.low_after_high) : 0);
    return base;
}

uint64_t RawFileReader::restoreHead() {
    const uint64_t data_start = static_cast<uint64_t>(data_start_offset_);
    seekStream(data_start);
    // No row, no vector base and no clock taken from the data yet.
    evt3_->reset();
    uint64_t untimed = 0;
    if (head_.untimed_end > data_start) {
        // Rows and bases set before the times begin hold on after it; the
        // events and triggers there have no time.
        DetachedCallbacks quiet(*decoder_, true, true);
        untimed = decodeRange(data_start, head_.untimed_end);
    }
    // The clock counts as read from the data, a clock of 0 too: the resume
    // status keeps a row or base that is not valid as not valid.
    evt3_->resume(evt3_->getResumeStatus(), head_.clock);
    return untimed;
}

bool RawFileReader::bookmarksFitData(const BookmarkMap& bookmarks) {
    if (bookmarks.empty()) return false;
    const Bookmark& first = bookmarks.begin()->second;
    const Bookmark& last = bookmarks.rbegin()->second;
    if (first.offset != static_cast<uint64_t>(data_start_offset_) || first.event_count != 0) return false;
    if (last.offset != std::max<uint64_t>(first.offset, static_cast<uint64_t>(raw_file_size_))) return false;
    if (bookmarks.size() == 1) return true;
    // Pass 1 keeps keys below 2^64 - 2.
    if (first.timestamp != head_.key && first.timestamp < kReaderMaxKey - 1) return false;
    // Every inner bookmark stands on the time word that brought the clock to
    // its key. Read a window at a time, so that close bookmarks share a read.
    constexpr uint64_t kWordWindow = 4096;
    uint64_t window_start = 0;
    size_t window_size = 0;
    for (auto it = std::next(bookmarks.begin()); std::next(it) != bookmarks.end(); ++it) {
        const Bookmark& b = it->second;
        if (b.offset < window_start || b.offset + 2 > window_start + window_size) {
            seekStream(b.offset);
            window_start = b.offset;
            window_size = readChunkTo(std::min(b.offset + kWordWindow, last.offset));
            if (window_size < 2) return false;
        }
        const uint16_t word = Evt3Raw::wordAt(read_buffer_.data() + (b.offset - window_start));
        const uint64_t payload = Evt3Raw::payload(word);
        const unsigned type = Evt3Raw::wordType(word);
        if (type == Evt3Raw::kTimeLow && payload == Evt3Raw::lowBits(b.timestamp)) continue;
        if (type == Evt3Raw::kTimeHigh && payload == Evt3Raw::highPart(b.timestamp)) continue;
        return false;
    }
    // The first stretch decodes to the count after it under this rule, and
    // an inner bookmark's word brings the decode's clock to its key.
    const Bookmark& second = std::next(bookmarks.begin())->second;
    DetachedCallbacks quiet(*decoder_, true, true);
    restoreHead();
    if (decodeRange(stream_offset_, second.offset) != second.event_count) return false;
    if (bookmarks.size() == 2) return true;
    if (readChunk(2) != 2) return false;
    decoder_->decode(read_buffer_.data(), read_buffer_.data() + 2);
    return decoder_->getLastTimestamp() == second.timestamp;
}

}  // namespace quorvix
