#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/data_stream/evt3_decoder.h>

#include "hal/data_stream/evt3_path_choice.h"
#include "hal/data_stream/evt3_vector_stores.h"
#include "hal/data_stream/evt3_words.h"

#include <algorithm>
#include <cstring>

namespace quorvix {

namespace {

constexpr uint64_t kTimeBaseMax = 16777215;      // the 24-bit time base, before its first wrap
constexpr uint64_t kJumpWarning = 1000000;       // a forward step that decode reports
constexpr uint64_t kJumpIgnored = 10000000;      // a forward step that the clock-only pass refuses

// The block starts on a cache line, whatever address the heap gives, so that
// the wide path's 64-byte stores of whole vector groups never straddle two lines.
constexpr size_t kLineEvents = 64 / sizeof(Event2D);
Event2D* lineAligned(Event2D* storage) {
    return reinterpret_cast<Event2D*>((reinterpret_cast<uintptr_t>(storage) + 63) & ~uintptr_t{63});
}

// The widest path of this build, and the choice that every decoder of the
// process reads (a build forced onto a path for measuring or checking it
// runs that path, or the widest below it that the processor has).
#if defined(QUORVIX_EVT3_AVX512)
constexpr Evt3Path kWidestBuilt = Evt3Path::kAvx512Vbmi2;
#elif defined(QUORVIX_EVT3_AVX2)
constexpr Evt3Path kWidestBuilt = Evt3Path::kAvx2;
#else
constexpr Evt3Path kWidestBuilt = Evt3Path::kPortable;
#endif
Evt3PathChoice choiceOfThisBuild() {
    const Evt3PathChoice::Features features = Evt3PathChoice::Features::ofThisProcessor();
#if defined(QUORVIX_DECODER_PATH)
    const Evt3Path widest = Evt3PathChoice::widestPath(features, kWidestBuilt);
    const Evt3Path path = std::min(widest, static_cast<Evt3Path>(QUORVIX_DECODER_PATH));
#if defined(QUORVIX_DECODER_SPARSE_PORTABLE)
    const auto portable = path != Evt3Path::kPortable ? Evt3PathChoice::PortableBuffers::kFewEvents
                                                      : Evt3PathChoice::PortableBuffers::kNone;
#else
    const auto portable = Evt3PathChoice::PortableBuffers::kNone;
#endif
    return {path, portable, "forced by the build"};
#else
    return Evt3PathChoice::forProcessor(features, kWidestBuilt);
#endif
}
const Evt3PathChoice& processChoice() {
    static const Evt3PathChoice choice = choiceOfThisBuild();
    return choice;
}

}  // namespace

// The word loop's state as a run of rows takes and leaves it.
struct EVT3Decoder::RowRun {
    const RawEvent* p;
    Event2D* slot;
    uint64_t clock;
};

// A run of rows per path, its own function built for the path's instructions:
// its few values stay in registers (in the word loop the clock did not), and
// the word loop itself is built for any processor.
struct EVT3Decoder::VectorPaths {
    // The portable loop hands nothing over; named only in its discarded branch.
    static void rows(PortableLoop, EVT3Decoder&, RowRun&, const RawEvent*) {}
#if defined(QUORVIX_EVT3_AVX2)
    __attribute__((noinline, flatten, visibility("hidden"))) QUORVIX_EVT3_AVX2_TARGET static void rows(
        Avx2Loop, EVT3Decoder& decoder, RowRun& run, const RawEvent* end) {
        decoder.decodeRows<Avx2Loop>(run, end);
    }
#endif
#if defined(QUORVIX_EVT3_AVX512)
    __attribute__((noinline, flatten, visibility("hidden"))) QUORVIX_EVT3_AVX512_TARGET static void rows(
        Avx512Loop, EVT3Decoder& decoder, RowRun& run, const RawEvent* end) {
        decoder.decodeRows<Avx512Loop>(run, end);
    }
    __attribute__((noinline, flatten, visibility("hidden"))) QUORVIX_EVT3_VBMI2_TARGET static void rows(
        Vbmi2Loop, EVT3Decoder& decoder, RowRun& run, const RawEvent* end) {
        decoder.decodeRows<Vbmi2Loop>(run, end);
    }
#endif
};

EVT3Decoder::EVT3Decoder(uint16_t width, uint16_t height)
    : event_storage_(new Event2D[kBlockSize + kLineEvents]),
      event_block_(lineAligned(event_storage_.get())),
      block_fill_(event_block_),
      width_i32_(width),
      width_(width),
      height_(height),
      path_choice_(processChoice()),
      vector_path_(path_choice_.path()) {}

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
            if (available != 0) std::memcpy(carry_words_.data() + carry_size_, cursor, available * sizeof(RawEvent));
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
        // A group holds no time low, so no loop hands it over: the portable one decodes it as any other would.
        decodeWords<PortableLoop>(group_cursor, group.data() + group_size);
    }

    // A buffer that was all carried group is no buffer to a loop.
    const size_t words = static_cast<size_t>(stop - cursor);
    const auto* bytes = reinterpret_cast<const uint8_t*>(cursor);
    const int32_t missing = words == 0 ? 0 : decodeImpl(path_choice_.loopFor(bytes, words), cursor, stop);
    if (missing > 0) {
        carry_size_ = static_cast<size_t>(stop - cursor);
        std::memcpy(carry_words_.data(), cursor, carry_size_ * sizeof(RawEvent));
        carry_missing_ = missing;
    }
    if (block_fill_ != event_block_) flushBlock(block_fill_, last_timestamp_.load(std::memory_order_relaxed));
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

