#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/data_stream/evt3_decoder.h>

#include <cstring>

namespace quorvix {

namespace {

constexpr uint64_t kTimeBaseMax = 16777215;      // the 24-bit time base, before its first wrap
constexpr uint64_t kJumpWarning = 1000000;       // a forward step that decode reports
constexpr uint64_t kJumpIgnored = 10000000;      // a forward step that the clock-only pass refuses

// The clock a time-high word of payload h gives: a fall of half the 12-bit
// range or more is a wrap of the 24-bit base; a new high part restarts the low bits.
inline uint64_t timeHighClock(uint64_t clock, uint64_t h) {
    const uint64_t old = (clock >> 12) & 0xFFF;
    const uint64_t wrap = old >= h + 2048 ? 1 : 0;
    return (((clock >> 24) + wrap) << 24) | (h << 12) | (h == old ? (clock & 0xFFF) : 0);
}

// An event is two 8-byte stores: the timestamp, then x | y << 16 | polarity << 32
// (the three trailing bytes stay zero).
inline void writeEvent(Event2D* slot, uint64_t timestamp, uint64_t xyp) {
    unsigned char* bytes = reinterpret_cast<unsigned char*>(slot);
    std::memcpy(bytes, &timestamp, sizeof timestamp);
    std::memcpy(bytes + 8, &xyp, sizeof xyp);
}

}  // namespace

EVT3Decoder::EVT3Decoder(uint16_t width, uint16_t height)
    : event_block_(new Event2D[kBlockSize]),
      block_fill_(event_block_.get()),
      height_i32_(height),
      width_i32_(width),
      width_(width),
      height_(height) {}

EVT3Decoder::~EVT3Decoder() = default;

uint32_t EVT3Decoder::decode(std::vector<uint8_t>& raw) {
    if (raw.data() == nullptr) return 0;
    return EVT3Decoder::decode(raw.data(), raw.data() + (raw.size() & ~size_t{1}));
}

uint32_t EVT3Decoder::decode(void* begin, void* end) {
    decoded_count_ = 0;
    const auto* first = static_cast<const uint8_t*>(begin);
    const auto* last = static_cast<const uint8_t*>(end);
    const size_t length = (first != nullptr && last > first) ? static_cast<size_t>(last - first) : 0;
    if (DecodeCounters* counters = counters_.load(std::memory_order_acquire)) {
        counters->bytes.fetch_add(length, std::memory_order_relaxed);
    }
    const RawEvent* cursor = reinterpret_cast<const RawEvent*>(first);
    const RawEvent* const stop = cursor + length / 2;

    if (carry_missing_ > 0) {
        const size_t available = static_cast<size_t>(stop - cursor);
        if (available < static_cast<size_t>(carry_missing_)) {
            std::memcpy(carry_words_.data() + carry_size_, cursor, available * sizeof(RawEvent));
            carry_size_ += available;
            carry_missing_ -= static_cast<int64_t>(available);
            return 0;
        }
        std::array<RawEvent, 4> group = carry_words_;
        const size_t taken = static_cast<size_t>(carry_missing_);
        std::memcpy(group.data() + carry_size_, cursor, taken * sizeof(RawEvent));
        const size_t group_size = carry_size_ + taken;
        cursor += taken;
        // Forget the carry before decoding it, so a throwing callback cannot replay it.
        carry_size_ = 0;
        carry_missing_ = 0;
        const RawEvent* group_cursor = group.data();
        decodeImpl(group_cursor, group.data() + group_size);
    }

    const int32_t missing = decodeImpl(cursor, stop);
    if (missing > 0) {
        carry_size_ = static_cast<size_t>(stop - cursor);
        std::memcpy(carry_words_.data(), cursor, carry_size_ * sizeof(RawEvent));
        carry_missing_ = missing;
    }
    if (block_fill_ != event_block_.get()) {
        Event2D* filled = block_fill_;
        block_fill_ = event_block_.get();
        addEventToBuffer(event_block_.get(), filled);
    }
    return static_cast<uint32_t>(decoded_count_);
}

void EVT3Decoder::addEventToBuffer(Event2D* first, Event2D* last) {
    const uint64_t count = static_cast<uint64_t>(last - first);
    decoded_count_ += count;
    if (DecodeCounters* counters = counters_.load(std::memory_order_acquire)) {
        counters->events.fetch_add(count, std::memory_order_relaxed);
    }
    if (event_callback_) event_callback_(first, last);
}

void EVT3Decoder::deliverTrigger(const EventTriggerIn& trigger) {
    if (trigger_callback_) trigger_callback_(trigger);
}

// The hot loop keeps the decoding state in locals and writes it back before
// anything outside can look at it (a callback, the end of the loop).
int32_t EVT3Decoder::decodeImpl(const RawEvent*& cursor, const RawEvent* end) {
    const RawEvent* p = cursor;
    Event2D* const block = event_block_.get();
    Event2D* const block_end = block + kBlockSize;
    Event2D* slot = block_fill_;
    uint64_t clock = last_timestamp_.load(std::memory_order_relaxed);
    bool time_low_seen = time_low_seen_.load(std::memory_order_relaxed);
    bool time_high_seen = time_high_seen_.load(std::memory_order_relaxed);
    uint16_t row = status_.last_payload[0];
    uint16_t vector_base = status_.last_payload[3];
    bool row_valid = row_valid_;
    bool row_kind_ok = row_kind_ok_;
    bool vector_base_valid = vector_base_valid_;
    uint64_t row_bits = static_cast<uint64_t>(row) << 16;
    const uint32_t width = width_;
    const uint16_t height = height_;
    int32_t missing = 0;

    auto sync = [&] {
        block_fill_ = slot;
        last_timestamp_.store(clock, std::memory_order_relaxed);
        time_low_seen_.store(time_low_seen, std::memory_order_relaxed);
        time_high_seen_.store(time_high_seen, std::memory_order_relaxed);
        status_.last_payload[0] = row;
        status_.last_payload[3] = vector_base;
        row_valid_ = row_valid;
        row_kind_ok_ = row_kind_ok;
        vector_base_valid_ = vector_base_valid;
    };
    // The block is emptied before the callback runs, so a callback that throws
    // leaves a decoder that is still sound.
    auto deliverBlock = [&] {
        if (slot == block) return;
        Event2D* filled = slot;
        slot = block;
        sync();
        addEventToBuffer(block, filled);
    };

    while (p < end) {
        uint16_t w = p->word();
        switch (w >> 12) {
            case 0x0:
                row = w & 0x0FFF;
                row_kind_ok = true;
                row_valid = row < height;
                row_bits = static_cast<uint64_t>(row) << 16;
                ++p;
                break;
            case 0x1:
                status_.last_payload[0x1] = w & 0x0FFF;
                row_kind_ok = false;
                row_valid = false;
                ++p;
                break;
            case 0x2:
                if (!row_valid) {
                    ++p;
                    break;
                }
                // Runs of single events stay in this loop; a column past the
                // width is written and then overwritten, never delivered.
                do {
                    const uint32_t x = w & 0x07FF;
                    writeEvent(slot, clock, row_bits | x | (static_cast<uint64_t>((w >> 11) & 1) << 32));
                    slot += (x < width) ? 1 : 0;
                    if (slot == block_end) deliverBlock();
                    ++p;
                } while (p < end && ((w = p->word()) >> 12) == 0x2);
                break;
            case 0x3:
                vector_base = w & 0x0FFF;
                row_valid = row_kind_ok && row < height;
                vector_base_valid = true;
                ++p;
                break;
            case 0x4: {
                const ptrdiff_t left = end - p;
                if (left < 3) {
                    missing = static_cast<int32_t>(3 - left);
                    goto done;
                }
                if (!row_valid) {
                    p += 3;
                    break;
                }
                const uint32_t x0 = vector_base & ~0x0800u;
                if (!vector_base_valid || static_cast<int32_t>(x0) + 32 > width_i32_) {
                    vector_base = static_cast<uint16_t>(vector_base + 32);
                    vector_base_valid = false;
                    p += 3;
                    break;
                }
                uint32_t mask = (w & 0x0FFFu) | (static_cast<uint32_t>(p[1].word() & 0x0FFF) << 12) |
                                (static_cast<uint32_t>(p[2].word() & 0x00FF) << 24);
                if (block_end - slot <= 32) deliverBlock();
                const uint64_t base_bits = row_bits | x0 | (static_cast<uint64_t>((vector_base >> 11) & 1) << 32);
                while (mask != 0) {
                    writeEvent(slot++, clock, base_bits + static_cast<uint64_t>(__builtin_ctz(mask)));
                    mask &= mask - 1;
                }
                vector_base = static_cast<uint16_t>(vector_base + 32);
                p += 3;
                break;
            }
            case 0x6: {
                const uint16_t low = w & 0x0FFF;
                time_low_seen = true;
                status_.last_payload[0x6] = low;
                clock = (clock & ~uint64_t{0x0FFF}) | low;
                if (!first_timestamp_set_ && time_high_seen) {
                    first_timestamp_ = clock;
                    first_timestamp_set_ = true;
                }
                uint64_t armed = custom_trigger_ts_.load(std::memory_order_relaxed);
                if (__builtin_expect(armed != 0 && clock >= armed, 0)) {
                    // Only the arming that fired is cleared; a newer one from another thread stays.
                    custom_trigger_ts_.compare_exchange_strong(armed, 0);
                    sync();
                    deliverTrigger(EventTriggerIn(0, 2, clock));
                }
                ++p;
                break;
            }
            case 0x8: {
                const uint64_t next = timeHighClock(clock, w & 0x0FFF);
                next_timestamp_ = next;
                if (__builtin_expect(next < clock, 0)) {
                    Logger::Instance().warn(__FILE__, __LINE__, "Timestamp rollback detected. new: %llu, last: %llu",
                                            static_cast<unsigned long long>(next),
                                            static_cast<unsigned long long>(clock));
                } else if (__builtin_expect(next > kTimeBaseMax && next - clock > kJumpWarning, 0)) {
                    Logger::Instance().warn(__FILE__, __LINE__, "Timestamp jump detected. new: %llu, last: %llu",
                                            static_cast<unsigned long long>(next),
                                            static_cast<unsigned long long>(clock));
                }
                clock = next;
                time_high_seen = true;
                ++p;
                break;
            }
            case 0xA:
                if (trigger_callback_) {
                    const EventTriggerIn trigger(static_cast<int16_t>((w >> 8) & 0xF), static_cast<int16_t>(w & 1),
                                                 clock);
                    // A falling edge follows the events before it; a rising one overtakes the block.
                    if ((w & 1) == 0) deliverBlock();
                    sync();
                    deliverTrigger(trigger);
                }
                ++p;
                break;
            case 0xE:
                if ((w & 0x0FFD) == 0x014) {
                    const ptrdiff_t left = end - p;
                    if (left < 4) {
                        missing = static_cast<int32_t>(4 - left);
                        goto done;
                    }
                    p += 4;
                } else {
                    ++p;
                }
                break;
            default:  // 0x5, 0x7, 0x9, 0xB, 0xC, 0xD, 0xF: stored only
                status_.last_payload[w >> 12] = w & 0x0FFF;
                row_valid = row_kind_ok && row < height;
                ++p;
                break;
        }
    }
done:
    cursor = p;
    sync();
    return missing;
}

bool EVT3Decoder::decodeTimestamp(void* begin, void* end) {
    const auto* first = static_cast<const uint8_t*>(begin);
    const auto* last = static_cast<const uint8_t*>(end);
    if (first == nullptr || last <= first) return true;
    const RawEvent* p = reinterpret_cast<const RawEvent*>(first);
    const RawEvent* const stop = p + (last - first) / 2;
    uint64_t clock = last_timestamp_.load(std::memory_order_relaxed);
    for (; p < stop; ++p) {
        const uint16_t w = p->word();
        if ((w >> 12) == 0x8) {
            const uint64_t next = timeHighClock(clock, w & 0x0FFF);
            next_timestamp_ = next;
            if (next < clock || (next > kTimeBaseMax && next - clock > kJumpIgnored)) continue;
            clock = next;
            time_high_seen_.store(true, std::memory_order_relaxed);
        } else if ((w >> 12) == 0x6) {
            const uint16_t low = w & 0x0FFF;
            status_.last_payload[0x6] = low;
            clock = (clock & ~uint64_t{0x0FFF}) | low;
            time_low_seen_.store(true, std::memory_order_relaxed);
        }
        last_timestamp_.store(clock, std::memory_order_relaxed);
    }
    return true;
}

uint64_t EVT3Decoder::getLastTimestamp() {
    if (time_high_seen_.load(std::memory_order_relaxed) && time_low_seen_.load(std::memory_order_relaxed)) {
        return last_timestamp_.load(std::memory_order_relaxed);
    }
    return 0;
}

void EVT3Decoder::setLastTimestamp(uint64_t& timestamp) {
    last_timestamp_.store(timestamp, std::memory_order_relaxed);
}

void EVT3Decoder::setCustomTriggerIn(uint64_t timestamp) {
    custom_trigger_ts_.exchange(timestamp);
}

uint64_t EVT3Decoder::getFirstTimestamp() const {
    if (first_timestamp_set_ && time_low_seen_.load(std::memory_order_relaxed) &&
        time_high_seen_.load(std::memory_order_relaxed)) {
        return first_timestamp_;
    }
    return 0;
}

EVT3Decoder::EVT3DecoderStatus EVT3Decoder::getDecodeStatus() const { return status_; }

void EVT3Decoder::setDecodeStatus(EVT3DecoderStatus status) {
    status_ = status;
    carry_size_ = 0;
    carry_missing_ = 0;
    row_kind_ok_ = true;
    row_valid_ = status_.last_payload[0] < height_;
    vector_base_valid_ = static_cast<int32_t>(status_.last_payload[3] & ~0x0800u) + 32 <= width_i32_;
}

void EVT3Decoder::reset() {
    last_timestamp_.store(0, std::memory_order_relaxed);
    next_timestamp_ = 0;
    first_timestamp_ = 0;
    time_low_seen_.store(false, std::memory_order_relaxed);
    time_high_seen_.store(false, std::memory_order_relaxed);
    first_timestamp_set_ = false;
    row_valid_ = false;
    row_kind_ok_ = false;
    carry_size_ = 0;
    carry_missing_ = 0;
    decoded_count_ = 0;
    status_ = EVT3DecoderStatus{};
}

}  // namespace quorvix
