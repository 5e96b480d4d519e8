/*
 * Turns a fixed list of configuration texts into byte vectors, one seed per text, in list order.
 * The texts run from a file in the shape export writes, through valid edits and values past the
 * float, double or 32-bit integer range, to wrong JSON kinds, an unknown tool name, a 500-element
 * array, a byte order mark before two documents, a comment, an empty text and a bare null.
 */
#include "driver/camera/camera_config_fuzz_seeds.h"

#include <string>

namespace quorvix::test {

std::vector<std::vector<uint8_t>> cameraConfigSeeds() {
    // Keys are sorted by name, and the gain is the double nearest float 0.1, so narrowing it to
    // float loses nothing.
    const std::string exported = R"({
    "Band": {"duty_cycle": 50.0, "enable": false, "filter_mode": "Band cut", "high_frequency": 520,
             "low_frequency": 50},
    "Faulty": {"throwing": true, "unreadable": 0},
    "Label": {},
    "Window": {"enable": false, "gain": 0.10000000149011612, "mode": "ROI", "width": 640, "x": 0}
})";
    // Gives {"Window": [1,1,...,1,2], ...} with 500 ones: Window holds an array where an object is
    // expected, and Band follows it.
    std::string long_array = "{\"Window\": [";
    for (int i = 0; i < 500; ++i) long_array += "1,";
    long_array += "2], \"Band\": {\"low_frequency\": 500, \"high_frequency\": 510}}";
    const std::string texts[] = {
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
    std::vector<std::vector<uint8_t>> seeds;
    for (const std::string& text : texts) seeds.emplace_back(text.begin(), text.end());
    return seeds;
}

}  // namespace quorvix::test