// Hands the filled part of the block over; the block is emptied first, so a
// callback that throws leaves a decoder that is still sound.
Event2D* EVT3Decoder::flushBlock(Event2D* filled, uint64_t clock) {
    Event2D* const block = event_block_;
    block_fill_ = block;
    last_timestamp_.store(clock, std::memory_order_relaxed);
    if (filled != block) addEventToBuffer(block, filled);
    return block;
}

void EVT3Decoder::storeWord(uint16_t w) {
    const unsigned type = Evt3Raw::wordType(w);
    status_.last_payload[type] = Evt3Raw::payload(w);
    if (type == Evt3Raw::kRowOther) row_kind_ok_ = false;
    row_valid_ = row_kind_ok_ && status_.last_payload[Evt3Raw::kRowAddress] < height_;
}

uint64_t EVT3Decoder::timeHigh(uint64_t clock, uint16_t high) {
    const uint64_t next = Evt3Raw::clockAfterTimeHigh(clock, high);
    if (next < clock) {
        Logger::Instance().warn(__FILE__, __LINE__, "Timestamp rollback detected. new: %llu, last: %llu",
                                static_cast<unsigned long long>(next), static_cast<unsigned long long>(clock));
    } else if (next > kTimeBaseMax && next - clock > kJumpWarning) {
        Logger::Instance().warn(__FILE__, __LINE__, "Timestamp jump detected. new: %llu, last: %llu",
                                static_cast<unsigned long long>(next), static_cast<unsigned long long>(clock));
    }
    time_high_seen_.store(true, std::memory_order_relaxed);
    return next;
}

Event2D* EVT3Decoder::externalTrigger(uint16_t w, Event2D* slot, uint64_t clock) {
    if (!trigger_callback_) return slot;
    const EventTriggerIn trigger(static_cast<int16_t>(Evt3Raw::triggerChannel(w)),
                                 static_cast<int16_t>(Evt3Raw::triggerEdge(w)), clock);
    // A falling edge follows the events before it; a rising one overtakes the block.
    if (Evt3Raw::triggerEdge(w) == 0) slot = flushBlock(slot, clock);
    block_fill_ = slot;
    last_timestamp_.store(clock, std::memory_order_relaxed);
    trigger_callback_(trigger);
    return slot;
}

void EVT3Decoder::softwareTrigger(Event2D* slot, uint64_t clock, uint64_t armed) {
    // Only the arming that fired is cleared; a newer one from another thread stays.
    custom_trigger_ts_.compare_exchange_strong(armed, 0);
    block_fill_ = slot;
    last_timestamp_.store(clock, std::memory_order_relaxed);
    if (trigger_callback_) trigger_callback_(EventTriggerIn(0, 2, clock));
}

