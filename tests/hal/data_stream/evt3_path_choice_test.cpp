// Which loop of the EVT 3.0 decoder takes a buffer: the rule per processor
// class on a dense, an idle and a random buffer, and the decoder's count of the
// buffers each loop took.
#include "hal/data_stream/evt3_path_choice.h"
#include "support/evt3_stream_builder.h"

#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/data_stream/evt3_decoder.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace quorvix::test {
namespace {

using Features = Evt3PathChoice::Features;

// The processor classes, by the features that tell them apart.
const Features kNoAvx2{};
const Features kAvx2Only{true, true, false, false, false};
const Features kAvx512F{true, true, true, true, false};  // without VBMI2
const Features kVbmi2{true, true, true, true, true};

enum Buffer { kDense, kIdle, kRandom };

const std::vector<uint8_t>& bufferOf(Buffer buffer) {
    static const std::vector<uint8_t> buffers[] = {
        makeEvt3Mix(Evt3Mix::kDenseVectors, 32768, 1, false).bytes(),
        makeEvt3Mix(Evt3Mix::kIdle, 32768, 2, false).bytes(),
        makeEvt3Mix(Evt3Mix::kRandom, 32768, 3, false).bytes(),
    };
    return buffers[buffer];
}

const char* nameOf(Evt3Path path) {
    switch (path) {
        case Evt3Path::kPortable: return "portable";
        case Evt3Path::kAvx2: return "avx2";
        case Evt3Path::kAvx512: return "avx512";
        default: return "avx512vbmi2";
    }
}

TEST(Evt3PathChoiceTest, EachClassSendsEachBufferToItsLoop) {
    constexpr Evt3Path kPortable = Evt3Path::kPortable;
    constexpr Evt3Path kAvx2 = Evt3Path::kAvx2;
    constexpr Evt3Path kFull = Evt3Path::kAvx512Vbmi2;  // a build with every path
    const struct Case {
        const char* name;
        Features features;
        Evt3Path widest_built;
        Evt3Path dense, idle, random;
    } cases[] = {
        {"no AVX2", kNoAvx2, kFull, kPortable, kPortable, kPortable},
        // Its run of time lows pays on idle words; random words tie.
        {"AVX2 without AVX-512 F", kAvx2Only, kFull, kAvx2, kAvx2, kPortable},
        // The portable loop led on idle and random words there; the 512-bit path trailed AVX2.
        {"AVX-512 F without VBMI2", kAvx512F, kFull, kAvx2, kPortable, kPortable},
        {"AVX-512 with VBMI2", kVbmi2, kFull, kFull, kFull, kFull},
        // A build without the AVX-512 paths: the VBMI2 class as the AVX2 one, the other keeps its rule.
        {"AVX-512 with VBMI2, built without AVX-512", kVbmi2, kAvx2, kAvx2, kAvx2, kPortable},
        {"AVX-512 F, built without AVX-512", kAvx512F, kAvx2, kAvx2, kPortable, kPortable},
        {"AVX2, built without the wide paths", kAvx2Only, kPortable, kPortable, kPortable, kPortable},
        {"AVX2 without POPCNT", {true, false, false, false, false}, kFull, kPortable, kPortable, kPortable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Evt3PathChoice choice = Evt3PathChoice::forProcessor(c.features, c.widest_built);
        EXPECT_NE(std::string(choice.why()), "");
        const Evt3Path want[] = {c.dense, c.idle, c.random};
        for (const Buffer buffer : {kDense, kIdle, kRandom}) {
            const std::vector<uint8_t>& bytes = bufferOf(buffer);
            EXPECT_STREQ(nameOf(choice.loopFor(bytes.data(), bytes.size() / 2)), nameOf(want[buffer]))
                << "buffer " << (buffer == kDense ? "dense" : buffer == kIdle ? "idle" : "random");
        }
    }
}

// The sample: the whole of a short buffer, 8 words at a time; of a long one 8
// windows of 32 words, the last ending within 7 words of the buffer's end.
TEST(Evt3PathChoiceTest, SampleCountsEventWordsAndTimeLows) {
    auto words = [](std::vector<uint16_t> w) { return evt3Bytes(w); };
    const uint16_t single = evt3Word(kEvt3Single, 5);
    const uint16_t vector12 = evt3Word(kEvt3Vector12, 5);
    const uint16_t vector8 = evt3Word(kEvt3Vector8, 5);
    const uint16_t time_low = evt3Word(kEvt3TimeLow, 5);
    const uint16_t row = evt3Word(kEvt3RowAddress, 5);
    const struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t sampled, events, time_lows;
    } cases[] = {
        {"seven words: none looked at", words(std::vector<uint16_t>(7, single)), 0, 0, 0},
        {"nine words: the first eight",
         words({single, vector12, vector8, time_low, row, row, time_low, single, single}), 8, 4, 2},
        {"eight words: all of them", words(std::vector<uint16_t>(8, single)), 8, 8, 0},
        {"504 words whole", words(std::vector<uint16_t>(504, vector8)), 504, 504, 0},
        {"511 words whole, but the last seven", words(std::vector<uint16_t>(511, time_low)), 504, 0, 504},
        {"512 words: the windows", words(std::vector<uint16_t>(512, time_low)), 256, 0, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Evt3PathChoice::Sample s = Evt3PathChoice::sample(c.bytes.data(), c.bytes.size() / 2);
        EXPECT_EQ(s.sampled, c.sampled);
        EXPECT_EQ(s.events, c.events);
        EXPECT_EQ(s.time_lows, c.time_lows);
    }
    // A long buffer of rows with single events only in its last 40 words: the last window sees them.
    std::vector<uint16_t> long_buffer(100000, row);
    for (size_t i = long_buffer.size() - 40; i < long_buffer.size(); ++i) long_buffer[i] = single;
    const std::vector<uint8_t> bytes = words(long_buffer);
    const Evt3PathChoice::Sample s = Evt3PathChoice::sample(bytes.data(), long_buffer.size());
    EXPECT_EQ(s.sampled, 256u);
    EXPECT_EQ(s.events, 32u);
    // Each word type once more, in a short buffer: only singles and both vector words are events.
    for (unsigned type = 0; type < 16; ++type) {
        SCOPED_TRACE("type " + std::to_string(type));
        const std::vector<uint8_t> same = words(std::vector<uint16_t>(16, evt3Word(type, 0xFFF)));
        const Evt3PathChoice::Sample t = Evt3PathChoice::sample(same.data(), 16);
        const bool event = type == kEvt3Single || type == kEvt3Vector12 || type == kEvt3Vector8;
        EXPECT_EQ(t.events, event ? 16u : 0u);
        EXPECT_EQ(t.time_lows, type == kEvt3TimeLow ? 16u : 0u);
    }
}

// The portable loop takes a buffer below half event words; the AVX2 class's
// rule keeps a buffer of at least half time lows on its path.
TEST(Evt3PathChoiceTest, TheRulesHalvesAreExact) {
    const Evt3PathChoice few_events(Evt3Path::kAvx2, Evt3PathChoice::PortableBuffers::kFewEvents, "");
    const Evt3PathChoice unless_time_lows(Evt3Path::kAvx2, Evt3PathChoice::PortableBuffers::kFewEventsUnlessTimeLows,
                                          "");
    const struct Case {
        size_t events, time_lows;
        Evt3Path few_events, unless_time_lows;
    } cases[] = {
        {128, 0, Evt3Path::kAvx2, Evt3Path::kAvx2},
        {127, 0, Evt3Path::kPortable, Evt3Path::kPortable},
        {127, 128, Evt3Path::kPortable, Evt3Path::kAvx2},
        {127, 127, Evt3Path::kPortable, Evt3Path::kPortable},
        {0, 256, Evt3Path::kPortable, Evt3Path::kAvx2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.events) + " events, " + std::to_string(c.time_lows) + " time lows of 256");
        const Evt3PathChoice::Sample s{256, c.events, c.time_lows};
        EXPECT_STREQ(nameOf(few_events.loopFor(s)), nameOf(c.few_events));
        EXPECT_STREQ(nameOf(unless_time_lows.loopFor(s)), nameOf(c.unless_time_lows));
    }
}

// The widest path of this build, from its options (the library builds its
// wide paths for x86-64 with GCC or Clang only).
Evt3Path widestBuilt() {
#if defined(__x86_64__) && defined(__GNUC__)
    if (QUORVIX_TEST_BUILT_AVX2 && QUORVIX_TEST_BUILT_AVX512) return Evt3Path::kAvx512Vbmi2;
    if (QUORVIX_TEST_BUILT_AVX2) return Evt3Path::kAvx2;
#endif
    return Evt3Path::kPortable;
}

// The path that the library's decoder has to run here, from the build's
// options and the processor's own flags: the widest of the VBMI2 class where
// both have it, else AVX2 where both have it (with POPCNT), else the portable loop.
const char* pathOfThisProcessor() {
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    const Evt3Path built = widestBuilt();
    if (built == Evt3Path::kPortable || !__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("popcnt")) {
        return "portable";
    }
    if (built == Evt3Path::kAvx512Vbmi2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi2")) {
        return "avx512vbmi2";
    }
    return "avx2";
#else
    return "portable";
#endif
}

// The library's decoder counts each buffer on the loop its class's rule gives
// it, on this processor, whatever class it is.
TEST(Evt3PathChoiceTest, DecoderCountsTheLoopEachBufferTook) {
    Logger::Instance().setLogLevel(LOG_ERROR);  // random words warn on their time words
    EVT3Decoder decoder(1280, 720);
    const std::string path = decoder.vectorPath();
    ASSERT_STREQ(path.c_str(), pathOfThisProcessor());
    const Evt3PathChoice rule = Evt3PathChoice::forProcessor(Features::ofThisProcessor(), widestBuilt());
    ASSERT_STREQ(nameOf(rule.path()), path.c_str());
    ASSERT_STREQ(rule.why(), decoder.vectorPathReason());
    EVT3Decoder::LoopBuffers want;
    const Buffer order[] = {kDense, kIdle, kRandom, kRandom, kDense, kIdle};
    for (const Buffer buffer : order) {
        std::vector<uint8_t> bytes = bufferOf(buffer);
        ++(rule.loopFor(bytes.data(), bytes.size() / 2) == Evt3Path::kPortable ? want.portable_loop
                                                                               : want.vector_path);
        decoder.decode(bytes);
        const EVT3Decoder::LoopBuffers got = decoder.loopBuffers();
        ASSERT_EQ(got.vector_path, want.vector_path) << "after buffer " << buffer;
        ASSERT_EQ(got.portable_loop, want.portable_loop) << "after buffer " << buffer;
    }
    // No whole word, or only the rest of a carried group: no buffer.
    std::vector<uint8_t> odd{0x12};
    decoder.decode(odd);
    std::vector<uint8_t> group_start = evt3Bytes({evt3Word(kEvt3Vector12, 0xFFF)});
    std::vector<uint8_t> group_rest = evt3Bytes({evt3Word(kEvt3Vector12, 0xFFF), evt3Word(kEvt3Vector8, 0xFF)});
    decoder.decode(group_start);
    decoder.decode(group_rest);
    const EVT3Decoder::LoopBuffers got = decoder.loopBuffers();
    EXPECT_EQ(got.vector_path + got.portable_loop, want.vector_path + want.portable_loop + 1);
    Logger::Instance().setLogLevel(LOG_INFO);
}

}  // namespace
}  // namespace quorvix::test
