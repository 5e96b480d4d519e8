/*
 * Tests generateEvFileHeader and readEvFileHeader. The tests cover the exact fifteen-line layout
 * the writer produces and how it reads back, and how serial numbers holding line-breaking bytes
 * are rewritten. A table of headers records the fields, stream position and log each one gives,
 * and further tests check the single error raised when the input ends inside a line. parse runs
 * one read under LogCapture and records result, fields, position and log. The table starts from a
 * non-default EvFileInfo so that fields a header leaves alone stay visible.
 */
#include <quorvix/base/utility/ev_file_header.h>

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvix::test {
namespace {

// Wall-clock nanoseconds since the epoch, used to bracket the date the writer stamps into the
// header.
uint64_t nowNanos() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// getline drops the last line feed without adding an empty entry, so a 15-line header ending in
// '\n' gives 15 entries.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(EvFileHeaderTest, WrittenHeaderHasTheFifteenLinesAndReadsBack) {
    EvFileInfo written;
    written.serial_number = "ABC";
    written.start_timestamp = 12345;
    written.width = 640;  // the header always states the sensor's own resolution
    const uint64_t before = nowNanos();
    const std::string header = generateEvFileHeader(written);
    const uint64_t after = nowNanos();

    const std::vector<std::string> got = lines(header);
    ASSERT_EQ(got.size(), 15u);
    const std::vector<std::string> fixed = {
        "% camera_integrator_name ev_camera", "", "% evt 3.0", "% format EVT3; height = 720; width = 1280",
        "% generation 4.2", "% geometry 1280x720", "% integrator_name ev_camera", "% plugin_integrator_name ev_camera",
        "% plugin_name hal_plugin_quorvix", "% sensor_generation 4.2", "% sensor_name IMX646",
        "% serial_number ABC", "% system_ID 53", "% start_timestamp 12345", "% end"};
    for (size_t i = 0; i < fixed.size(); ++i) {
        // Index 1 is the date line, which depends on the clock and is checked by its shape below.
        if (i == 1) continue;
        EXPECT_EQ(got[i], fixed[i]) << "line " << i + 1;
    }
    EXPECT_EQ(got[1].rfind("% date ", 0), 0u);
    // The 7 bytes of "% date " plus 26 for the date: 19 for date and time, 1 for the dot and 6
    // fractional digits.
    EXPECT_EQ(got[1].size(), 7u + 26u);
    EXPECT_EQ(header.back(), '\n');
    // No empty line anywhere; the "" in the table only holds the date's place.
    EXPECT_EQ(header.find("\n\n"), std::string::npos);

    // The trailing "DATA" must stay unread, as the position check at the end confirms.
    std::istringstream in(header + "DATA");
    EvFileInfo read;
    ASSERT_TRUE(readEvFileHeader(in, read));
    EXPECT_EQ(read.width, 1280);
    EXPECT_EQ(read.height, 720);
    EXPECT_EQ(read.serial_number, "ABC");
    EXPECT_EQ(read.start_timestamp, 12345u);
    // Fields the header does not carry keep their default 0.
    EXPECT_EQ(read.end_timestamp, 0u);
    EXPECT_EQ(read.max_events, 0u);
    // The date reads back to ten microseconds.
    EXPECT_GE(read.date, before / 10000 * 10000);
    EXPECT_LE(read.date, after);
    // The stored date is cut to 10000 ns, so a write at 1234567 ns reads back as 1230000; this is
    // why the lower bound above rounds the same way and the upper bound needs no rounding.
    EXPECT_EQ(read.date % 10000, 0u);
    EXPECT_EQ(static_cast<size_t>(in.tellg()), header.size());
}

TEST(EvFileHeaderTest, SerialNumbersThatWouldBreakTheHeaderAreWrittenSafely) {
    struct Case {
        std::string serial;
        std::string line;
    };
    // Line feed, carriage return and zero bytes each become '_' so the header keeps its 15 lines;
    // other bytes, even non-ASCII ones, pass through unchanged.
    const std::vector<Case> cases = {
        {"", "% serial_number "},
        {"A\nB", "% serial_number A_B"},
        {"A\r", "% serial_number A_"},
        {std::string("A\0B", 3), "% serial_number A_B"},
        {"\xff\xfe x y", "% serial_number \xff\xfe x y"},  // other bytes stay as they are
    };
    for (const Case& c : cases) {
        EvFileInfo info;
        info.serial_number = c.serial;
        info.start_timestamp = 7;
        const std::string header = generateEvFileHeader(info);
        EXPECT_EQ(lines(header).size(), 15u);
        // The surrounding line feeds make this match a whole line rather than part of one.
        EXPECT_NE(header.find("\n" + c.line + "\n"), std::string::npos) << c.line;

        std::istringstream in(header + "\x25\x01");
        EvFileInfo read;
        ASSERT_TRUE(readEvFileHeader(in, read));
        // substr(16) drops the 16-byte prefix "% serial_number ", leaving the rewritten serial the
        // reader must return.
        EXPECT_EQ(read.serial_number, c.line.substr(16));
        EXPECT_EQ(read.start_timestamp, 7u);
        EXPECT_EQ(static_cast<size_t>(in.tellg()), header.size());
    }
}

// What a header gives when it is read from the start of `text`.
struct Parsed {
    bool result = false;
    EvFileInfo info;
    // Stays -1 until a read; tellg also answers -1 when the stream has failed.
    long long position = -1;
    std::string log;
};

Parsed parse(const std::string& text, EvFileInfo start = {}) {
    Parsed p;
    p.info = start;
    std::istringstream in(text);
    // Collects the log for the duration of the read; stop() returns what was written.
    LogCapture capture;
    p.result = readEvFileHeader(in, p.info);
    p.log = capture.stop();
    p.position = static_cast<long long>(in.tellg());
    return p;
}

TEST(EvFileHeaderTest, HeadersParseAsTheirLinesSay) {
    struct Case {
        const char* name;
        std::string text;
        bool result;
        uint16_t width, height;
        uint64_t start;
        std::string serial;
        long long position;  // where the data begins; -2: at the end of the text
        std::string log;     // a part of the error line, or empty for none
    };
    // Shared closing line of 6 bytes counted in the expected positions; "% format EVT3\n" is 14
    // bytes, plus 6 gives 20.
    const std::string end = "% end\n";
    const std::vector<Case> cases = {
        {"no header", "\x01\x25% end\n", true, 9, 9, 99, "old", 0, ""},
        {"empty file", "", true, 9, 9, 99, "old", 0, ""},
        {"end is the last bytes", "% geometry 4x3\n% end\n", true, 4, 3, 99, "old", 21, ""},
        {"end without line feed", "% end", true, 9, 9, 99, "old", 5, ""},
        {"header runs to the end", "% geometry 4x3\n% x", true, 4, 3, 99, "old", 18, ""},
        {"no end: first data byte ends it", "% geometry 4x3\nAB", true, 4, 3, 99, "old", 15, ""},
        {"no end: data starting with 0x25 is one more line", "% geometry 4x3\n%\x01\x02\n\x03", true, 4, 3, 99,
         "old", 19, ""},
        {"missing keys keep their values", "% other line\n%\n" + end, true, 9, 9, 99, "old", 21, ""},
        {"format options", "% format EVT3;width=640;height=480\n" + end, true, 640, 480, 99, "old", 41, ""},
        {"format without options", "% format EVT3\n" + end, true, 9, 9, 99, "old", 20, ""},
        {"format keys with blanks are ignored", "% format EVT3; width = 5;height=6;;\n" + end, true, 9, 6, 99,
         "old", 42, ""},
        {"format option with a second equals", "% format EVT3;width=7=8\n" + end, true, 7, 9, 99, "old", 30, ""},
        {"format in lower case", "% format evt3;width=640\n" + end, false, 9, 9, 99, "old", -2,
         "Detected non-EVT3 input file (format: evt3)"},
        {"empty format", "% format \n" + end, false, 9, 9, 99, "old", -2, "Detected non-EVT3 input file (format: )"},
        {"format then geometry", "% format EVT3;width=1;height=2\n% geometry 3x4\n" + end, true, 3, 4, 99, "old", -2,
         ""},
        {"geometry then format", "% geometry 3x4\n% format EVT3;width=1;height=2\n" + end, true, 1, 2, 99, "old", -2,
         ""},
        {"geometry modulo 65536", "% geometry 70000x-5\n" + end, true, 4464, 65531, 99, "old", -2, ""},
        {"geometry with trailing text", "% geometry  12abcx 34 px\n" + end, true, 12, 34, 99, "old", -2, ""},
        {"version 2.0", "% format EVT3\n% evt 2.0\n" + end, false, 9, 9, 99, "old", -2,
         "Detected non-EVT3 input file (evt version: 2.0)"},
        {"start then dvs start", "% start_timestamp 7\n% dvs_start_timestamp 5\n" + end, true, 9, 9, 5, "old", -2,
         ""},
        {"start of minus one wraps", "% start_timestamp -1\n" + end, true, 9, 9, ~0ull, "old", -2, ""},
        {"empty serial", "% serial_number \n" + end, true, 9, 9, 99, "", -2, ""},
        {"serial keeps blanks", "% serial_number  a b \n" + end, true, 9, 9, 99, " a b ", -2, ""},
        {"prefix without its blank is ignored", "% serial_number\n% geometry\n" + end, true, 9, 9, 99, "old", -2,
         ""},
        {"carriage return: end does not end", "% end\r\n% geometry 4x3\n" + end, true, 4, 3, 99, "old", -2, ""},
        {"carriage return: version refused", "% evt 3.0\r\n" + end, false, 9, 9, 99, "old", -2,
         "(evt version: 3.0\\r)"},  // the carriage return shown
        {"line a byte too long", "%" + std::string(kMaxHeaderLineBytes, 'a') + "\n" + end, false, 9, 9, 99, "old", -2,
         "RAW header line longer than 1048576 bytes"},
        {"longest line", "%" + std::string(kMaxHeaderLineBytes - 1, 'a') + "\n" + end, true, 9, 9, 99, "old",
         static_cast<long long>(kMaxHeaderLineBytes + 1 + end.size()), ""},
        {"overlong line without line feed", "%" + std::string(kMaxHeaderLineBytes + 5, 'a'), false, 9, 9, 99, "old",
         -2, "RAW header line longer than"},
        {"too many lines", [] {
             std::string t;
             // kMaxHeaderLines lines of "%" and then the end line, one line over the limit.
             for (size_t i = 0; i < kMaxHeaderLines; ++i) t += "%\n";
             return t + "% end\n";
         }(),
         false, 9, 9, 99, "old", -2, "RAW header has more than 10000 lines"},
    };
    // Fields start at 9, 9, 99 and "old", so an expected value equal to one of these means the
    // header left that field alone.
    EvFileInfo start;
    start.width = 9;
    start.height = 9;
    start.start_timestamp = 99;
    start.serial_number = "old";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed p = parse(c.text, start);
        EXPECT_EQ(p.result, c.result);
        // The fields are 16 bits wide, so geometry 70000 gives 70000 mod 65536 = 4464 and -5 wraps
        // to 65531.
        EXPECT_EQ(p.info.width, c.width);
        EXPECT_EQ(p.info.height, c.height);
        // In the table a later dvs_start_timestamp overrides start_timestamp (7 then 5 gives 5),
        // and -1 wraps to all ones.
        EXPECT_EQ(p.info.start_timestamp, c.start);
        EXPECT_EQ(p.info.serial_number, c.serial);
        // -2 means the data begins at the end of the text; that is only checked when the read
        // succeeded, and a refused read's position is not compared.
        if (c.position >= 0) {
            EXPECT_EQ(p.position, c.position);
        } else if (c.result) {
            EXPECT_EQ(p.position, static_cast<long long>(c.text.size()));
        }
        if (c.log.empty()) {
            // With no expected message, no error line may be logged at all.
            EXPECT_FALSE(contains(p.log, "ERR")) << p.log;
        } else {
            EXPECT_TRUE(contains(p.log, c.log)) << p.log;
        }
    }
}