const char* EVT3Decoder::vectorPath() const {
    switch (vector_path_) {
        case Evt3Path::kAvx2: return "avx2";
        case Evt3Path::kAvx512: return "avx512";
        case Evt3Path::kAvx512Vbmi2: return "avx512vbmi2";
        default: return "portable";
    }
}

const char* EVT3Decoder::vectorPathReason() const { return path_choice_.why(); }

EVT3Decoder::LoopBuffers EVT3Decoder::loopBuffers() const { return loop_buffers_; }

// One loop per path, each its own function: the portable one is then the same
// code as in a build without the others, with no hand-over check in it. Each
// buffer is counted beside the call of the loop that takes it.
int32_t EVT3Decoder::decodeImpl(Evt3Path loop, const RawEvent*& cursor, const RawEvent* end) {
    switch (loop) {
#if defined(QUORVIX_EVT3_AVX2)
        case Evt3Path::kAvx2: ++loop_buffers_.vector_path; return decodeWords<Avx2Loop>(cursor, end);
#endif
#if defined(QUORVIX_EVT3_AVX512)
        case Evt3Path::kAvx512: ++loop_buffers_.vector_path; return decodeWords<Avx512Loop>(cursor, end);
        case Evt3Path::kAvx512Vbmi2: ++loop_buffers_.vector_path; return decodeWords<Vbmi2Loop>(cursor, end);
#endif
        default: ++loop_buffers_.portable_loop; return decodeWords<PortableLoop>(cursor, end);
    }
}

// The word loop's state. Its long cases are helpers inlined into it that take
// the state by reference, so that it stays in registers all the same.
struct EVT3Decoder::WordState {
    const RawEvent* p;
    const RawEvent* const end;
    Event2D* slot;
    Event2D* const block_end;
    uint64_t clock;
    uint64_t row_bits;
    // Columns have 11 bits, so this bound is the same test as the width.
    const uint32_t width_limit;
    uint32_t x_limit;  // the width with a valid row, else 0
    uint16_t base;
    bool row_valid;
    bool base_valid;
};

// A time low; from it, more time lows, or a valid row and then a single event
// or a base word, go to the run of rows. Only from a time low, and with one
// branch, so that a stream of other words pays little for the checks.
template <class Path>
inline __attribute__((always_inline)) void EVT3Decoder::timeLowWord(WordState& s, uint16_t w) {
    const uint16_t low = Evt3Raw::payload(w);
    s.clock = Evt3Raw::clockAfterTimeLow(s.clock, low);
    status_.last_payload[Evt3Raw::kTimeLow] = low;
    time_low_seen_.store(true, std::memory_order_relaxed);
    if (__builtin_expect(!first_timestamp_set_, 0) && time_high_seen_.load(std::memory_order_relaxed)) {
        first_timestamp_ = s.clock;
        first_timestamp_set_ = true;
    }
    const uint64_t armed = custom_trigger_ts_.load(std::memory_order_relaxed);
    if (__builtin_expect(armed != 0 && s.clock >= armed, 0)) softwareTrigger(s.slot, s.clock, armed);
    ++s.p;
    if constexpr (Path::kWide) {
        const RawEvent* const p = s.p;
        if (s.end - p < 12 || s.block_end - s.slot < 8) return;
        const unsigned next = p->type();
        const unsigned after = p[1].type();
        const bool lows = (next == Evt3Raw::kTimeLow) & (after == Evt3Raw::kTimeLow);
        // The word after the row is a single event or a vector base, the type after it.
        static_assert(Evt3Raw::kVectorBase == Evt3Raw::kSingle + 1, "one range test");
        const bool row =
            (next == Evt3Raw::kRowAddress) & (p->payload() < height_) & ((after - Evt3Raw::kSingle) <= 1u);
        if (!(lows | row)) return;
        // The run leaves its state in the members, as every word does.
        RowRun run{p, s.slot, s.clock};
        VectorPaths::rows(Path{}, *this, run, s.end);
        s.p = run.p;
        s.slot = run.slot;
        s.clock = run.clock;
        s.row_valid = row_valid_;
        s.row_bits = static_cast<uint64_t>(status_.last_payload[Evt3Raw::kRowAddress]) << 16;
        s.x_limit = s.row_valid ? s.width_limit : 0;
        s.base = status_.last_payload[Evt3Raw::kVectorBase];
        s.base_valid = vector_base_valid_;
    }
}

