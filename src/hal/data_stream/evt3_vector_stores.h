#pragma once

// The event stores of the EVT 3.0 decoder: single events, full and partial
// vector groups, portable and with SSE2, AVX2 and AVX-512, and the loop types
// that name a vector path for the decoder's word loop. Only the decoder's
// source includes it; internal linkage, because the decoder benchmark builds
// that source several times, with other paths, into one program.
#include <quorvix/base/define/event_types.h>

#include "hal/data_stream/evt3_words.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace quorvix {

namespace {

// An event is two 8-byte stores: the timestamp, then x | y << 16 | polarity << 32
// (so the three trailing bytes are always zero).
inline void writeEvent(Event2D* slot, uint64_t timestamp, uint64_t xyp) {
    unsigned char* bytes = reinterpret_cast<unsigned char*>(slot);
    std::memcpy(bytes, &timestamp, sizeof timestamp);
    std::memcpy(bytes + 8, &xyp, sizeof xyp);
}

// A vector group with all 32 bits set: 32 events of consecutive columns, no bit scan.
inline void writeFullVector(Event2D* slot, uint64_t timestamp, uint64_t xyp) {
#if defined(__SSE2__)
    const __m128i clock = _mm_set1_epi64x(static_cast<long long>(timestamp));
    __m128i columns = _mm_set_epi64x(static_cast<long long>(xyp + 1), static_cast<long long>(xyp));
    const __m128i two = _mm_set1_epi64x(2);
    auto* out = reinterpret_cast<__m128i*>(slot);
#pragma GCC unroll 16
    for (int i = 0; i < 32; i += 2) {
        _mm_storeu_si128(out + i, _mm_unpacklo_epi64(clock, columns));
        _mm_storeu_si128(out + i + 1, _mm_unpackhi_epi64(clock, columns));
        columns = _mm_add_epi64(columns, two);
    }
#else
    for (uint64_t i = 0; i < 32; ++i) writeEvent(slot + i, timestamp, xyp + i);
#endif
}

#if defined(__SSE2__)
// Single events at the start of the next 8 words: the number n of leading words
// that are single events with a column below x_limit, and those events written
// into slot[0..8) (the ones past n are candidates, left to be overwritten). One
// count instead of a loop whose exit, at runs of random length, mispredicts.
inline unsigned writeSingles8(Event2D* slot, const void* words, uint64_t timestamp, uint16_t row, uint32_t x_limit) {
    const __m128i w = _mm_loadu_si128(static_cast<const __m128i*>(words));
    const __m128i x = _mm_and_si128(w, _mm_set1_epi16(static_cast<short>(Evt3Raw::kColumnMask)));
    const __m128i types = _mm_and_si128(w, _mm_set1_epi16(static_cast<short>(Evt3Raw::kTypeMask)));
    const __m128i single = _mm_cmpeq_epi16(types, _mm_set1_epi16(Evt3Raw::makeWord(Evt3Raw::kSingle, 0)));
    // Signed compare: both sides are at most 2048.
    const __m128i kept = _mm_and_si128(single, _mm_cmplt_epi16(x, _mm_set1_epi16(static_cast<short>(x_limit))));
    const unsigned n = static_cast<unsigned>(__builtin_ctz(~static_cast<unsigned>(_mm_movemask_epi8(kept)))) / 2;

    // Each event is {timestamp, x | y << 16, polarity}, built by interleaving.
    const __m128i xy_lo = _mm_unpacklo_epi16(x, _mm_set1_epi16(static_cast<short>(row)));
    const __m128i xy_hi = _mm_unpackhi_epi16(x, _mm_set1_epi16(static_cast<short>(row)));
    const __m128i pol = _mm_and_si128(_mm_srli_epi16(w, 11), _mm_set1_epi16(1));
    const __m128i pol_lo = _mm_unpacklo_epi16(pol, _mm_setzero_si128());
    const __m128i pol_hi = _mm_unpackhi_epi16(pol, _mm_setzero_si128());
    const __m128i xyp[4] = {_mm_unpacklo_epi32(xy_lo, pol_lo), _mm_unpackhi_epi32(xy_lo, pol_lo),
                            _mm_unpacklo_epi32(xy_hi, pol_hi), _mm_unpackhi_epi32(xy_hi, pol_hi)};
    const __m128i clock = _mm_set1_epi64x(static_cast<long long>(timestamp));
    auto* out = reinterpret_cast<__m128i*>(slot);
    for (int i = 0; i < 4; ++i) {
        _mm_storeu_si128(out + 2 * i, _mm_unpacklo_epi64(clock, xyp[i]));
        _mm_storeu_si128(out + 2 * i + 1, _mm_unpackhi_epi64(clock, xyp[i]));
    }
    return n;
}
#endif

// The word loop's vector paths: whether it hands runs of rows over, and how
// such a run writes a vector group. The portable loop hands nothing over, so
// its word loop is the same code as in a build without the others.
struct PortableLoop {
    static constexpr bool kWide = false;
};

#if defined(__x86_64__) && defined(__GNUC__) && !defined(QUORVIX_NO_AVX2)
#define QUORVIX_EVT3_AVX2 1
#if !defined(QUORVIX_NO_AVX512)
#define QUORVIX_EVT3_AVX512 1
#endif
#endif
// A build for measuring or checking one path on any processor sets
// QUORVIX_DECODER_PATH (0 the portable word loop, 1 AVX2, 2 AVX-512 F, 3 with
// VBMI2): it runs that path, or the widest below it that the processor has, on
// every buffer; QUORVIX_DECODER_SPARSE_PORTABLE adds the per-buffer switch to
// the portable loop. Without them the decoder runs its processor class's rule.

#if defined(QUORVIX_EVT3_AVX2)
#define QUORVIX_EVT3_AVX2_TARGET __attribute__((target("avx2,popcnt")))
#define QUORVIX_EVT3_INLINE inline __attribute__((always_inline))
// The compiler's own intrinsics start from undefined registers, which its
// uninitialised-value check reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Per byte k of a mask and value of that byte, the columns 8k + bit of its set
// bits in order, one a byte, zero past them.
struct BitColumns {
    alignas(64) uint64_t at[4][256];
};
constexpr BitColumns makeBitColumns() {
    BitColumns table{};
    for (unsigned k = 0; k < 4; ++k) {
        for (unsigned value = 0; value < 256; ++value) {
            unsigned n = 0;
            for (unsigned bit = 0; bit < 8; ++bit) {
                if ((value >> bit) & 1) table.at[k][value] |= static_cast<uint64_t>(8 * k + bit) << (8 * n++);
            }
        }
    }
    return table;
}
constexpr BitColumns kBitColumns = makeBitColumns();

// Byte-shuffle controls: 16 bytes at kShiftWindow + 16 - s move a vector up by
// s bytes (0 <= s <= 16), zero below; at kShiftWindow + 32 - s they bring its
// bytes 16 - s.. down to the bottom, zero from byte s.
alignas(64) constexpr uint8_t kShiftWindow[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

QUORVIX_EVT3_AVX2_TARGET QUORVIX_EVT3_INLINE __m128i shiftWindow(__m128i v, const uint8_t* control) {
    return _mm_shuffle_epi8(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(control)));
}

// Per pair of events q, the byte shuffle that puts column 2q into the second
// 64-bit lane and column 2q + 1 into the fourth, zero elsewhere.
struct PairSpread {
    alignas(32) uint8_t at[8][32];
};
constexpr PairSpread makePairSpread() {
    PairSpread table{};
    for (unsigned q = 0; q < 8; ++q) {
        for (unsigned i = 0; i < 32; ++i) table.at[q][i] = 0x80;
        table.at[q][8] = static_cast<uint8_t>(2 * q);
        table.at[q][24] = static_cast<uint8_t>(2 * q + 1);
    }
    return table;
}
constexpr PairSpread kPairSpread = makePairSpread();

// Sixteen events from sixteen byte columns, two a store: the pair {clock, base}
// plus two columns spread from both halves of one broadcast by one shuffle.
QUORVIX_EVT3_AVX2_TARGET QUORVIX_EVT3_INLINE void storeSixteen(unsigned char* out, __m256i pair, __m128i columns) {
    const __m256i both = _mm256_broadcastsi128_si256(columns);
#pragma GCC unroll 8
    for (int q = 0; q < 8; ++q) {
        const __m256i spread = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPairSpread.at[q]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * q),
                            _mm256_add_epi64(pair, _mm256_shuffle_epi8(both, spread)));
    }
}

