#pragma once

// Helpers of the file reader's passes over EVT 3.0 data: saturating clock
// arithmetic and a scan for the time words, the only words that move the clock.
#include <quorvix/hal/data_stream/decoder.h>

#include "hal/data_stream/evt3_words.h"

#include <cstddef>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvix {

// The geometry the reader's decoder is made for, whatever a file's header says.
constexpr uint16_t kDecoderWidth = 1280;
constexpr uint16_t kDecoderHeight = 720;

constexpr uint64_t kReaderMax = std::numeric_limits<uint64_t>::max();
// Keys stay below 2^64 - 1, so that one past the end is a timestamp too.
constexpr uint64_t kReaderMaxKey = kReaderMax - 1;

inline uint64_t plusOne(uint64_t value) { return value == kReaderMax ? kReaderMax : value + 1; }
inline uint64_t saturatingAdd(uint64_t a, uint64_t b) { return b > kReaderMax - a ? kReaderMax : a + b; }

inline bool isTimeWord(const uint8_t* word) {
    const unsigned type = Evt3Raw::wordType(Evt3Raw::wordAt(word));
    return type == Evt3Raw::kTimeLow || type == Evt3Raw::kTimeHigh;
}

// The clock that a continuous decode has after the time word `word`, from `clock`.
inline uint64_t clockAfterTimeWord(uint64_t clock, const uint8_t* word) {
    const uint16_t w = Evt3Raw::wordAt(word);
    const uint64_t payload = Evt3Raw::payload(w);
    if (Evt3Raw::wordType(w) == Evt3Raw::kTimeLow) return Evt3Raw::clockAfterTimeLow(clock, payload);
    return Evt3Raw::clockAfterTimeHigh(clock, payload);
}

// The number of words that the word at `word` starts as the decoder takes
// it: a vector group is three, an event-count group four, all else one.
inline size_t wordsTaken(const uint8_t* word) {
    const uint16_t w = Evt3Raw::wordAt(word);
    const unsigned type = Evt3Raw::wordType(w);
    if (type == Evt3Raw::kVector12) return Evt3Raw::kVectorGroupWords;
    if (type == Evt3Raw::kOthers && Evt3Raw::startsEventCount(Evt3Raw::payload(w))) return Evt3Raw::kEventCountWords;
    return 1;
}

// The offset of the first time word in [i, n) of a chunk, or n; time words
// are a few in a hundred.
inline size_t nextTimeWord(const uint8_t* data, size_t i, size_t n) {
#if defined(__SSE2__)
    const __m128i type_bits = _mm_set1_epi16(static_cast<short>(Evt3Raw::kTypeMask));
    const __m128i time_low = _mm_set1_epi16(static_cast<short>(Evt3Raw::makeWord(Evt3Raw::kTimeLow, 0)));
    const __m128i time_high = _mm_set1_epi16(static_cast<short>(Evt3Raw::makeWord(Evt3Raw::kTimeHigh, 0)));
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

// Feeds the time words of each chunk that `next_chunk(at, data)` hands out
// (its size; 0 at the end) to the decoder's clock, until `visit` answers true
// for a word's file offset; answers whether it did.
template <typename NextChunk, typename Visit>
bool scanClock(Decoder& decoder, NextChunk&& next_chunk, Visit&& visit) {
    uint64_t at = 0;
    uint8_t* data = nullptr;
    for (size_t n = next_chunk(at, data); n != 0; n = next_chunk(at, data)) {
        for (size_t i = nextTimeWord(data, 0, n); i + 2 <= n; i = nextTimeWord(data, i + 2, n)) {
            decoder.decodeTimestamp(data + i, data + i + 2);
            if (visit(at + i)) return true;
        }
    }
    return false;
}

}  // namespace quorvix
