/*
 * Builds the decoder fuzz seeds the same way on every run: one fixed-seed generator supplies each
 * stream's seed and then the header bytes drawn for it. The result is 16 inputs, eight mixes at
 * lengths 64 and 1500, in mix order, with the short one first.
 */
#include "hal/data_stream/evt3_fuzz_seeds.h"

#include "hal/data_stream/evt3_fuzz_checks.h"
#include "support/evt3_stream_builder.h"

#include <algorithm>

namespace quorvix::test {

std::vector<uint8_t> withEvt3InputHeader(std::mt19937_64& rng, const std::vector<uint8_t>& stream) {
    std::vector<uint8_t> input(kEvt3InputHeader + stream.size());
    // Each header byte is the low byte of one 64-bit draw.
    for (size_t i = 0; i < kEvt3InputHeader; ++i) input[i] = static_cast<uint8_t>(rng());
    std::copy(stream.begin(), stream.end(), input.begin() + kEvt3InputHeader);
    return input;
}

std::vector<std::vector<uint8_t>> evt3Seeds() {
    std::mt19937_64 rng(20261218);
    const Evt3Mix mixes[] = {Evt3Mix::kSingles,   Evt3Mix::kDenseVectors, Evt3Mix::kSparseVectors,
                             Evt3Mix::kRealistic, Evt3Mix::kIdle,         Evt3Mix::kRandom,
                             Evt3Mix::kVectorRows, Evt3Mix::kMixedRows};
    std::vector<std::vector<uint8_t>> seeds;
    for (const Evt3Mix mix : mixes) {
        for (const size_t words : {size_t{64}, size_t{1500}}) {
            // The stream's seed is drawn while the argument is evaluated, so before the 41 header
            // bytes. Reordering these draws changes every seed.
            seeds.push_back(withEvt3InputHeader(rng, makeEvt3Mix(mix, words, rng(), false).bytes()));
        }
    }
    return seeds;
}

}  // namespace quorvix::test