// A recording copied or written in part ends inside a header line: each
// value that cannot be converted gives one error naming the line and why.
TEST(EvFileHeaderTest, HeadersCutInsideALineGiveOneClearError) {
    struct Case {
        std::string line;  // the last bytes of the input
        std::string why;
    };
    const std::vector<Case> cases = {
        {"% geometry ", "not a number"},
        {"% geometry 12", "not a number"},  // the width stored, the height missing
        {"% geometry 1280x", "not a number"},
        {"% geometry x720", "not a number"},
        {"% geometry 99999999999x1", "number out of range"},
        {"% geometry 1280x720\r", ""},  // digits and then anything are a number
        {"% geometry 1280x\r", "not a number"},
        {"% format EVT3;width", "not a number"},
        {"% format EVT3;height=", "not a number"},
        {"% format EVT3;height=abc", "not a number"},
        {"% start_timestamp ", "not a number"},
        {"% start_timestamp 18446744073709551616", "number out of range"},
        {"% dvs_start_timestamp ", "not a number"},
        {"% dvs_start_timestamp 99999999999999999999999", "number out of range"},
        {"% date ", "not a date (Time string is empty)"},
        {"% date yesterday", "not a date (Failed to parse time string: invalid format)"},
        {"% date 2024-03-01 12:00:00.x", "not a date (Invalid microsecond part)"},
        {"% serial_number 00ca", ""},
        {"% sensor_na", ""},
        {"% en", ""},
    };
    // Two valid lines come first, so the error must name the cut line and not the first line of
    // the input.
    const std::string before = "% camera_integrator_name ev_camera\n% evt 3.0\n";
    for (const Case& c : cases) {
        // Each line is tried as the last bytes of the input and again followed by more lines, and
        // must give the same outcome both ways.
        for (const char* after : {"", "\n% end\n"}) {
            SCOPED_TRACE(c.line + (*after ? " and more lines" : " at the end"));
            EvFileInfo info;
            std::istringstream in(before + c.line + after);
            try {
                EXPECT_TRUE(readEvFileHeader(in, info));
                // Reached only without an exception, which is right only for lines whose expected
                // reason is empty.
                EXPECT_EQ(c.why, "") << "no error";
            } catch (const std::runtime_error& e) {
                std::string shown = c.line;
                // The message shows a carriage return as the two characters \r, so the expected
                // line text is rewritten the same way.
                if (!shown.empty() && shown.back() == '\r') shown.replace(shown.size() - 1, 1, "\\r");
                EXPECT_EQ(std::string(e.what()), "line \"" + shown + "\": " + c.why);
            }
        }
    }
    // What a line sets before its error stays set.
    EvFileInfo info;
    // Width is given but the height is missing; the width is stored before the throw.
    std::istringstream in("% geometry 1280\n");
    EXPECT_THROW(readEvFileHeader(in, info), std::runtime_error);
    EXPECT_EQ(info.width, 1280);
}

TEST(EvFileHeaderTest, EveryCutOfAWrittenHeaderReadsOrGivesTheOneError) {
    EvFileInfo written;
    written.serial_number = "00ca0fe5";
    written.start_timestamp = 1234567;
    const std::string header = generateEvFileHeader(written);
    size_t refused = 0;
    // Every prefix, from empty to the whole header, including cuts inside each line.
    for (size_t cut = 0; cut <= header.size(); ++cut) {
        const std::string text = header.substr(0, cut);
        // The text after the last line feed, or all of it when there is none; an error must quote
        // exactly this line.
        const std::string last = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
        EvFileInfo info;
        std::istringstream in(text);
        try {
            readEvFileHeader(in, info);
        } catch (const std::runtime_error& e) {
            ++refused;
            // rfind with position 0 tests that the message starts with the quoted last line
            // followed by ": ".
            EXPECT_EQ(std::string(e.what()).rfind("line \"" + last + "\": ", 0), 0u) << e.what();
        }
    }
    // Cut after the key of a number or a date, or inside the resolution.
    EXPECT_GE(refused, 5u);
}

}  // namespace
}  // namespace quorvix::test