struct Avx2Loop {
    static constexpr bool kWide = true;

    // Two events a store, {clock, base + i} from one pattern and a constant.
    QUORVIX_EVT3_AVX2_TARGET static void fullVector(Event2D* slot, uint64_t timestamp, uint64_t xyp) {
        const auto t = static_cast<long long>(timestamp);
        const auto x = static_cast<long long>(xyp);
        const __m256i pattern = _mm256_set_epi64x(x + 1, t, x, t);
        auto* out = reinterpret_cast<unsigned char*>(slot);
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i),
                                _mm256_add_epi64(pattern, _mm256_set_epi64x(2 * i, 0, 2 * i, 0)));
        }
    }

    // The columns of the set bits packed in order, a byte each, from a table
    // per mask byte and byte shifts by the counts before it; then 16 events
    // (32 past 16 set bits), no bit scan.
    QUORVIX_EVT3_AVX2_TARGET static unsigned vector(Event2D* slot, uint32_t mask, uint64_t timestamp, uint64_t xyp) {
        const auto t = static_cast<long long>(timestamp);
        const auto x = static_cast<long long>(xyp);
        const unsigned in_byte0 = static_cast<unsigned>(__builtin_popcount(mask & 0xFFu));
        const unsigned in_byte2 = static_cast<unsigned>(__builtin_popcount(mask & 0xFF0000u));
        const unsigned in_low = static_cast<unsigned>(__builtin_popcount(mask & 0xFFFFu));
        auto columns = [&](unsigned k) {
            return _mm_cvtsi64_si128(static_cast<long long>(kBitColumns.at[k][(mask >> (8 * k)) & 0xFF]));
        };
        const __m128i low = _mm_or_si128(columns(0), shiftWindow(columns(1), kShiftWindow + 16 - in_byte0));
        const __m128i high = _mm_or_si128(columns(2), shiftWindow(columns(3), kShiftWindow + 16 - in_byte2));
        const __m256i pair = _mm256_set_epi64x(x, t, x, t);
        auto* out = reinterpret_cast<unsigned char*>(slot);
        storeSixteen(out, pair, _mm_or_si128(low, shiftWindow(high, kShiftWindow + 16 - in_low)));
        const unsigned count = static_cast<unsigned>(__builtin_popcount(mask));
        if (count > 16) storeSixteen(out + 256, pair, shiftWindow(high, kShiftWindow + 32 - in_low));
        return count;
    }
};

