#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/data_stream/evt3_decoder.h>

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

#if defined(QUORVIX_EVT3_AVX2)
// Of up to 256 words in 8 windows of 32 spread over a buffer (the whole of a
// shorter one, 8 words at a time), how many are single events or vector group
// words and how many time lows. The cost stays below a word's worth per 1000
// words of a camera's transfer. In the benchmark's mixes event words are more
// than 6 in 10 of every mix with events, 3 in 16 of random words and none of
// idle ones, and time lows every idle word and less than 1 in 6 of the others.
struct WordSample {
    size_t sampled = 0;
    size_t events = 0;
    size_t time_lows = 0;
};
WordSample sampleWords(const uint8_t* words, size_t count) {
    constexpr size_t kWindows = 8;
    constexpr size_t kWindowWords = 32;
    const __m128i type_bits = _mm_set1_epi16(static_cast<short>(Evt3Raw::kTypeMask));
    const __m128i single = _mm_set1_epi16(static_cast<short>(Evt3Raw::makeWord(Evt3Raw::kSingle, 0)));
    const __m128i time_low = _mm_set1_epi16(static_cast<short>(Evt3Raw::makeWord(Evt3Raw::kTimeLow, 0)));
    // Vector words are types 4 and 5: bit 12 aside, 0x4000.
    const __m128i vector_bits = _mm_set1_epi16(static_cast<short>(0xE000));
    const __m128i vector = _mm_set1_epi16(static_cast<short>(Evt3Raw::makeWord(Evt3Raw::kVector12, 0)));
    WordSample sample;
    auto lanes = [](__m128i hits) {
        return static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(hits)))) / 2;
    };
    auto take8 = [&](const uint8_t* at) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i type = _mm_and_si128(w, type_bits);
        sample.events += lanes(_mm_or_si128(_mm_cmpeq_epi16(type, single),
                                            _mm_cmpeq_epi16(_mm_and_si128(w, vector_bits), vector)));
        sample.time_lows += lanes(_mm_cmpeq_epi16(type, time_low));
        sample.sampled += 8;
    };
    if (count < kWindows * kWindowWords * 2) {
        for (size_t i = 0; i + 8 <= count; i += 8) take8(words + 2 * i);
    } else {
        const size_t step = (count - kWindowWords) / (kWindows - 1);
        for (size_t k = 0; k < kWindows; ++k) {
            for (size_t i = 0; i < kWindowWords; i += 8) take8(words + 2 * (k * step + i));
        }
    }
    return sample;
}
#endif

}  // namespace

// Narrowest first, as QUORVIX_DECODER_PATH numbers them; which one runs is the
// rule of VectorPaths::measuredChoice.
enum class EVT3Decoder::VectorPath : uint8_t { kPortable = 0, kAvx2 = 1, kAvx512 = 2, kAvx512Vbmi2 = 3 };

// The word loop's state as a run of rows takes and leaves it.
struct EVT3Decoder::RowRun {
    const RawEvent* p;
    Event2D* slot;
    uint64_t clock;
};

// A run of rows per path, its own function built for the path's instructions:
// its few values stay in registers (in the word loop the clock did not), and
// the word loop itself is built for any processor.
// Which buffers the per-buffer switch gives the portable loop: none; those
// whose sampled words are less than half event words; those of them whose
// words are not half time lows or more.
enum : uint8_t { kNoSwitch = 0, kFewEvents = 1, kFewEventsUnlessTimeLows = 2 };

struct EVT3Decoder::VectorPaths {
    struct Choice {
        VectorPath path;
        uint8_t portable_buffers;  // which buffers the portable loop takes: kNoSwitch, kFewEvents...
        const char* why;
    };

