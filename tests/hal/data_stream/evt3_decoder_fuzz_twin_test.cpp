// The fuzz target's properties on a fixed, seeded set of inputs: well-formed
// mixes, the same with bit flips, inserted and deleted words, and noise; on
// every path of the decoder, each against the portable loop. A twin forced onto
// a path that this processor lacks reports a skip: it would run a narrower one.
#include "hal/data_stream/decoder_probe.h"
#include "hal/data_stream/evt3_fuzz_checks.h"
#include "hal/data_stream/evt3_fuzz_seeds.h"
#include "support/evt3_stream_builder.h"

#include <quorvix/base/logging/logger.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>

namespace quorvix::test {
namespace {

std::vector<uint8_t> mutate(std::mt19937_64& rng, std::vector<uint8_t> bytes) {
    const int edits = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < edits && !bytes.empty(); ++i) {
        const size_t at = rng() % bytes.size();
        switch (rng() % 4) {
            case 0: bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
            case 1: bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(at & ~size_t{1}), 2, static_cast<uint8_t>(rng())); break;
            case 2: bytes.erase(bytes.begin() + static_cast<ptrdiff_t>(at & ~size_t{1}), bytes.begin() + static_cast<ptrdiff_t>(std::min(bytes.size(), (at & ~size_t{1}) + 2))); break;
            default: bytes.resize(at); break;  // odd lengths too
        }
    }
    return bytes;
}

bool runsItsPath(const Evt3Build& build) {
    return build.forced_path == nullptr || std::strcmp(build.path(), build.forced_path) == 0;
}

// One build of the decoder per instance, against the portable one.
class Evt3DecoderTwinTest : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override {
        if (!runsItsPath(build())) {
            GTEST_SKIP() << "the " << build().name << " twin runs the " << build().path()
                         << " path here: this processor or build has no " << build().forced_path;
        }
        Logger::Instance().setLogLevel(LOG_ERROR);  // broken clocks warn on nearly every word
    }
    void TearDown() override { Logger::Instance().setLogLevel(LOG_INFO); }
    const Evt3Build& build() const { return evt3Builds()[GetParam()]; }
    std::string check(const std::vector<uint8_t>& input, size_t size) {
        return checkEvt3Input(build(), input.data(), size);
    }
};

