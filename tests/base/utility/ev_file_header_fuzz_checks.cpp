/*
 * Checks properties of the RAW header reader and writer on one arbitrary input. checkParse reads
 * the input as a stream and accepts either a normal result or a runtime_error whose text starts
 * with a quoted line and holds no control byte. It also requires that two fields no header line
 * carries keep their sentinel values, and that the stream stops at a plausible start of data.
 * checkWrite writes a header from the input's first line and size, appends trailing bytes, and
 * requires every value to read back. checkEvFileHeaderInput runs the write check only when the
 * parse check passed and the input is at most 4096 bytes.
 */
#include "base/utility/ev_file_header_fuzz_checks.h"

#include <quorvix/base/utility/ev_file_header.h>

#include <sstream>
#include <stdexcept>

namespace quorvix::test {
namespace {

std::string checkParse(const std::string& input) {
    std::istringstream in(input);
    EvFileInfo info;
    // Sentinel values: the check after the read treats any change to either one as a fault.
    info.end_timestamp = 11;
    info.max_events = 12;
    bool ok = false;
    try {
        ok = readEvFileHeader(in, info);
    } catch (const std::runtime_error& e) {
        // One kind of error, quoting its line with every byte visible.
        const std::string what = e.what();
        if (what.compare(0, 6, "line \"") != 0 || what.find("\": ") == std::string::npos) {
            return "an error that names no line: " + what;
        }
        // Bytes below 0x20 and 0x7F count as control bytes; the reader shows them escaped (a
        // carriage return appears as \r), so one raw byte here means the quoting failed.
        for (const char c : what) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "an error with a control byte in it";
        }
        return "";
    } catch (const std::exception& e) {
        return std::string("an error of another kind: ") + e.what();
    }
    if (info.end_timestamp != 11 || info.max_events != 12) return "the header set a field it does not carry";
    // A refused header needs no position check.
    if (!ok) return "";
    const long long position = static_cast<long long>(in.tellg());
    if (position < 0 || static_cast<size_t>(position) > input.size()) {
        return "data begins at " + std::to_string(position) + " of " + std::to_string(input.size());
    }
    const size_t at = static_cast<size_t>(position);
    // A '%' byte may begin the data only right after a '% end' line, which closes the header;
    // otherwise the reader must have taken every '%'-led line as header.
    const bool ended = at >= 6 && input.compare(at - 6, 6, "% end\n") == 0;
    if (at < input.size() && input[at] == '%' && !ended) return "data begins on a '%' byte";
    // Bytes can only be consumed as header, and a header starts with '%'; for input "AB" the
    // position must stay 0.
    if (at > 0 && input[0] != '%') return "a header that does not begin with '%'";
    return "";
}

std::string checkWrite(const std::string& input) {
    EvFileInfo written;
    // The first line, or the whole input when it has no line feed, since npos makes substr take
    // everything.
    written.serial_number = input.substr(0, input.find('\n'));
    // The size gives a start timestamp that differs between inputs.
    written.start_timestamp = input.size();
    const std::string header = generateEvFileHeader(written);
    std::istringstream in(header + "\x25\x0a\x00\x80");
    EvFileInfo read;
    try {
        if (!readEvFileHeader(in, read)) return "a written header is refused";
    } catch (const std::exception& e) {
        return std::string("a written header throws ") + e.what();
    }
    // The reader returns the serial as the writer made it safe, so comparing against
    // headerLineSafe accepts the rewritten bytes.
    if (read.serial_number != headerLineSafe(written.serial_number)) return "the serial number does not read back";
    if (read.start_timestamp != written.start_timestamp) return "the start timestamp does not read back";
    // The writer states 1280x720 whatever width and height the info holds.
    if (read.width != 1280 || read.height != 720) return "the resolution does not read back";
    // The appended bytes must be left unread, so the stream stops exactly at the header's end.
    if (static_cast<size_t>(in.tellg()) != header.size()) return "the data of a written header moved";
    return "";
}

}  // namespace

std::string checkEvFileHeaderInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string fault = checkParse(input);
    // Larger inputs get only the parse check.
    if (fault.empty() && size <= 4096) fault = checkWrite(input);
    return fault;
}

}  // namespace quorvix::test