// A vector group from its first word w: false, with the words it lacks, when
// the input ends inside it.
inline __attribute__((always_inline)) bool EVT3Decoder::vectorGroup(WordState& s, uint16_t w, int32_t& missing) {
    const ptrdiff_t left = s.end - s.p;
    if (left < static_cast<ptrdiff_t>(Evt3Raw::kVectorGroupWords)) {
        missing = static_cast<int32_t>(Evt3Raw::kVectorGroupWords - left);
        return false;
    }
    if (!s.row_valid) {
        s.p += Evt3Raw::kVectorGroupWords;
        return true;
    }
    const uint16_t group_base = s.base;
    const uint64_t base_bits = s.row_bits | Evt3Raw::vectorColumn(group_base) |
                               (static_cast<uint64_t>(group_base & Evt3Raw::kPolarityBit) << 21);
    s.base = Evt3Raw::nextVectorBase(s.base);
    status_.last_payload[Evt3Raw::kVectorBase] = s.base;
    if (!s.base_valid || !Evt3Raw::vectorFits(group_base, width_i32_)) {
        s.base_valid = false;
        vector_base_valid_ = false;
        s.p += Evt3Raw::kVectorGroupWords;
        return true;
    }
    const uint32_t mask = Evt3Raw::vectorMask(w, s.p[1].word(), s.p[2].word());
    s.p += Evt3Raw::kVectorGroupWords;
    if (s.block_end - s.slot <= 32) s.slot = flushBlock(s.slot, s.clock);
    if (mask == 0xFFFFFFFFu) {
        writeFullVector(s.slot, s.clock, base_bits);
        s.slot += 32;
        return true;
    }
    // Sixteen writes whatever the count, so that no loop exit is mispredicted.
    // Past the mask's own bits, the ones above bit 31 give junk columns: they
    // land after the events kept, to be overwritten, and tell how many of the
    // sixteen were real.
    uint64_t bits = mask | 0xFFFFFFFF00000000ull;
#pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) {
        writeEvent(s.slot + k, s.clock, base_bits + static_cast<uint64_t>(__builtin_ctzll(bits)));
        bits &= bits - 1;
    }
    uint32_t rest = static_cast<uint32_t>(bits);
    if (__builtin_expect(rest == 0, 1)) {
        s.slot += 48 - __builtin_ctzll(bits);
        return true;
    }
    s.slot += 16;
    for (; rest != 0; rest &= rest - 1) {
        writeEvent(s.slot++, s.clock, base_bits + static_cast<uint64_t>(__builtin_ctz(rest)));
    }
    return true;
}

