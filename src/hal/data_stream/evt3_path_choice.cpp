#include "hal/data_stream/evt3_path_choice.h"

#include "hal/data_stream/evt3_words.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvix {

Evt3PathChoice::Features Evt3PathChoice::Features::ofThisProcessor() {
    Features features;
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    features.avx2 = __builtin_cpu_supports("avx2");
    features.popcnt = __builtin_cpu_supports("popcnt");
    features.avx512f = __builtin_cpu_supports("avx512f");
    features.avx512bw = __builtin_cpu_supports("avx512bw");
    features.avx512vbmi2 = __builtin_cpu_supports("avx512vbmi2");
#endif
    return features;
}

Evt3Path Evt3PathChoice::widestPath(const Features& features, Evt3Path widest_built) {
    if (widest_built == Evt3Path::kPortable || !features.avx2 || !features.popcnt) return Evt3Path::kPortable;
    if (widest_built != Evt3Path::kAvx512Vbmi2 || !features.avx512f) return Evt3Path::kAvx2;
    return features.avx512bw && features.avx512vbmi2 ? Evt3Path::kAvx512Vbmi2 : Evt3Path::kAvx512;
}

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
//   the portable loop: 36.8 against 39.2). Zen 1 agreed, at -O2 and at -O3:
//   the rule was within the noise of the best forced path on every mix.
// - Neither: the portable loop.
// A build without the AVX-512 paths runs its class's rule with AVX2, the
// VBMI2 class then as the AVX2 one. Nothing here is timed at start-up.
Evt3PathChoice Evt3PathChoice::forProcessor(const Features& features, Evt3Path widest_built) {
    const Evt3Path widest = widestPath(features, widest_built);
    if (widest == Evt3Path::kPortable) {
        return {Evt3Path::kPortable, PortableBuffers::kNone,
                features.avx2 ? "a build without the wide paths: the portable loop" : "no AVX2: the portable loop"};
    }
    if (widest == Evt3Path::kAvx512Vbmi2) {
        return {Evt3Path::kAvx512Vbmi2, PortableBuffers::kNone, "AVX-512 VBMI2: its path led on every mix there"};
    }
    const bool vbmi2_class = features.avx512f && features.avx512bw && features.avx512vbmi2;
    if (features.avx512f && !vbmi2_class) {
        return {Evt3Path::kAvx2, PortableBuffers::kFewEvents,
                "AVX-512 F without VBMI2: AVX2, and the portable loop for buffers with few event words; "
                "there AVX2 led on every mix with events, the 512-bit path trailed it on 9 of 10 mixes, "
                "and the portable loop led on idle and random words"};
    }
    return {Evt3Path::kAvx2, PortableBuffers::kFewEventsUnlessTimeLows,
            "AVX2 without AVX-512 F: AVX2, and the portable loop for buffers with few event words that are "
            "not mostly time lows; there AVX2 led on every mix with events and on idle words, and tied "
            "with the portable loop on random words"};
}

Evt3Path Evt3PathChoice::loopFor(const Sample& sample) const {
    const bool few_events = 2 * sample.events < sample.sampled;
    const bool time_lows = 2 * sample.time_lows >= sample.sampled;
    switch (portable_) {
        case PortableBuffers::kFewEvents: return few_events ? Evt3Path::kPortable : path_;
        case PortableBuffers::kFewEventsUnlessTimeLows: return few_events && !time_lows ? Evt3Path::kPortable : path_;
        default: return path_;
    }
}

// The cost stays below a word's worth per 1000 words of a camera's transfer.
// In the benchmark's mixes event words are more than 6 in 10 of every mix with
// events, 3 in 16 of random words and none of idle ones, and time lows every
// idle word and less than 1 in 6 of the others.
Evt3PathChoice::Sample Evt3PathChoice::sample(const uint8_t* words, size_t count) {
    constexpr size_t kWindows = 8;
    constexpr size_t kWindowWords = 32;
    Sample sample;
#if defined(__SSE2__)
    const __m128i type_bits = _mm_set1_epi16(static_cast<short>(Evt3Raw::kTypeMask));
    const __m128i single = _mm_set1_epi16(static_cast<short>(Evt3Raw::makeWord(Evt3Raw::kSingle, 0)));
    const __m128i time_low = _mm_set1_epi16(static_cast<short>(Evt3Raw::makeWord(Evt3Raw::kTimeLow, 0)));
    // Vector words are types 4 and 5: bit 12 aside, 0x4000.
    const __m128i vector_bits = _mm_set1_epi16(static_cast<short>(0xE000));
    const __m128i vector = _mm_set1_epi16(static_cast<short>(Evt3Raw::makeWord(Evt3Raw::kVector12, 0)));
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
#else
    auto take8 = [&](const uint8_t* at) {
        for (size_t i = 0; i < 8; ++i) {
            const unsigned type = at[2 * i + 1] >> 4;
            sample.events += type == Evt3Raw::kSingle || type == Evt3Raw::kVector12 || type == Evt3Raw::kVector8;
            sample.time_lows += type == Evt3Raw::kTimeLow;
        }
        sample.sampled += 8;
    };
#endif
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

}  // namespace quorvix
