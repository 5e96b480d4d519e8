#pragma once

#include <quorvix/base/logging/logger.h>

#include <gtest/gtest.h>

#include <string>

namespace quorvix::test {

// Captures what the logger writes to standard error between construction and
// text(); debug lines included.
class LogCapture {
public:
    LogCapture() {
        Logger::Instance().setLogLevel(LOG_DEBUG);
        testing::internal::CaptureStderr();
    }
    ~LogCapture() {
        if (!done_) testing::internal::GetCapturedStderr();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::string& text() {
        if (!done_) {
            text_ = testing::internal::GetCapturedStderr();
            done_ = true;
        }
        return text_;
    }

private:
    bool done_ = false;
    std::string text_;
};

inline int countOf(const std::string& haystack, const std::string& needle) {
    int count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// Number of lines that the capture holds.
inline int lineCount(const std::string& text) {
    int count = 0;
    for (char c : text) count += c == '\n';
    return count;
}

}  // namespace quorvix::test
