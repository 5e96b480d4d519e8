// The header fuzz target's properties on a fixed, seeded set of inputs:
// written headers, headers of the shapes recordings have, and their mutations.
#include "base/utility/ev_file_header_fuzz_checks.h"
#include "base/utility/ev_file_header_fuzz_seeds.h"

#include <quorvix/base/logging/logger.h>
#include <quorvix/base/utility/ev_file_header.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quorvix::test {
namespace {

std::string mutate(std::mt19937_64& rng, std::string text) {
    static const char kBytes[] = {'%', ' ', '\n', '\r', '\0', '=', ';', 'x', '-', '9', '\x80'};
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < edits && !text.empty(); ++i) {
        const size_t at = rng() % text.size();
        switch (rng() % 4) {
            case 0: text[at] = kBytes[rng() % sizeof kBytes]; break;
            case 1: text.insert(at, 1, kBytes[rng() % sizeof kBytes]); break;
            case 2: text.erase(at, 1 + rng() % 4); break;
            default: text.resize(at); break;
        }
    }
    return text;
}

TEST(EvFileHeaderFuzzTwinTest, SeededInputsKeepEveryProperty) {
    Logger::Instance().setLogLevel(LOG_FATAL);
    std::mt19937_64 rng(20261215);
    for (const std::vector<uint8_t>& bytes : evFileHeaderSeeds()) {
        const std::string seed(bytes.begin(), bytes.end());
        ASSERT_EQ(checkEvFileHeaderInput(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), "") << seed;
        for (int round = 0; round < 400; ++round) {
            const std::string input = mutate(rng, seed);
            ASSERT_EQ(checkEvFileHeaderInput(reinterpret_cast<const uint8_t*>(input.data()), input.size()), "")
                << input;
        }
    }
    // A line over the limit, with and without its line feed.
    const std::string overlong = "%" + std::string(kMaxHeaderLineBytes + 1, 'a');
    EXPECT_EQ(checkEvFileHeaderInput(reinterpret_cast<const uint8_t*>(overlong.data()), overlong.size()), "");
    Logger::Instance().setLogLevel(LOG_INFO);
}

}  // namespace
}  // namespace quorvix::test
