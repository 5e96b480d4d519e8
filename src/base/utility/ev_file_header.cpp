/*
 * Writes and reads the text header of an event-camera RAW file: lines starting with '%' and ended
 * by "% end". generateEvFileHeader emits a fixed set of lines in which only the date, the serial
 * number and the start timestamp vary, and it passes the serial number through headerLineSafe so
 * that it cannot split a line. readEvFileHeader reads the stream buffer one line at a time and
 * hands each known prefix to a parser that fills an EvFileInfo. It stops at "% end" or at the
 * first line that does not start with '%'. A wrong encoding, a wrong evt version or an oversized
 * header answers false; a value that cannot be converted throws std::runtime_error through
 * refuseLine.
 */
#include <quorvix/base/utility/ev_file_header.h>

#include <quorvix/base/logging/logger.h>
#include <quorvix/base/utility/func_utils.h>

#include <algorithm>
#include <stdexcept>
#include <streambuf>
#include <string_view>

namespace quorvix {

namespace {

// A date such as "2024-01-02 03:04:05.123456" has 26 characters, so 25 keeps five fraction digits.
constexpr size_t kDateChars = 25;  // the parser's date reads to ten microseconds

// When `line` begins with `prefix`, `value` becomes the rest of the line.
bool valueAfter(const std::string& line, std::string_view prefix, std::string& value) {
    // The size check comes first so that compare never reads past the end of a short line.
    if (line.size() < prefix.size() || line.compare(0, prefix.size(), prefix) != 0) return false;
    value.assign(line, prefix.size(), std::string::npos);
    return true;
}

// A line's value that cannot be converted: the line, quoted, and why.
[[noreturn]] void refuseLine(const std::string& line, const std::string& why) {
    throw std::runtime_error("line \"" + visibleText(line) + "\": " + why);
}

// A number as the standard conversion reads it (blanks, a sign, digits, the
// rest ignored); one that it refuses is refused with the line.
template <typename Convert>
auto toNumber(const std::string& line, const std::string& text, Convert convert) {
    try {
        return convert(text);
    } catch (const std::invalid_argument&) {
        // refuseLine never returns, so neither catch falls off the end of the function.
        refuseLine(line, "not a number");
    } catch (const std::out_of_range&) {
        refuseLine(line, "number out of range");
    }
}

// Stored modulo 65536, as the 16-bit field takes the converted int.
uint16_t toDimension(const std::string& line, const std::string& text) {
    // For example, "70000" is stored as 70000 - 65536 = 4464, and "-1" is stored as 65535.
    return static_cast<uint16_t>(toNumber(line, text, [](const std::string& t) { return std::stoi(t); }));
}

// Answers false when the encoding is not EVT3.
bool readFormat(const std::string& line, const std::string& value, EvFileInfo& info) {
    size_t begin = 0;
    size_t end = value.find(';');
    const std::string encoding = value.substr(0, end);
    if (encoding != "EVT3") {
        Logger::Instance().error(__FILE__, __LINE__, "Detected non-EVT3 input file (format: %s)",
                                 visibleText(encoding).c_str());
        return false;
    }
    // Each ';'-separated piece after the encoding is split at its first '='; the option runs up to
    // a second '=' if there is one, so "width=1280=x" yields "1280". Keys are compared exactly,
    // spaces included, and unknown keys and empty pieces are skipped.
    while (end != std::string::npos) {
        begin = end + 1;
        end = value.find(';', begin);
        const std::string piece = value.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (piece.empty()) continue;
        const size_t eq = piece.find('=');
        const std::string key = piece.substr(0, eq);
        std::string option;
        if (eq != std::string::npos) {
            const size_t second = piece.find('=', eq + 1);
            option = piece.substr(eq + 1, second == std::string::npos ? std::string::npos : second - eq - 1);
        }
        if (key == "width") {
            info.width = toDimension(line, option);
        } else if (key == "height") {
            info.height = toDimension(line, option);
        }
    }
    return true;
}

void readGeometry(const std::string& line, const std::string& value, EvFileInfo& info) {
    const size_t x = value.find('x');
    // "1280x720" gives width 1280 and height 720; without an 'x' the height converts an empty
    // string, which is refused as not a number.
    info.width = toDimension(line, value.substr(0, x));
    info.height = toDimension(line, x == std::string::npos ? std::string() : value.substr(x + 1));
}

enum class LineRead { kLine, kTooLong };

// One line up to its line feed, which is taken and not kept; the end of the
// input also ends a line.
LineRead readLine(std::streambuf& in, std::string& line) {
    line.clear();
    for (;;) {
        const int c = in.sbumpc();
        if (c == std::char_traits<char>::eof() || c == '\n') return LineRead::kLine;
        // The check comes before the push, so a line of exactly kMaxHeaderLineBytes bytes is
        // accepted and one more byte is refused, with the bytes read so far already consumed.
        if (line.size() == kMaxHeaderLineBytes) return LineRead::kTooLong;
        line.push_back(static_cast<char>(c));
    }
}

}  // namespace

std::string visibleText(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // Carriage return, line feed and tab get their escape letters; other control bytes and DEL
    // become "\x" and two hex digits, so byte 0x01 becomes "\x01". Bytes of 0x80 and above pass
    // unchanged.
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
        } else {
            out += c;
        }
    }
    return out;
}

