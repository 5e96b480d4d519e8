#pragma once

#include <quorvix/base/define/camera_types.h>
#include <quorvix/base/define/export.h>

#include <cstddef>
#include <istream>
#include <string>

// The text header of a RAW recording: "% " lines closed by "% end", followed
// by the raw EVT 3.0 words. Both functions are stateless and may be called
// from any thread.
namespace quorvix {

// Header lines longer than this, or headers of more lines, are refused by the
// parser: a file without line feeds must not be read into memory whole.
constexpr size_t kMaxHeaderLineBytes = 1u << 20;
constexpr size_t kMaxHeaderLines = 10000;

// The header the system writes, with the current local time as its date.
// Only `start_timestamp` and `serial_number` are read; a serial number's
// carriage returns, line feeds and NUL bytes are written as '_' so that it
// cannot end its line or the header early.
QUORVIX_EXPORT std::string generateEvFileHeader(const EvFileInfo& info);

// `text` with carriage returns, line feeds and NUL bytes replaced by '_', fit
// for one line of a text header.
QUORVIX_EXPORT std::string headerLineSafe(std::string text);

// `text` with its control bytes escaped (\r, \n, \t, \xNN), so that a
// message quoting a line of a file shows every byte of it.
QUORVIX_EXPORT std::string visibleText(const std::string& text);

// Reads the header from the stream's current position and assigns the fields
// it names. Answers true with the stream on the first data byte; false, with
// an error line, for a format other than EVT 3.0 or a header over the limits
// above. A number without digits or out of range, or a date that cannot be
// read, throws std::runtime_error naming the line and why, as in
// `line "% geometry 1280x": not a number`; the fields before it are set.
QUORVIX_EXPORT bool readEvFileHeader(std::istream& in, EvFileInfo& info);

}  // namespace quorvix