    // The rule per processor class, from bench_decoder's medians against the
    // portable loop in the same run (bench/README.md has each class's table):
    // - AVX-512 with VBMI2 and BW: that path on every buffer; it led on every
    //   mix there (1.05 random, 1.24 idle, 2.33 dense vectors).
    // - AVX-512 F without VBMI2 (the Skylake-SP class): AVX2, and buffers with
    //   few event words on the portable loop. The 512-bit path was slower than
    //   AVX2 on 9 of 10 mixes there (without VBMI2 its partial groups cost two
    //   compresses and a permute, and the core's clock drops under 512-bit
    //   work), and AVX2 fell below the portable loop on idle words (0.77 and
    //   0.98 in two runs) and random words (0.80, 0.89), where the hand-over
    //   to the run of rows seldom pays: it led on every mix with events.
    // - AVX2 without AVX-512 F (Zen 3 measured): AVX2, and buffers with few
    //   event words that are not mostly time lows on the portable loop. AVX2
    //   led on every mix with events and on idle words (2.4 to 3.2 times the
    //   portable loop: its run of time lows pays there), and on random words
    //   it tied (0.96 to 1.06 in four runs, with fewer instructions a word on
    //   the portable loop: 36.8 against 39.2).
    // - Neither: the portable loop.
    // A build without the AVX-512 paths runs its class's rule with AVX2 (the
    // VBMI2 class then as the AVX2 one). The choice is made once per process,
    // the per-buffer look at the words (sampleWords) is deterministic.
    __attribute__((visibility("hidden"))) static const Choice& choose() {
        static const Choice choice = measuredChoice();
        return choice;
    }
    __attribute__((visibility("hidden"))) static Choice measuredChoice() {
        // The processor's class, then the widest path of it that this build has.
        int widest = 0;
        bool avx512f = false;
        bool vbmi2 = false;
#if defined(QUORVIX_EVT3_AVX2)
        __builtin_cpu_init();
        avx512f = __builtin_cpu_supports("avx512f");
        vbmi2 = avx512f && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2");
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) widest = 1;
#if defined(QUORVIX_EVT3_AVX512)
        if (widest == 1 && avx512f) widest = vbmi2 ? 3 : 2;
#endif
#endif
#if defined(QUORVIX_DECODER_PATH)
        (void)vbmi2;
#if defined(QUORVIX_DECODER_SPARSE_PORTABLE)
        const uint8_t portable = widest != 0 ? kFewEvents : kNoSwitch;
#else
        const uint8_t portable = kNoSwitch;
#endif
        return {static_cast<VectorPath>(std::min(widest, QUORVIX_DECODER_PATH)), portable, "forced by the build"};
#else
        if (widest == 0) return {VectorPath::kPortable, kNoSwitch, "no AVX2: the portable loop"};
        if (widest == 3) {
            return {VectorPath::kAvx512Vbmi2, kNoSwitch, "AVX-512 VBMI2: its path led on every mix there"};
        }
        // The class, whether this build has the AVX-512 paths or not.
        if (avx512f && !vbmi2) {
            return {VectorPath::kAvx2, kFewEvents,
                    "AVX-512 F without VBMI2: AVX2, and the portable loop for buffers with few event words; "
                    "there AVX2 led on every mix with events, the 512-bit path trailed it on 9 of 10 mixes, "
                    "and the portable loop led on idle and random words"};
        }
        return {VectorPath::kAvx2, kFewEventsUnlessTimeLows,
                "AVX2 without AVX-512 F: AVX2, and the portable loop for buffers with few event words that are "
                "not mostly time lows; there AVX2 led on every mix with events and on idle words, and tied "
                "with the portable loop on random words"};
#endif
    }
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
      height_i32_(height),
      width_i32_(width),
      width_(width),
      height_(height),
      vector_path_(VectorPaths::choose().path),
      portable_buffers_(VectorPaths::choose().portable_buffers),
      path_reason_(VectorPaths::choose().why) {}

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
        decodeImpl(vector_path_, group_cursor, group.data() + group_size);
    }

    VectorPath loop = vector_path_;
#if defined(QUORVIX_EVT3_AVX2)
    const size_t words = static_cast<size_t>(stop - cursor);
    if (portable_buffers_ != kNoSwitch) {
        const WordSample sample = sampleWords(reinterpret_cast<const uint8_t*>(cursor), words);
        const bool few_events = 2 * sample.events < sample.sampled;
        const bool time_lows = 2 * sample.time_lows >= sample.sampled;
        if (few_events && (portable_buffers_ == kFewEvents || !time_lows)) loop = VectorPath::kPortable;
    }
#endif
    const int32_t missing = decodeImpl(loop, cursor, stop);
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
    next_timestamp_ = next;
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
        case VectorPath::kAvx2: return "avx2";
        case VectorPath::kAvx512: return "avx512";
        case VectorPath::kAvx512Vbmi2: return "avx512vbmi2";
        default: return "portable";
    }
}

const char* EVT3Decoder::vectorPathReason() const { return path_reason_; }

// One loop per path, each its own function: the portable one is then the same
// code as in a build without the others, with no hand-over check in it.
int32_t EVT3Decoder::decodeImpl(VectorPath loop, const RawEvent*& cursor, const RawEvent* end) {
    switch (loop) {
#if defined(QUORVIX_EVT3_AVX2)
        case VectorPath::kAvx2: return decodeWords<Avx2Loop>(cursor, end);
#endif
#if defined(QUORVIX_EVT3_AVX512)
        case VectorPath::kAvx512: return decodeWords<Avx512Loop>(cursor, end);
        case VectorPath::kAvx512Vbmi2: return decodeWords<Vbmi2Loop>(cursor, end);
#endif
        default: return decodeWords<PortableLoop>(cursor, end);
    }
}

