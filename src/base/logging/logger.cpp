// The logging back end: a private, never registered spdlog logger whose sinks
// write the finished line as it stands. The facade renders the whole line
// itself, because the columns change with the level and spdlog's patterns are
// per sink. This is the only unit of the library that includes spdlog.
#include <quorvix/base/logging/logger.h>

#include <quorvix/base/define/version.h>

#include "base/logging/crash_handler.h"
#include "base/utility/path_check.h"

#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvix {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Uptime counts from the moment the library is loaded; the priority makes it
// ready before any other static object of the library could log.
const SteadyClock::time_point kLoadTime __attribute__((init_priority(101))) = SteadyClock::now();

// "main thread" for the thread that created the logger; others show their id.
thread_local const char* t_thread_name = nullptr;

constexpr size_t kTextSize = 1024;   // the message text, cut at 1023 characters
constexpr size_t kLineSize = 1280;   // preamble + text + newline
constexpr size_t kColourSlack = 32;  // the escape codes around a coloured line

const char* const kColourTerms[] = {
    "cygwin", "linux", "rxvt-unicode-256color", "screen", "screen-256color", "screen.xterm-256color",
    "tmux-256color", "xterm", "xterm-256color", "xterm-termite", "xterm-color",
};

bool stderrWantsColour() {
    if (!isatty(STDERR_FILENO)) return false;
    const char* term = std::getenv("TERM");
    if (term == nullptr) return false;
    for (const char* t : kColourTerms) {
        if (std::strcmp(term, t) == 0) return true;
    }
    return false;
}

// Sink cutoffs in the logger's verbosities mapped onto spdlog's levels; exact
// because messages only carry the verbosities -3..1.
spdlog::level::level_enum cutoffToSpd(int cutoff) {
    if (cutoff >= LOG_DEBUG) return spdlog::level::debug;
    switch (cutoff) {
        case LOG_INFO: return spdlog::level::info;
        case LOG_WARNING: return spdlog::level::warn;
        case LOG_ERROR: return spdlog::level::err;
        case LOG_FATAL: return spdlog::level::critical;
        default: return spdlog::level::off;
    }
}

spdlog::level::level_enum verbosityToSpd(int verbosity) {
    switch (verbosity) {
        case LOG_FATAL: return spdlog::level::critical;
        case LOG_ERROR: return spdlog::level::err;
        case LOG_WARNING: return spdlog::level::warn;
        case LOG_INFO: return spdlog::level::info;
        default: return spdlog::level::debug;
    }
}

// Every sink call happens under Backend::mu, so the sinks need no lock of
// their own; the stderr sink learns where the preamble ends from this.
size_t g_preamble_length = 0;

class StderrSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    StderrSink() : colour_(stderrWantsColour()) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const char* data = msg.payload.data();
        size_t size = msg.payload.size();
        if (!colour_) {
            std::fwrite(data, 1, size, stderr);
            return;
        }
        // Colours as terminals users know them from: a dim preamble for info,
        // a dim line for debug, yellow warnings, red errors.
        char out[kLineSize + kColourSlack];
        const char* colour = "\033[2m";
        if (msg.level == spdlog::level::warn) colour = "\033[33m";
        if (msg.level == spdlog::level::err || msg.level == spdlog::level::critical) colour = "\033[31m";
        size_t body = size > 0 && data[size - 1] == '\n' ? size - 1 : size;
        size_t pre = g_preamble_length < body ? g_preamble_length : body;
        size_t n = 0;
        auto put = [&](const char* s, size_t len) {
            std::memcpy(out + n, s, len);
            n += len;
        };
        put("\033[0m", 4);
        put(colour, std::strlen(colour));
        put(data, pre);
        if (msg.level == spdlog::level::info) put("\033[0m", 4);
        put(data + pre, body - pre);
        put("\033[0m\n", 5);
        std::fwrite(out, 1, n, stderr);
    }
    void flush_() override { std::fflush(stderr); }

private:
    const bool colour_;  // decided once, when the logger starts
};

// Creates the missing parents of `path` (mode 0755); errors surface at fopen.
void makeParentDirectories(const std::string& path) {
    std::string dir;
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        dir.assign(path, 0, pos);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return;
    }
}

class AppendFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    AppendFileSink(std::FILE* file, int cutoff) : file_(file), cutoff_(cutoff) { set_level(cutoffToSpd(cutoff)); }
    ~AppendFileSink() override { std::fclose(file_); }
    int fd() const { return fileno(file_); }
    int cutoff() const { return cutoff_; }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::fwrite(msg.payload.data(), 1, msg.payload.size(), file_);
    }
    void flush_() override { std::fflush(file_); }

private:
    std::FILE* file_;
    const int cutoff_;  // frozen when the file is added
};

// Created once and never destroyed: objects destroyed after the Logger, and
// threads still running at exit, keep logging to standard error.
struct Backend {
    std::mutex mu;  // orders the lines across sinks and threads
    std::shared_ptr<StderrSink> stderr_sink;
    std::vector<std::shared_ptr<AppendFileSink>> file_sinks;
    std::shared_ptr<spdlog::logger> logger;
    std::atomic<int> stderr_cutoff{LOG_INFO};
    std::atomic<int> max_cutoff{LOG_INFO};  // the widest sink cutoff, to skip filtered messages early

    Backend() : stderr_sink(std::make_shared<StderrSink>()) {
        stderr_sink->set_level(cutoffToSpd(LOG_INFO));
        logger = std::make_shared<spdlog::logger>("quorvix", stderr_sink);
        logger->set_level(spdlog::level::trace);
        logger->flush_on(spdlog::level::trace);
        logger->set_error_handler([](const std::string&) {});
    }

    // Called with mu held.
    void updateMaxCutoff() {
        int widest = stderr_cutoff.load();
        for (const auto& sink : file_sinks) {
            if (sink->cutoff() > widest) widest = sink->cutoff();
        }
        max_cutoff.store(widest);
    }
};

Backend& backend() {
    static Backend* const instance = new Backend();
    return *instance;
}

const char* baseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

// Renders the preamble into `out` and answers its length.
size_t renderPreamble(char* out, size_t size, int verbosity, bool columns, const char* file, int line) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long long ms_since_epoch = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    time_t seconds = static_cast<time_t>(ms_since_epoch / 1000);
    tm local{};
    localtime_r(&seconds, &local);
    long long uptime_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - kLoadTime).count();

    int n = std::snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d.%03lld (%8.3fs) ", 1900 + local.tm_year,
                          1 + local.tm_mon, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                          ms_since_epoch % 1000, static_cast<double>(uptime_ms) / 1000.0);
    auto append = [&](const char* format, auto... args) {
        if (n >= 0 && static_cast<size_t>(n) < size) n += std::snprintf(out + n, size - n, format, args...);
    };
    if (columns) {
        if (t_thread_name != nullptr) {
            append("[%-16s]", t_thread_name);
        } else {
            char id[24];
            std::snprintf(id, sizeof id, "%16X", static_cast<unsigned>(pthread_self()));
            append("[%-16s]", id);
        }
        char base[24];
        std::snprintf(base, sizeof base, "%s", baseName(file));
        append("%23s:%-5u ", base, static_cast<unsigned>(line));
    }
    switch (verbosity) {
        case LOG_FATAL: append("%4s", "FATL"); break;
        case LOG_ERROR: append("%4s", "ERR"); break;
        case LOG_WARNING: append("%4s", "WARN"); break;
        case LOG_INFO: append("%4s", "INFO"); break;
        default: append("% 4d", verbosity); break;
    }
    append("%s", "| ");
    if (n < 0) return 0;
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

void emitText(int verbosity, bool columns, const char* file, int line, const char* text) {
    Backend& b = backend();
    char out[kLineSize];
    size_t pre = renderPreamble(out, sizeof out, verbosity, columns, file, line);
    size_t len = std::strlen(text);
    if (len > sizeof out - pre - 1) len = sizeof out - pre - 1;
    std::memcpy(out + pre, text, len);
    out[pre + len] = '\n';
    std::lock_guard<std::mutex> lock(b.mu);
    g_preamble_length = pre;
    b.logger->log(spdlog::source_loc{file, line, ""}, verbosityToSpd(verbosity),
                  spdlog::string_view_t(out, pre + len + 1));
}

