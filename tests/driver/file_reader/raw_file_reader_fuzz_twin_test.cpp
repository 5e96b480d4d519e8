// The file reader fuzz target's properties on a fixed, seeded set of inputs:
// generated recordings of the awkward kinds, and their mutations.
#include "driver/file_reader/file_reader_fuzz_checks.h"
#include "driver/file_reader/file_reader_fuzz_seeds.h"

#include <quorvix/base/logging/logger.h>
#include <quorvix/base/utility/ev_file_header.h>

#include <gtest/gtest.h>

#include <random>

namespace quorvix::test {
namespace {

// Runs the file reader fuzz checks on a fixed set of seed recordings and on twelve mutations of
// each, drawn from one generator with a fixed seed, so every run tests the same inputs in the same
// order. mutate applies one to six edits, each one of four kinds: a one-bit flip, an insertion of
// two equal random bytes, a one-byte erase, or a cut of the tail. It stops early once nine or
// fewer bytes are left.
std::vector<uint8_t> mutate(std::mt19937_64& rng, std::vector<uint8_t> bytes) {
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < edits && bytes.size() > 9; ++i) {
        // at lies in [9, size - 1], so the first nine bytes always stay as the seed had them; e.g.
        // size 20 gives 9 + r % 11, which is 9..19.
        const size_t at = 9 + rng() % (bytes.size() - 9);
        switch (rng() % 4) {
            case 0: bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
            case 1: bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(at), 2, static_cast<uint8_t>(rng())); break;
            case 2: bytes.erase(bytes.begin() + static_cast<ptrdiff_t>(at)); break;
            default: bytes.resize(at); break;
        }
    }
    return bytes;
}

TEST(RawFileReaderFuzzTwinTest, SeededInputsKeepEveryProperty) {
    Logger::Instance().setLogLevel(LOG_FATAL);
    std::mt19937_64 rng(20261215);
    const std::vector<std::vector<uint8_t>> seeds = fileReaderSeeds();
    for (size_t s = 0; s < seeds.size(); ++s) {
        ASSERT_EQ(checkFileReaderInput(seeds[s].data(), seeds[s].size()), "") << "seed " << s;
        for (int round = 0; round < 12; ++round) {
            // Each mutation starts from the unmutated seed, not from the previous round's result.
            const std::vector<uint8_t> input = mutate(rng, seeds[s]);
            ASSERT_EQ(checkFileReaderInput(input.data(), input.size()), "") << "seed " << s << " round " << round;
        }
    }
    // Restores the log level lowered for the loop, so later tests log as usual.
    Logger::Instance().setLogLevel(LOG_INFO);
}

}  // namespace
}  // namespace quorvix::test
