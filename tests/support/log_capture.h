#pragma once

// Captures what the logger writes to standard error while it lives.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace quorvix::test {

class LogCapture {
public:
    LogCapture() { testing::internal::CaptureStderr(); }
    ~LogCapture() {
        if (!stopped_) testing::internal::GetCapturedStderr();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Ends the capture and answers the text written.
    const std::string& stop() {
        if (!stopped_) {
            text_ = testing::internal::GetCapturedStderr();
            stopped_ = true;
        }
        return text_;
    }

private:
    bool stopped_ = false;
    std::string text_;
};

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The first line of text that holds part (without its newline), or "".
inline std::string lineWith(const std::string& text, const std::string& part) {
    const std::size_t at = text.find(part);
    if (at == std::string::npos) return "";
    const std::size_t begin = text.rfind('\n', at);
    const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
    const std::size_t end = text.find('\n', at);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// How often part occurs in text, counted without overlaps.
inline std::size_t occurrences(const std::string& text, const std::string& part) {
    if (part.empty()) return 0;
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace quorvix::test
