/*
 * Builds the fuzz seeds: a written header followed by data bytes, hand-made headers with format
 * options, dates, timestamps and carriage returns, a short byte string, and an empty input, each
 * copied byte for byte into a vector.
 */
#include "base/utility/ev_file_header_fuzz_seeds.h"

#include <quorvix/base/utility/ev_file_header.h>

#include <string>

namespace quorvix::test {

std::vector<std::vector<uint8_t>> evFileHeaderSeeds() {
    EvFileInfo info;
    info.serial_number = "00ca0fe5";
    info.start_timestamp = 123456789;
    const std::string texts[] = {
        generateEvFileHeader(info) + std::string("\x01\x02\x25\x0a", 4),
        "% format EVT3;width=640;height=480\n% evt 3.0\n% geometry 12x34\n% end\n",
        "% date 2024-03-01 12:00:00.123456\n% start_timestamp 7\n% dvs_start_timestamp 5\n",
        "% serial_number \n% end\r\n% evt 3.0\r\n",
        std::string("\x25\x00\x0a\x25", 4),
        "",
    };
    std::vector<std::vector<uint8_t>> seeds;
    // The explicit length of 4 on two texts keeps every byte, including any zero byte a C string
    // would cut off.
    for (const std::string& text : texts) seeds.emplace_back(text.begin(), text.end());
    return seeds;
}

}  // namespace quorvix::test