void emit(int verbosity, bool columns, const char* file, int line, const char* format, va_list args) {
    if (verbosity > backend().max_cutoff.load(std::memory_order_relaxed)) return;
    char text[kTextSize];
    if (std::vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
    emitText(verbosity, columns, file, line, text);
}

// "~" at the start of a log-file path stands for the home directory.
bool expandHome(const std::string& path, std::string& out) {
    if (path[0] != '~') {
        out = path;
        return true;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return false;
    out = std::string(home) + path.substr(1);
    return true;
}

}  // namespace

Logger& Logger::Instance() {
    static Logger logger;
    return logger;
}

Logger::Logger() : log_level_(LOG_INFO), log_file_added_(false) {
    t_thread_name = "main thread";
    backend();
    CrashHandler::install();
    if (backend().stderr_cutoff.load() >= LOG_INFO) {
        char text[kTextSize];
        std::snprintf(text, sizeof text, "Quorvix SDK Version: %s", QUORVIX_VERSION);
        emitText(LOG_INFO, true, __FILE__, __LINE__, text);
    }
}

// Closes the log files; the back end itself stays, so messages logged later
// still reach standard error.
Logger::~Logger() {
    if (!log_file_added_) return;
    Backend& b = backend();
    std::lock_guard<std::mutex> lock(b.mu);
    CrashHandler::clearFiles();
    auto& sinks = b.logger->sinks();
    sinks.clear();
    sinks.push_back(b.stderr_sink);
    b.file_sinks.clear();
    b.updateMaxCutoff();
}

#define QUORVIX_LOG_AT(verbosity, columns)                    \
    do {                                                      \
        va_list args;                                         \
        va_start(args, format);                               \
        emit(verbosity, columns, file, line, format, args);   \
        va_end(args);                                         \
    } while (0)

void Logger::info(const char* file, int line, const char* format, ...) { QUORVIX_LOG_AT(LOG_INFO, false); }
void Logger::warn(const char* file, int line, const char* format, ...) { QUORVIX_LOG_AT(LOG_WARNING, true); }
void Logger::error(const char* file, int line, const char* format, ...) { QUORVIX_LOG_AT(LOG_ERROR, true); }
void Logger::debug(const char* file, int line, const char* format, ...) { QUORVIX_LOG_AT(LOG_DEBUG, false); }
// spdlog never ends the process, so the most severe level simply returns.
void Logger::fatal(const char* file, int line, const char* format, ...) { QUORVIX_LOG_AT(LOG_FATAL, true); }

void Logger::log_(LogLevelType level, const char* file, int line, const char* format, ...) {
    int verbosity = (level >= LOG_FATAL && level <= LOG_DEBUG) ? static_cast<int>(level) : LOG_INFO;
    QUORVIX_LOG_AT(verbosity, verbosity < LOG_INFO);
}

#undef QUORVIX_LOG_AT

void Logger::setLogLevel(LogLevelType level) {
    log_level_ = level;
    Backend& b = backend();
    std::lock_guard<std::mutex> lock(b.mu);
    b.stderr_cutoff.store(level);
    b.stderr_sink->set_level(cutoffToSpd(level));
    b.updateMaxCutoff();
}

bool Logger::setLogFile(const std::string& path) {
    if (path.empty() || refusedPath(path, "setLogFile")) return false;
    Backend& b = backend();
    std::string full;
    const char* reason = nullptr;
    std::FILE* file = nullptr;
    if (!expandHome(path, full)) {
        reason = "HOME is not set";
    } else {
        makeParentDirectories(full);
        file = std::fopen(full.c_str(), "a");
        if (file == nullptr) reason = std::strerror(errno);
    }
    if (file == nullptr) {
        log_file_added_ = false;
        error(__FILE__, __LINE__, "Failed to open '%s': %s", path.c_str(), reason);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(b.mu);
        auto sink = std::make_shared<AppendFileSink>(file, b.stderr_cutoff.load());
        b.file_sinks.push_back(sink);
        b.logger->sinks().push_back(sink);
        CrashHandler::addFile(sink->fd());
        b.updateMaxCutoff();
    }
    log_file_added_ = true;
    return true;
}

}  // namespace quorvix