std::string headerLineSafe(std::string text) {
    // For example, "AB\nCD" becomes "AB_CD", which keeps a caller's text to one header line.
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r' || c == '\0'; }, '_');
    return text;
}

std::string generateEvFileHeader(const EvFileInfo& info) {
    std::string header;
    header.reserve(512);
    header += "% camera_integrator_name ev_camera\n";
    header += "% date " + getSysTime() + "\n";
    header += "% evt 3.0\n";
    header += "% format EVT3; height = 720; width = 1280\n";
    header += "% generation 4.2\n";
    header += "% geometry 1280x720\n";
    header += "% integrator_name ev_camera\n";
    header += "% plugin_integrator_name ev_camera\n";
    header += "% plugin_name hal_plugin_quorvix\n";
    header += "% sensor_generation 4.2\n";
    header += "% sensor_name IMX646\n";
    header += "% serial_number " + headerLineSafe(info.serial_number) + "\n";
    header += "% system_ID 53\n";
    header += "% start_timestamp " + std::to_string(info.start_timestamp) + "\n";
    header += "% end\n";
    return header;
}

bool readEvFileHeader(std::istream& stream, EvFileInfo& info) {
    // The stream buffer is read directly so that the end of the input leaves
    // no error state behind: the caller asks the position next.
    std::streambuf* in = stream.rdbuf();
    if (in == nullptr) return true;
    std::string line;
    std::string value;
    for (size_t lines = 0;; ++lines) {
        // sgetc peeks without consuming, so on return the stream stands at the first byte of event
        // data.
        if (in->sgetc() != '%') return true;
        // This is checked only when another '%' line follows, so a header of exactly
        // kMaxHeaderLines lines with no "% end" is still accepted.
        if (lines == kMaxHeaderLines) {
            Logger::Instance().error(__FILE__, __LINE__, "RAW header has more than %zu lines", kMaxHeaderLines);
            return false;
        }
        if (readLine(*in, line) == LineRead::kTooLong) {
            Logger::Instance().error(__FILE__, __LINE__, "RAW header line longer than %zu bytes", kMaxHeaderLineBytes);
            return false;
        }
        // Lines with no known prefix are ignored; a repeated prefix overwrites the value set by
        // the earlier line.
        if (line == "% end") return true;

        if (valueAfter(line, "% format ", value)) {
            if (!readFormat(line, value, info)) return false;
        } else if (valueAfter(line, "% geometry ", value)) {
            readGeometry(line, value, info);
        } else if (valueAfter(line, "% evt ", value)) {
            if (value != "3.0") {
                Logger::Instance().error(__FILE__, __LINE__, "Detected non-EVT3 input file (evt version: %s)",
                                         visibleText(value).c_str());
                return false;
            }
        } else if (valueAfter(line, "% serial_number ", value)) {
            info.serial_number = value;
        } else if (valueAfter(line, "% start_timestamp ", value) || valueAfter(line, "% dvs_start_timestamp ", value)) {
            info.start_timestamp = toNumber(line, value, [](const std::string& t) { return std::stoull(t); });
        } else if (valueAfter(line, "% date ", value)) {
            try {
                info.date = parseLocalTimeString(value.substr(0, kDateChars));
            } catch (const std::exception& e) {
                // The parser's own message is kept inside the refusal, so the caller sees both the
                // line and the reason.
                refuseLine(line, std::string("not a date (") + e.what() + ")");
            }
        }
    }
}

}  // namespace quorvix