// The cursor, the block position, the clock, the row and the vector base live
// in registers; every word that changes the state also stores it, so the
// members are current whenever an out-of-line handler or a callback runs, and
// nothing is reloaded after the event stores. A single event is written before
// its checks and kept only when its column is below x_limit (the width with a
// valid row, else 0).
template <class Path>
int32_t EVT3Decoder::decodeWords(const RawEvent*& cursor, const RawEvent* end) {
    const RawEvent* p = cursor;
    Event2D* const block = event_block_;
    Event2D* const block_end = block + kBlockSize;
    Event2D* slot = block_fill_;
    uint64_t clock = last_timestamp_.load(std::memory_order_relaxed);
    uint64_t row_bits = static_cast<uint64_t>(status_.last_payload[Evt3Raw::kRowAddress]) << 16;
    bool row_valid = row_valid_;
    uint16_t base = status_.last_payload[Evt3Raw::kVectorBase];
    bool base_valid = vector_base_valid_;
    // Columns have 11 bits, so this bound is the same test as the width.
    const uint32_t width_limit = std::min<uint32_t>(width_, Evt3Raw::kColumnMask + 1);
    uint32_t x_limit = row_valid ? width_limit : 0;
    int32_t missing = 0;

    while (p < end) {
        uint16_t w = p->word();
        // The type by its shift here, not by wordType(): so the word loop
        // compiles as it did before the vocabulary had names.
        switch (w >> Evt3Raw::kPayloadBits) {
            case Evt3Raw::kSingle: {
#if defined(__SSE2__)
                if (end - p >= 8 && block_end - slot >= 8) {
                    const unsigned n = writeSingles8(slot, p, clock, static_cast<uint16_t>(row_bits >> 16), x_limit);
                    if (__builtin_expect(n != 0, 1)) {
                        slot += n;
                        p += n;
                        if (slot == block_end) slot = flushBlock(slot, clock);
                        break;
                    }
                }
#endif
                // A run of single events cannot fill more than the free slots, so
                // the block is checked once per run.
                const RawEvent* const run_end = std::min(end, p + (block_end - slot));
                uint32_t v = w;
                do {
                    const uint32_t x = v & Evt3Raw::kColumnMask;
                    if (__builtin_expect(x < x_limit, 1)) {
                        const uint64_t polarity = static_cast<uint64_t>(v & Evt3Raw::kPolarityBit) << 21;
                        writeEvent(slot, clock, row_bits | x | polarity);
                        ++slot;
                    }
                    ++p;
                } while (p < run_end && ((v = p->word()) >> Evt3Raw::kPayloadBits) == Evt3Raw::kSingle);
                if (slot == block_end) slot = flushBlock(slot, clock);
                break;
            }
            case Evt3Raw::kTimeLow: {
                const uint16_t low = Evt3Raw::payload(w);
                clock = Evt3Raw::clockAfterTimeLow(clock, low);
                status_.last_payload[Evt3Raw::kTimeLow] = low;
                time_low_seen_.store(true, std::memory_order_relaxed);
                if (__builtin_expect(!first_timestamp_set_, 0) && time_high_seen_.load(std::memory_order_relaxed)) {
                    first_timestamp_ = clock;
                    first_timestamp_set_ = true;
                }
                const uint64_t armed = custom_trigger_ts_.load(std::memory_order_relaxed);
                if (__builtin_expect(armed != 0 && clock >= armed, 0)) softwareTrigger(slot, clock, armed);
                ++p;
                // More time lows, or a valid row and then a single event or a base
                // word, go to the run of rows. Only from a time low, and with one
                // branch, so that a stream of other words pays little for the checks.
                if constexpr (Path::kWide) {
                    if (end - p >= 12 && block_end - slot >= 8) {
                        const unsigned next = p->type();
                        const unsigned after = p[1].type();
                        const bool lows = (next == Evt3Raw::kTimeLow) & (after == Evt3Raw::kTimeLow);
                        // The word after the row is a single event or a vector base, the type after it.
                        static_assert(Evt3Raw::kVectorBase == Evt3Raw::kSingle + 1, "one range test");
                        const bool row = (next == Evt3Raw::kRowAddress) & (p->payload() < height_) &
                                         ((after - Evt3Raw::kSingle) <= 1u);
                        if (lows | row) {
                            // The run leaves its state in the members, as every word does.
                            RowRun run{p, slot, clock};
                            VectorPaths::rows(Path{}, *this, run, end);
                            p = run.p;
                            slot = run.slot;
                            clock = run.clock;
                            row_valid = row_valid_;
                            row_bits = static_cast<uint64_t>(status_.last_payload[Evt3Raw::kRowAddress]) << 16;
                            x_limit = row_valid ? width_limit : 0;
                            base = status_.last_payload[Evt3Raw::kVectorBase];
                            base_valid = vector_base_valid_;
                        }
                    }
                }
                break;
            }
            case Evt3Raw::kRowAddress: {
                const uint16_t row = Evt3Raw::payload(w);
                status_.last_payload[Evt3Raw::kRowAddress] = row;
                row_kind_ok_ = true;
                row_valid = row < height_;
                row_valid_ = row_valid;
                row_bits = static_cast<uint64_t>(row) << 16;
                x_limit = row_valid ? width_limit : 0;
                ++p;
                break;
            }
            case Evt3Raw::kVectorBase:
                // The storing rule, less the row validity it recomputes: that is
                // unchanged by a base word.
                base = Evt3Raw::payload(w);
                status_.last_payload[Evt3Raw::kVectorBase] = base;
                base_valid = true;
                vector_base_valid_ = true;
                ++p;
                break;
            case Evt3Raw::kVector12: {
                const ptrdiff_t left = end - p;
                if (left < static_cast<ptrdiff_t>(Evt3Raw::kVectorGroupWords)) {
                    missing = static_cast<int32_t>(Evt3Raw::kVectorGroupWords - left);
                    goto done;
                }
                if (!row_valid) {
                    p += Evt3Raw::kVectorGroupWords;
                    break;
                }
                const uint16_t group_base = base;
                const uint64_t base_bits = row_bits | Evt3Raw::vectorColumn(group_base) |
                                           (static_cast<uint64_t>(group_base & Evt3Raw::kPolarityBit) << 21);
                base = Evt3Raw::nextVectorBase(base);
                status_.last_payload[Evt3Raw::kVectorBase] = base;
                if (!base_valid || !Evt3Raw::vectorFits(group_base, width_i32_)) {
                    base_valid = false;
                    vector_base_valid_ = false;
                    p += Evt3Raw::kVectorGroupWords;
                    break;
                }
                const uint32_t mask = Evt3Raw::vectorMask(w, p[1].word(), p[2].word());
                p += Evt3Raw::kVectorGroupWords;
                if (block_end - slot <= 32) slot = flushBlock(slot, clock);
                if (mask == 0xFFFFFFFFu) {
                    writeFullVector(slot, clock, base_bits);
                    slot += 32;
                } else {
                    // Sixteen writes whatever the count, so that no loop exit is
                    // mispredicted. Past the mask's own bits, the ones above bit 31
                    // give junk columns: they land after the events kept, to be
                    // overwritten, and tell how many of the sixteen were real.
                    uint64_t bits = mask | 0xFFFFFFFF00000000ull;
#pragma GCC unroll 16
                    for (int k = 0; k < 16; ++k) {
                        writeEvent(slot + k, clock, base_bits + static_cast<uint64_t>(__builtin_ctzll(bits)));
                        bits &= bits - 1;
                    }
                    uint32_t rest = static_cast<uint32_t>(bits);
                    if (__builtin_expect(rest == 0, 1)) {
                        slot += 48 - __builtin_ctzll(bits);
                    } else {
                        slot += 16;
                        for (; rest != 0; rest &= rest - 1) {
                            writeEvent(slot++, clock, base_bits + static_cast<uint64_t>(__builtin_ctz(rest)));
                        }
                    }
                }
                break;
            }
            case Evt3Raw::kTimeHigh:
                clock = timeHigh(clock, Evt3Raw::payload(w));
                ++p;
                break;
            case Evt3Raw::kExtTrigger:
                slot = externalTrigger(w, slot, clock);
                ++p;
                break;
            case Evt3Raw::kOthers:
                if (Evt3Raw::startsEventCount(Evt3Raw::payload(w))) {
                    const ptrdiff_t left = end - p;
                    if (left < static_cast<ptrdiff_t>(Evt3Raw::kEventCountWords)) {
                        missing = static_cast<int32_t>(Evt3Raw::kEventCountWords - left);
                        goto done;
                    }
                    p += Evt3Raw::kEventCountWords;
                } else {
                    ++p;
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
                row_valid = row_valid_;
                x_limit = row_valid ? width_limit : 0;
                ++p;
                break;
        }
    }
    done:
    cursor = p;
    block_fill_ = slot;
    last_timestamp_.store(clock, std::memory_order_relaxed);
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
            next_timestamp_ = next;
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
    next_timestamp_ = 0;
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
