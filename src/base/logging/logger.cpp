// Interim implementation: plain standard-error output until the full back end lands.
#include <quorvix/base/logging/logger.h>

#include <cstdarg>
#include <cstdio>

namespace quorvix {

namespace {
const char* levelName(int level) {
    switch (level) {
        case LOG_FATAL: return "FATL";
        case LOG_ERROR: return " ERR";
        case LOG_WARNING: return "WARN";
        case LOG_DEBUG: return "   1";
        default: return "INFO";
    }
}

void emit(int level, int cutoff, const char* file, int line, const char* format, va_list args) {
    if (level > cutoff) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::fprintf(stderr, "%s:%d %s| %s\n", file, line, levelName(level), text);
}
}  // namespace

Logger& Logger::Instance() {
    static Logger logger;
    return logger;
}

Logger::Logger() : log_level_(0), log_file_added_(false) {
    std::fprintf(stderr, "INFO| Quorvix SDK Version: %s\n", "1.0.0");
}

Logger::~Logger() = default;

#define QUORVIX_LOG_AT(level)                                     \
    va_list args;                                                 \
    va_start(args, format);                                       \
    emit(level, log_level_, file, line, format, args);            \
    va_end(args)

void Logger::info(const char* file, int line, const char* format, ...) { QUORVIX_LOG_AT(LOG_INFO); }
void Logger::warn(const char* file, int line, const char* format, ...) { QUORVIX_LOG_AT(LOG_WARNING); }
void Logger::error(const char* file, int line, const char* format, ...) { QUORVIX_LOG_AT(LOG_ERROR); }
void Logger::debug(const char* file, int line, const char* format, ...) { QUORVIX_LOG_AT(LOG_DEBUG); }
void Logger::fatal(const char* file, int line, const char* format, ...) { QUORVIX_LOG_AT(LOG_FATAL); }
void Logger::log_(LogLevelType level, const char* file, int line, const char* format, ...) {
    int effective = (level >= LOG_FATAL && level <= LOG_DEBUG) ? level : LOG_INFO;
    QUORVIX_LOG_AT(effective);
}

void Logger::setLogLevel(LogLevelType level) { log_level_ = level; }
bool Logger::setLogFile(const std::string&) { return false; }

}  // namespace quorvix
