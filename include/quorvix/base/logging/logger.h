#pragma once

#include <quorvix/base/define/export.h>

#include <cstdint>
#include <string>

namespace quorvix {

// Verbosities of the log levels; a message is printed when its level is at
// most the cutoff.
enum LogLevelType : int32_t {
    LOG_FATAL = -3,
    LOG_ERROR = -2,
    LOG_WARNING = -1,
    LOG_INFO = 0,
    LOG_DEBUG = 1,
};

// The process-wide logging facade, created on the first Instance() call from
// any thread and alive until process exit. Every operation may be called from
// any thread; setLogLevel and setLogFile are meant for set-up. Messages are
// printf-style, cut at 1023 characters, and cost no heap allocation.
class QUORVIX_EXPORT Logger {
public:
    static Logger& Instance();

    void info(const char* file, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void warn(const char* file, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void error(const char* file, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void debug(const char* file, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));
    // Logs at the most severe level and returns: nothing here ends the process.
    void fatal(const char* file, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void log_(LogLevelType level, const char* file, int line, const char* format, ...)
        __attribute__((format(printf, 5, 6)));

    void setLogLevel(LogLevelType level);
    // Adds a log file in append mode, creating its directories; the file keeps
    // the standard-error cutoff of this moment. A leading '~' stands for $HOME.
    // Answers false, with an error line, when the file cannot be opened.
    bool setLogFile(const std::string& path);

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    Logger();
    ~Logger();

    int32_t log_level_;
    bool log_file_added_;
};

}  // namespace quorvix