#if defined(QUORVIX_EVT3_AVX512)
#define QUORVIX_EVT3_AVX512_TARGET __attribute__((target("avx512f,popcnt")))
#define QUORVIX_EVT3_VBMI2_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt")))

// Eight events from eight 64-bit x | y << 16 | polarity << 32 values: {clock, xyp}, in two stores.
QUORVIX_EVT3_AVX512_TARGET QUORVIX_EVT3_INLINE void storeEightWide(unsigned char* at, __m512i clock, __m512i xyp) {
    const __m512i low_pairs = _mm512_set_epi64(11, 0, 10, 0, 9, 0, 8, 0);
    const __m512i high_pairs = _mm512_set_epi64(15, 0, 14, 0, 13, 0, 12, 0);
    _mm512_storeu_si512(at, _mm512_permutex2var_epi64(clock, low_pairs, xyp));
    _mm512_storeu_si512(at + 64, _mm512_permutex2var_epi64(clock, high_pairs, xyp));
}

// A full vector group: four events a store, {clock, base + i} from one pattern
// and eight constant offsets.
QUORVIX_EVT3_AVX512_TARGET QUORVIX_EVT3_INLINE void writeFullVectorWide(Event2D* slot, uint64_t timestamp,
                                                                        uint64_t xyp) {
    const __m512i pattern = _mm512_mask_blend_epi64(0xAA, _mm512_set1_epi64(static_cast<long long>(timestamp)),
                                                    _mm512_set1_epi64(static_cast<long long>(xyp)));
    auto* out = reinterpret_cast<unsigned char*>(slot);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const __m512i offsets = _mm512_set_epi64(4 * i + 3, 0, 4 * i + 2, 0, 4 * i + 1, 0, 4 * i, 0);
        _mm512_storeu_si512(out + 64 * i, _mm512_add_epi64(pattern, offsets));
    }
}

// AVX-512 F alone: each half of the mask compressed as 32-bit columns, the
// two joined by one two-source permute; then 16 events (32 past 16 set bits).
struct Avx512Loop {
    static constexpr bool kWide = true;

