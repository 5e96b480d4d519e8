// The configuration fuzz target's properties on a fixed, seeded set of
// inputs: files of the shapes export writes and import meets, and their
// mutations.
#include "driver/camera/camera_config_fuzz_checks.h"
#include "driver/camera/camera_config_fuzz_seeds.h"

#include <quorvix/base/logging/logger.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quorvix::test {
namespace {

// Makes one to six random edits to a copy of the seed, each at a newly drawn position: insert a
// JSON fragment, erase one to six characters, overwrite a byte, or cut the text there. The loop
// stops once the text is empty, where no position could be drawn.
std::string mutate(std::mt19937_64& rng, std::string text) {
    static const char* const kPieces[] = {"{", "}", "[", "]", ",", ":", "\"", "1e400", "-0.0", "4294967301",
                                          "true", "null", "\"x\"", "\"Window\"", "\\u00e9", " "};
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < edits && !text.empty(); ++i) {
        const size_t at = rng() % text.size();
        switch (rng() % 4) {
            case 0: text.insert(at, kPieces[rng() % (sizeof kPieces / sizeof *kPieces)]); break;
            case 1: text.erase(at, 1 + rng() % 6); break;
            case 2: text[at] = static_cast<char>(rng()); break;
            default: text.resize(at); break;
        }
    }
    return text;
}

bool holds(const std::string& text, std::string& fault) {
    fault = checkCameraConfigInput(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return fault.empty();
}

TEST(CameraConfigFuzzTwinTest, SeededInputsKeepEveryProperty) {
    Logger::Instance().setLogLevel(LOG_FATAL);
    // A fixed seed gives the same mutations on every run, so a failing input comes back each time,
    // and the message prints it.
    std::mt19937_64 rng(20261215);
    std::string fault;
    for (const std::vector<uint8_t>& bytes : cameraConfigSeeds()) {
        const std::string seed(bytes.begin(), bytes.end());
        ASSERT_TRUE(holds(seed, fault)) << fault << "\ninput: " << seed;
        // Each of the 300 mutations starts from the unmutated seed, not from the previous
        // mutation.
        for (int round = 0; round < 300; ++round) {
            const std::string input = mutate(rng, seed);
            ASSERT_TRUE(holds(input, fault)) << fault << "\ninput: " << input;
        }
    }
    // Reached only if every input held, because a failed ASSERT ends the test before this line.
    Logger::Instance().setLogLevel(LOG_INFO);
}

}  // namespace
}  // namespace quorvix::test
