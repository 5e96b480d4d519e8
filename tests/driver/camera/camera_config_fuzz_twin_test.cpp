// The configuration fuzz target's properties on a fixed, seeded set of
// inputs: files of the shapes export writes and import meets, and their
// mutations.
#include "driver/camera/camera_config_fuzz_checks.h"

#include <quorvix/base/logging/logger.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quorvix::test {
namespace {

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
    const std::string exported = R"({
    "Band": {"duty_cycle": 50.0, "enable": false, "filter_mode": "Band cut", "high_frequency": 520,
             "low_frequency": 50},
    "Faulty": {"throwing": true, "unreadable": 0},
    "Label": {},
    "Window": {"enable": false, "gain": 0.10000000149011612, "mode": "ROI", "width": 640, "x": 0}
})";
    std::string long_array = "{\"Window\": [";
    for (int i = 0; i < 500; ++i) long_array += "1,";
    long_array += "2], \"Band\": {\"low_frequency\": 500, \"high_frequency\": 510}}";
    const std::vector<std::string> seeds = {
        exported,
        R"({"Window": {"width": 1280, "x": 0}, "Band": {"high_frequency": 60, "low_frequency": 55}})",
        R"({"Window": {"x": 600, "width": 680, "gain": 8.0, "mode": "RONI", "enable": true}})",
        R"({"Band": {"duty_cycle": 1e300, "filter_mode": "Band pass", "low_frequency": 2147483648}})",
        R"({"Window": {"gain": 1e400}})",  // a number beyond the double range
        R"({"Label": {"text": "rear"}, "Faulty": {"throwing": false, "unreadable": 3}})",
        R"([{"x": 1}, "Window", null, 5])",
        R"({"Window": [true, 3, "ROI", -0.0], "Band": 5, "Nope": {}})",
        long_array,
        "\xEF\xBB\xBF{\"Window\": {\"x\": 2}} {\"Window\": {\"x\": 4}}",
        "// a comment\n{}",
        "",
        "null",
    };
    Logger::Instance().setLogLevel(LOG_FATAL);
    std::mt19937_64 rng(20261215);
    std::string fault;
    for (const std::string& seed : seeds) {
        ASSERT_TRUE(holds(seed, fault)) << fault << "\ninput: " << seed;
        for (int round = 0; round < 300; ++round) {
            const std::string input = mutate(rng, seed);
            ASSERT_TRUE(holds(input, fault)) << fault << "\ninput: " << input;
        }
    }
    Logger::Instance().setLogLevel(LOG_INFO);
}

}  // namespace
}  // namespace quorvix::test