// The cursor, the block position, the clock, the row and the vector base live
// in registers; every word that changes the state also stores it, so the
// members are current whenever an out-of-line handler or a callback runs, and
// nothing is reloaded after the event stores. A single event is written before
// its checks and kept only when its column is below x_limit.
template <class Path>
int32_t EVT3Decoder::decodeWords(const RawEvent*& cursor, const RawEvent* end) {
    const bool row_valid = row_valid_;
    const uint32_t width_limit = std::min<uint32_t>(width_, Evt3Raw::kColumnMask + 1);
    WordState s{cursor,
                end,
                block_fill_,
                event_block_ + kBlockSize,
                last_timestamp_.load(std::memory_order_relaxed),
                static_cast<uint64_t>(status_.last_payload[Evt3Raw::kRowAddress]) << 16,
                width_limit,
                row_valid ? width_limit : 0,
                status_.last_payload[Evt3Raw::kVectorBase],
                row_valid,
                vector_base_valid_};
    int32_t missing = 0;

    while (s.p < s.end) {
        const uint16_t w = s.p->word();
        // The type by its shift here, not by wordType(): so the word loop
        // compiles as it did before the vocabulary had names.
        switch (w >> Evt3Raw::kPayloadBits) {
            case Evt3Raw::kSingle: {
#if defined(__SSE2__)
                if (s.end - s.p >= 8 && s.block_end - s.slot >= 8) {
                    const unsigned n =
                        writeSingles8(s.slot, s.p, s.clock, static_cast<uint16_t>(s.row_bits >> 16), s.x_limit);
                    if (__builtin_expect(n != 0, 1)) {
                        s.slot += n;
                        s.p += n;
                        if (s.slot == s.block_end) s.slot = flushBlock(s.slot, s.clock);
                        break;
                    }
                }
#endif
                // A run of single events cannot fill more than the free slots, so
                // the block is checked once per run.
                const RawEvent* const run_end = std::min(s.end, s.p + (s.block_end - s.slot));
                uint32_t v = w;
                do {
                    const uint32_t x = v & Evt3Raw::kColumnMask;
                    if (__builtin_expect(x < s.x_limit, 1)) {
                        const uint64_t polarity = static_cast<uint64_t>(v & Evt3Raw::kPolarityBit) << 21;
                        writeEvent(s.slot, s.clock, s.row_bits | x | polarity);
                        ++s.slot;
                    }
                    ++s.p;
                } while (s.p < run_end && ((v = s.p->word()) >> Evt3Raw::kPayloadBits) == Evt3Raw::kSingle);
                if (s.slot == s.block_end) s.slot = flushBlock(s.slot, s.clock);
                break;
            }
            case Evt3Raw::kTimeLow:
                timeLowWord<Path>(s, w);
                break;
            case Evt3Raw::kRowAddress: {
                const uint16_t row = Evt3Raw::payload(w);
                status_.last_payload[Evt3Raw::kRowAddress] = row;
                row_kind_ok_ = true;
                s.row_valid = row < height_;
                row_valid_ = s.row_valid;
                s.row_bits = static_cast<uint64_t>(row) << 16;
                s.x_limit = s.row_valid ? s.width_limit : 0;
                ++s.p;
                break;
            }
            case Evt3Raw::kVectorBase:
                // The storing rule, less the row validity it recomputes: that is
                // unchanged by a base word.
                s.base = Evt3Raw::payload(w);
                status_.last_payload[Evt3Raw::kVectorBase] = s.base;
                s.base_valid = true;
                vector_base_valid_ = true;
                ++s.p;
                break;
            case Evt3Raw::kVector12:
                if (!vectorGroup(s, w, missing)) goto done;
                break;
            case Evt3Raw::kTimeHigh:
                s.clock = timeHigh(s.clock, Evt3Raw::payload(w));
                ++s.p;
                break;
            case Evt3Raw::kExtTrigger:
                s.slot = externalTrigger(w, s.slot, s.clock);
                ++s.p;
                break;
            case Evt3Raw::kOthers:
                if (Evt3Raw::startsEventCount(Evt3Raw::payload(w))) {
                    const ptrdiff_t left = s.end - s.p;
                    if (left < static_cast<ptrdiff_t>(Evt3Raw::kEventCountWords)) {
                        missing = static_cast<int32_t>(Evt3Raw::kEventCountWords - left);
                        goto done;
                    }
                    s.p += Evt3Raw::kEventCountWords;
                } else {
                    ++s.p;
                }
                break;
            case Evt3Raw::kRowOther:
            case Evt3Raw::kVector8:
            case 0x7:
            case 0x9:
            case 0xB:
            case 0xC:
            case 0xD:
            default:  // 0xF; all of these are stored only
                storeWord(w);
                s.row_valid = row_valid_;
                s.x_limit = s.row_valid ? s.width_limit : 0;
                ++s.p;
                break;
        }
    }
done:
    cursor = s.p;
    block_fill_ = s.slot;
    last_timestamp_.store(s.clock, std::memory_order_relaxed);
    return missing;
}

