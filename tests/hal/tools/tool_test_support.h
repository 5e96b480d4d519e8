#pragma once

#include <quorvix/base/logging/logger.h>

#include "hal/common/log_capture.h"

#include <string>

namespace quorvix::test {

namespace detail {
// Set up before the capture starts, so the logger's first-use lines stay out of it.
struct AllLogLevels {
    AllLogLevels() { Logger::Instance().setLogLevel(LOG_DEBUG); }
};
}  // namespace detail

// Captures the log lines of every level, debug included, until text().
class ToolLog : private detail::AllLogLevels, public LogCapture {
public:
    const std::string& text() { return stop(); }
};

inline int countOf(const std::string& haystack, const std::string& needle) {
    int count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

inline int lineCount(const std::string& text) {
    int count = 0;
    for (char c : text) count += c == '\n';
    return count;
}

}  // namespace quorvix::test