    QUORVIX_EVT3_AVX512_TARGET static void fullVector(Event2D* slot, uint64_t timestamp, uint64_t xyp) {
        writeFullVectorWide(slot, timestamp, xyp);
    }

    QUORVIX_EVT3_AVX512_TARGET static unsigned vector(Event2D* slot, uint32_t mask, uint64_t timestamp, uint64_t xyp) {
        const __m512i lanes = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
        const __m512i low = _mm512_maskz_compress_epi32(static_cast<__mmask16>(mask), lanes);
        const __m512i high = _mm512_maskz_compress_epi32(static_cast<__mmask16>(mask >> 16),
                                                         _mm512_add_epi32(lanes, _mm512_set1_epi32(16)));
        const unsigned in_low = static_cast<unsigned>(__builtin_popcount(mask & 0xFFFFu));
        // Event i is low[i] below in_low, else high[i - in_low]: lane 16 + i - in_low of {low, high}.
        const __m512i from_high = _mm512_add_epi32(lanes, _mm512_set1_epi32(static_cast<int>(16 - in_low)));
        const __m512i first = _mm512_permutex2var_epi32(
            low, _mm512_mask_mov_epi32(from_high, static_cast<__mmask16>((1u << in_low) - 1), lanes), high);
        const __m512i clock = _mm512_set1_epi64(static_cast<long long>(timestamp));
        const __m512i base = _mm512_set1_epi64(static_cast<long long>(xyp));
        auto* out = reinterpret_cast<unsigned char*>(slot);
        storeEightWide(out, clock, _mm512_add_epi64(_mm512_cvtepu32_epi64(_mm512_castsi512_si256(first)), base));
        storeEightWide(out + 128, clock,
                       _mm512_add_epi64(_mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(first, 1)), base));
        const unsigned count = static_cast<unsigned>(__builtin_popcount(mask));
        if (count > 16) {
            // Events 16.. are all from high, from lane 16 - in_low on.
            const __m512i second = _mm512_permutexvar_epi32(from_high, high);
            storeEightWide(out + 256, clock,
                           _mm512_add_epi64(_mm512_cvtepu32_epi64(_mm512_castsi512_si256(second)), base));
            storeEightWide(out + 384, clock,
                           _mm512_add_epi64(_mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(second, 1)), base));
        }
        return count;
    }
};

// With VBMI2: one compress puts the columns of all the set bits in order, so a
// group costs about twenty instructions. Writes 16 events (32 past 16 set bits).
struct Vbmi2Loop {
    static constexpr bool kWide = true;

    QUORVIX_EVT3_VBMI2_TARGET static void fullVector(Event2D* slot, uint64_t timestamp, uint64_t xyp) {
        writeFullVectorWide(slot, timestamp, xyp);
    }

    QUORVIX_EVT3_VBMI2_TARGET static unsigned vector(Event2D* slot, uint32_t mask, uint64_t timestamp, uint64_t xyp) {
        const __m512i offsets = _mm512_set_epi16(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                                 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
        const __m512i columns = _mm512_maskz_compress_epi16(mask, offsets);
        const __m512i clock = _mm512_set1_epi64(static_cast<long long>(timestamp));
        const __m512i base = _mm512_set1_epi64(static_cast<long long>(xyp));
        auto* out = reinterpret_cast<unsigned char*>(slot);
        storeEightWide(out, clock,
                       _mm512_add_epi64(_mm512_cvtepu16_epi64(_mm512_extracti32x4_epi32(columns, 0)), base));
        storeEightWide(out + 128, clock,
                       _mm512_add_epi64(_mm512_cvtepu16_epi64(_mm512_extracti32x4_epi32(columns, 1)), base));
        const unsigned count = static_cast<unsigned>(__builtin_popcount(mask));
        if (count > 16) {
            storeEightWide(out + 256, clock,
                           _mm512_add_epi64(_mm512_cvtepu16_epi64(_mm512_extracti32x4_epi32(columns, 2)), base));
            storeEightWide(out + 384, clock,
                           _mm512_add_epi64(_mm512_cvtepu16_epi64(_mm512_extracti32x4_epi32(columns, 3)), base));
        }
        return count;
    }
};
#endif

#pragma GCC diagnostic pop
#endif

}  // namespace

}  // namespace quorvix
