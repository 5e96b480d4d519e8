// The fuzz target's properties on a fixed, seeded set of inputs: well-formed
// mixes, the same with bit flips, inserted and deleted words, and noise; on
// the library's decoder and on its portable vector path.
#include "hal/data_stream/evt3_fuzz_checks.h"
#include "support/evt3_stream_builder.h"

#include <quorvix/base/logging/logger.h>

#include <gtest/gtest.h>

#include <random>

namespace quorvix::test {
namespace {

std::vector<uint8_t> withHeader(std::mt19937_64& rng, std::vector<uint8_t> stream) {
    std::vector<uint8_t> input(kEvt3InputHeader);
    for (uint8_t& b : input) b = static_cast<uint8_t>(rng());
    input.insert(input.end(), stream.begin(), stream.end());
    return input;
}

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

TEST(Evt3DecoderFuzzTwinTest, SeededInputsKeepEveryProperty) {
    Logger::Instance().setLogLevel(LOG_ERROR);  // broken clocks warn on nearly every word
    std::mt19937_64 rng(20240601);
    const Evt3Mix mixes[] = {Evt3Mix::kSingles,   Evt3Mix::kDenseVectors, Evt3Mix::kSparseVectors,
                             Evt3Mix::kRealistic, Evt3Mix::kIdle,         Evt3Mix::kRandom,
                             Evt3Mix::kVectorRows, Evt3Mix::kMixedRows};
    int checked = 0;
    for (int round = 0; round < 320; ++round) {
        const Evt3Mix mix = mixes[round % 8];
        std::vector<uint8_t> stream = makeEvt3Mix(mix, 200 + rng() % 1800, rng(), false).bytes();
        if (round % 3 != 0) stream = mutate(rng, stream);
        const std::vector<uint8_t> input = withHeader(rng, stream);
        const std::string fault = checkEvt3Input(input.data(), input.size());
        ASSERT_TRUE(fault.empty()) << evt3MixName(mix) << " round " << round << ": " << fault;
        ++checked;
    }
    // Short inputs and every small length, odd ones included.
    for (size_t n = 0; n < 90; ++n) {
        std::vector<uint8_t> input(n);
        for (uint8_t& b : input) b = static_cast<uint8_t>(rng());
        ASSERT_TRUE(checkEvt3Input(input.data(), input.size()).empty()) << "length " << n;
    }
    Logger::Instance().setLogLevel(LOG_INFO);
    EXPECT_EQ(checked, 320);
}

}  // namespace
}  // namespace quorvix::test