#if defined(QUORVIX_EVT3_AVX2)
// Rows as a busy sensor writes them, "time lows, row, then 1 to 8 single events
// or a base word and its vector groups", a row a turn without the switch: its
// indirect branch mispredicts at nearly every word of such a stream. Returns at
// any other word, or with the block nearly full, for the word loop to take;
// the members are stored as the word loop stores them.
template <class Path>
void EVT3Decoder::decodeRows(RowRun& run, const RawEvent* end) {
    const RawEvent* p = run.p;
    Event2D* slot = run.slot;
    uint64_t clock = run.clock;
    Event2D* const block_end = event_block_ + kBlockSize;
    const uint32_t width_limit = std::min<uint32_t>(width_, Evt3Raw::kColumnMask + 1);
    const int32_t vector_width = width_i32_;
    const uint16_t height = height_;
    while (end - p >= 12 && block_end - slot >= 8) {
        const uint16_t row_word = p->word();
        if (Evt3Raw::wordType(row_word) == Evt3Raw::kTimeLow) {
            // Every time low up to the next other word: they write no events.
            uint16_t w = row_word;
            do {
                const uint16_t low = Evt3Raw::payload(w);
                clock = Evt3Raw::clockAfterTimeLow(clock, low);
                status_.last_payload[Evt3Raw::kTimeLow] = low;
                // The rest of a time low matters only before the first timestamp or with the trigger armed.
                if (__builtin_expect(!first_timestamp_set_ || custom_trigger_ts_.load(std::memory_order_relaxed) != 0,
                                     0)) {
                    time_low_seen_.store(true, std::memory_order_relaxed);
                    if (!first_timestamp_set_ && time_high_seen_.load(std::memory_order_relaxed)) {
                        first_timestamp_ = clock;
                        first_timestamp_set_ = true;
                    }
                    const uint64_t armed = custom_trigger_ts_.load(std::memory_order_relaxed);
                    if (armed != 0 && clock >= armed) softwareTrigger(slot, clock, armed);
                }
                ++p;
            } while (p < end && Evt3Raw::wordType(w = p->word()) == Evt3Raw::kTimeLow);
            continue;
        }
        if (Evt3Raw::wordType(row_word) != Evt3Raw::kRowAddress || Evt3Raw::payload(row_word) >= height) break;
        const uint16_t row = Evt3Raw::payload(row_word);
        status_.last_payload[Evt3Raw::kRowAddress] = row;
        row_kind_ok_ = true;
        row_valid_ = true;
        const uint64_t row_bits = static_cast<uint64_t>(row) << 16;

        const RawEvent* const kind_at = p + 1;
        const uint16_t kind_word = kind_at->word();
        if (Evt3Raw::wordType(kind_word) == Evt3Raw::kSingle) {
            const unsigned singles = writeSingles8(slot, kind_at, clock, row, width_limit);
            slot += singles;
            p = kind_at + singles;
            if (__builtin_expect(slot == block_end, 0)) slot = flushBlock(slot, clock);
            continue;
        }
        p = kind_at;
        if (Evt3Raw::wordType(kind_word) != Evt3Raw::kVectorBase) continue;
        // The base word, then the vector groups that follow it.
        uint16_t base = Evt3Raw::payload(kind_word);
        bool base_valid = true;
        status_.last_payload[Evt3Raw::kVectorBase] = base;
        vector_base_valid_ = true;
        const RawEvent* g = kind_at + 1;
        // The type by the high byte's shift, not by type(): its narrowing cast
        // costs this loop registers.
        while (end - g >= static_cast<ptrdiff_t>(Evt3Raw::kVectorGroupWords) && (g->high >> 4) == Evt3Raw::kVector12) {
            const uint16_t group_base = base;
            const uint64_t base_bits = row_bits | Evt3Raw::vectorColumn(group_base) |
                                       (static_cast<uint64_t>(group_base & Evt3Raw::kPolarityBit) << 21);
            base = Evt3Raw::nextVectorBase(base);
            status_.last_payload[Evt3Raw::kVectorBase] = base;
            if (__builtin_expect(!base_valid || !Evt3Raw::vectorFits(group_base, vector_width), 0)) {
                base_valid = false;
                vector_base_valid_ = false;
                g += Evt3Raw::kVectorGroupWords;
                continue;
            }
            const uint32_t mask = Evt3Raw::vectorMask(g[0].word(), g[1].word(), g[2].word());
            g += Evt3Raw::kVectorGroupWords;
            if (__builtin_expect(block_end - slot <= 32, 0)) slot = flushBlock(slot, clock);
            if (mask == 0xFFFFFFFFu) {
                Path::fullVector(slot, clock, base_bits);
                slot += 32;
            } else {
                slot += Path::vector(slot, mask, clock, base_bits);
            }
        }
        p = g;
    }
    run.p = p;
    run.slot = slot;
    run.clock = clock;
}
#endif