INSTANTIATE_TEST_SUITE_P(Builds, Evt3DecoderTwinTest, ::testing::Range<size_t>(0, evt3Builds().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name = evt3Builds()[info.param].name;
                             for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

TEST_P(Evt3DecoderTwinTest, SeededInputsKeepEveryProperty) {
    for (const std::vector<uint8_t>& seed : evt3Seeds()) ASSERT_TRUE(check(seed, seed.size()).empty());
    std::mt19937_64 rng(20240601);
    const Evt3Mix mixes[] = {Evt3Mix::kSingles,   Evt3Mix::kDenseVectors, Evt3Mix::kSparseVectors,
                             Evt3Mix::kRealistic, Evt3Mix::kIdle,         Evt3Mix::kRandom,
                             Evt3Mix::kVectorRows, Evt3Mix::kMixedRows};
    int checked = 0;
    for (int round = 0; round < 320; ++round) {
        const Evt3Mix mix = mixes[round % 8];
        std::vector<uint8_t> stream = makeEvt3Mix(mix, 200 + rng() % 1800, rng(), false).bytes();
        if (round % 3 != 0) stream = mutate(rng, stream);
        const std::vector<uint8_t> input = withEvt3InputHeader(rng, stream);
        const std::string fault = check(input, input.size());
        ASSERT_TRUE(fault.empty()) << evt3MixName(mix) << " round " << round << ": " << fault;
        ++checked;
    }
    // Short inputs and every small length, odd ones included.
    for (size_t n = 0; n < 90; ++n) {
        std::vector<uint8_t> input(n);
        for (uint8_t& b : input) b = static_cast<uint8_t>(rng());
        ASSERT_TRUE(check(input, input.size()).empty()) << "length " << n;
    }
    EXPECT_EQ(checked, 320);
}

// Rows of 1 to 4 full vector groups behind every fill of the block, ending at
// or past the sensor's right edge, on rows outside it, behind a time high, with
// a partial group among them (below and above 16 bits set), and the inputs cut
// short: where a wide path writes several groups at once, or more events than a
// group holds, it must flush, refuse and stop as the portable path does.
TEST_P(Evt3DecoderTwinTest, FullGroupRunsAtEveryEdge) {
    std::mt19937_64 rng(20261215);
    for (unsigned fill = 0; fill < 40; ++fill) {
        Evt3StreamBuilder b;
        uint64_t clock = 1000;
        b.time(clock);
        for (unsigned k = 0; k < fill; ++k) b.single(static_cast<uint16_t>(k), 5, 1);
        for (unsigned row = 0; row < 40; ++row) {
            if (row % 3 == 0) b.time(clock += rng() % 4);
            if (row % 11 == 10) b.raw(kEvt3TimeHigh, (clock >> 12) & 0xFFF);
            const unsigned groups = 1 + (row + fill) % 4;
            const uint16_t y = static_cast<uint16_t>(row % 7 == 6 ? 720 + row : rng() % 720);
            uint16_t x = static_cast<uint16_t>(32 * (rng() % (41 - groups)));
            if (row % 5 == 0) x = static_cast<uint16_t>(1280 - 32 * groups);        // ends at the edge
            if (row % 5 == 1) x = static_cast<uint16_t>(1280 - 32 * (groups - 1));  // its last group past it
            const uint8_t polarity = static_cast<uint8_t>(row & 1);
            for (unsigned g = 0; g < groups; ++g) {
                uint32_t mask = 0xFFFFFFFFu;
                if (row % 6 == 5 && g == groups / 2) mask = static_cast<uint32_t>(rng() & rng());
                if (row % 6 == 2 && g == groups / 2) mask = static_cast<uint32_t>(rng() | rng());
                b.vector(static_cast<uint16_t>(x + 32 * g), y, polarity, mask);
            }
        }
        const std::vector<uint8_t> input = withEvt3InputHeader(rng, b.bytes());
        for (size_t cut : {input.size(), input.size() - 2, input.size() - 4, input.size() - 6, input.size() / 2}) {
            const std::string fault = check(input, cut);
            ASSERT_TRUE(fault.empty()) << "fill " << fill << " cut " << cut << ": " << fault;
        }
    }
}

// A row at the sensor's height or past it, met inside a run of rows (behind a
// row of singles or of vector groups, where no hand-over check looks at it),
// gives no event on any path, and the rows after it decode.
TEST_P(Evt3DecoderTwinTest, RowsAtTheHeightInsideARunGiveNoEvents) {
    std::mt19937_64 rng(20261217);
    for (const uint16_t bad : {uint16_t{720}, uint16_t{721}, uint16_t{0x7FF}}) {
        for (const bool singles_before : {true, false}) {
            for (const bool singles_on_bad : {true, false}) {
                Evt3StreamBuilder b;
                b.time(1000).time(1001);  // two time lows: the run takes what follows
                auto row = [&](uint16_t y, bool singles) {
                    if (singles) {
                        for (uint16_t k = 0; k < 5; ++k) b.single(static_cast<uint16_t>(100 + 7 * k), y, k & 1);
                    } else {
                        b.vector(256, y, 1, 0xFFFFFFFFu).vector(288, y, 1, 0x00F0F00Fu);
                    }
                };
                row(5, singles_before);
                row(bad, singles_on_bad);
                row(6, !singles_on_bad);
                row(719, singles_before);
                b.time(1002);
                const std::vector<uint8_t> stream = b.bytes();
                SCOPED_TRACE(::testing::Message() << "row " << bad << " after " << (singles_before ? "singles" : "vectors")
                                                  << ", " << (singles_on_bad ? "singles" : "vectors") << " on it");
                // The reference against the rows as built, then the build against the reference.
                const Evt3Outcome out = decodeEvt3PiecesPortable(stream.data(), {stream.size()});
                ASSERT_TRUE(sameEvents(out.events, b.expectedEvents()));
                const std::vector<uint8_t> input = withEvt3InputHeader(rng, stream);
                const std::string fault = check(input, input.size());
                ASSERT_TRUE(fault.empty()) << fault;
            }
        }
    }
}

// Where the library sends buffers with few event words to the portable loop
// and the rest to a wide path, the state crosses from one loop to the other at
// each switch: rows and vector bases set on one side and used on the other, a
// vector group cut by the end of the buffer, a time high as the first word of
// the next. Sections of vector rows and of time words alternate, and the
// buffers end at each section's end and a few words around it.
TEST(Evt3DecoderFuzzTwinTest, BuffersSwitchingPathsDecodeAsOneStream) {
    if (std::strcmp(evt3DecoderPathAvx2Sparse(), "avx2") != 0) GTEST_SKIP() << "no AVX2 here: no switch to cross";
    Logger::Instance().setLogLevel(LOG_ERROR);
    std::mt19937_64 rng(20261216);
    Evt3StreamBuilder b;
    std::vector<size_t> section_ends;
    uint64_t clock = 5000;
    b.time(clock);
    for (unsigned section = 0; section < 24; ++section) {
        if (section % 2 == 0) {
            // Dense: vector rows, the first group continuing the sparse section's base.
            b.raw(kEvt3Vector12, 0xFFF).raw(kEvt3Vector12, 0xFFF).raw(kEvt3Vector8, 0xFF);
            while (b.words().size() < section_ends.size() * 400 + 400) {
                b.time(clock += 1 + rng() % 3);
                const uint16_t y = static_cast<uint16_t>(rng() % 720);
                const uint16_t x = static_cast<uint16_t>(32 * (rng() % 36));
                for (unsigned g = 0; g < 1 + rng() % 3; ++g) {
                    b.vector(static_cast<uint16_t>(x + 32 * g), y, static_cast<uint8_t>(g & 1),
                             g == 1 ? static_cast<uint32_t>(rng()) : 0xFFFFFFFFu);
                }
            }
            // The last group's second and third words go to the next buffer at some cuts.
            b.vector(64, 3, 1, 0xFFFFFFFFu);
        } else {
            // Sparse: a time high first, time lows, and a single event and a
            // vector group now and then on the dense section's row and base.
            b.raw(kEvt3TimeHigh, ((clock += 4096) >> 12) & 0xFFF);
            for (unsigned k = 0; b.words().size() < section_ends.size() * 400 + 400; ++k) {
                b.raw(kEvt3TimeLow, (clock += 1) & 0xFFF);
                if (k % 37 == 5) b.raw(kEvt3Single, static_cast<unsigned>(rng() % 1280));
                if (k % 53 == 7) b.raw(kEvt3Vector12, 0xFFF).raw(kEvt3Vector12, 0x0F0).raw(kEvt3Vector8, 0x1);
            }
        }
        section_ends.push_back(b.bytes().size());
    }
    const std::vector<uint8_t> stream = b.bytes();
    const Evt3Outcome whole = decodeEvt3PiecesPortable(stream.data(), {stream.size()});
    ASSERT_TRUE(whole.fault.empty()) << whole.fault;
    ASSERT_GT(whole.events.size(), 10000u);
    for (const int shift : {-6, -4, -2, 0, 2, 4}) {
        std::vector<size_t> ends;
        for (size_t end : section_ends) ends.push_back(std::min(stream.size(), end + static_cast<size_t>(shift)));
        ends.back() = stream.size();
        const Evt3Outcome pieces = decodeEvt3PiecesAvx2Sparse(stream.data(), ends);
        ASSERT_TRUE(pieces.fault.empty()) << "shift " << shift << ": " << pieces.fault;
        ASSERT_EQ(pieces.events.size(), whole.events.size()) << "shift " << shift;
        for (size_t i = 0; i < whole.events.size(); ++i) {
            const Event2D& got = pieces.events[i];
            const Event2D& want = whole.events[i];
            ASSERT_TRUE(got.timestamp == want.timestamp && got.x == want.x && got.y == want.y &&
                        got.polarity == want.polarity)
                << "shift " << shift << ", event " << i;
        }
        EXPECT_EQ(pieces.clock, whole.clock) << "shift " << shift;
        EXPECT_EQ(pieces.status, whole.status) << "shift " << shift;
        // And every property of the fuzz target on the same stream.
        const std::vector<uint8_t> input = withEvt3InputHeader(rng, stream);
        ASSERT_TRUE(checkEvt3Input(input.data(), input.size()).empty());
    }
    Logger::Instance().setLogLevel(LOG_INFO);
}

}  // namespace
}  // namespace quorvix::test
