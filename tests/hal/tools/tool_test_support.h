#pragma once

#include <quorvix/base/logging/logger.h>

#include "support/log_capture.h"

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

inline int lineCount(const std::string& text) {
    int count = 0;
    for (char c : text) count += c == '\n';
    return count;
}

}  // namespace quorvix::test