bool EVT3Decoder::decodeTimestamp(void* begin, void* end) {
    const auto* first = static_cast<const uint8_t*>(begin);
    const auto* last = static_cast<const uint8_t*>(end);
    if (first == nullptr || last <= first) return true;
    const RawEvent* p = reinterpret_cast<const RawEvent*>(first);
    const RawEvent* const stop = p + (last - first) / 2;
    uint64_t clock = last_timestamp_.load(std::memory_order_relaxed);
    for (; p < stop; ++p) {
        const uint16_t w = p->word();
        if (Evt3Raw::wordType(w) == Evt3Raw::kTimeHigh) {
            const uint64_t next = Evt3Raw::clockAfterTimeHigh(clock, Evt3Raw::payload(w));
            if (next < clock || (next > kTimeBaseMax && next - clock > kJumpIgnored)) continue;
            clock = next;
            time_high_seen_.store(true, std::memory_order_relaxed);
        } else if (Evt3Raw::wordType(w) == Evt3Raw::kTimeLow) {
            const uint16_t low = Evt3Raw::payload(w);
            status_.last_payload[Evt3Raw::kTimeLow] = low;
            clock = Evt3Raw::clockAfterTimeLow(clock, low);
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
    row_valid_ = status_.last_payload[Evt3Raw::kRowAddress] < height_;
    const uint16_t base = status_.last_payload[Evt3Raw::kVectorBase];
    vector_base_valid_ = Evt3Raw::vectorFits(base, width_);
}

void EVT3Decoder::resume(EVT3DecoderStatus status, uint64_t clock) {
    setDecodeStatus(status);
    last_timestamp_.store(clock, std::memory_order_relaxed);
    time_low_seen_.store(true, std::memory_order_relaxed);
    time_high_seen_.store(true, std::memory_order_relaxed);
}

EVT3Decoder::EVT3DecoderStatus EVT3Decoder::getResumeStatus() const {
    EVT3DecoderStatus status = status_;
    if (!row_valid_) status.last_payload[Evt3Raw::kRowAddress] = Evt3Raw::kPayloadMask;
    uint16_t& base = status.last_payload[Evt3Raw::kVectorBase];
    if (!vector_base_valid_) base = static_cast<uint16_t>((base & Evt3Raw::kPolarityBit) | Evt3Raw::kColumnMask);
    return status;
}

std::vector<uint8_t> EVT3Decoder::restatingWords() const {
    std::vector<uint8_t> words;
    // Only a clock read from the data: one still unknown is left for the copy to learn as this decoder does.
    if (time_high_seen_.load(std::memory_order_relaxed) && time_low_seen_.load(std::memory_order_relaxed)) {
        const uint64_t clock = last_timestamp_.load(std::memory_order_relaxed);
        const auto high = static_cast<unsigned>(Evt3Raw::highPart(clock));
        Evt3Raw::appendWord(words, Evt3Raw::makeWord(Evt3Raw::kTimeHigh, high));
        Evt3Raw::appendWord(words, Evt3Raw::makeWord(Evt3Raw::kTimeLow, static_cast<unsigned>(Evt3Raw::lowBits(clock))));
    }
    const EVT3DecoderStatus status = getResumeStatus();
    Evt3Raw::appendContextWords(words, status.last_payload[Evt3Raw::kRowAddress],
                                status.last_payload[Evt3Raw::kVectorBase], width_i32_, height_);
    // The group's first words, which this decoder holds until the rest arrives.
    for (size_t i = 0; i < carry_size_; ++i) Evt3Raw::appendWord(words, carry_words_[i].word());
    return words;
}

bool EVT3Decoder::isResumable() const {
    return carry_size_ == 0 && carry_missing_ == 0 && time_low_seen_.load(std::memory_order_relaxed) &&
           time_high_seen_.load(std::memory_order_relaxed);
}

void EVT3Decoder::reset() {
    last_timestamp_.store(0, std::memory_order_relaxed);
    first_timestamp_ = 0;
    time_low_seen_.store(false, std::memory_order_relaxed);
    time_high_seen_.store(false, std::memory_order_relaxed);
    first_timestamp_set_ = false;
    row_valid_ = false;
    row_kind_ok_ = false;
    vector_base_valid_ = false;
    carry_size_ = 0;
    carry_missing_ = 0;
    decoded_count_ = 0;
    status_ = EVT3DecoderStatus{};
}

}  // namespace quorvix
