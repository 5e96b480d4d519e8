// Runs a script of logger actions given on the command line, one process per
// test case, so that the once-per-process behaviour (banner, thread name,
// signal handlers) is seen fresh. Logger lines go to stderr; the probe's own
// findings go to stdout, one "key value" line each.
//
//   logger_probe <action> [args] <action> [args] ...
#include <quorvix/base/logging/logger.h>

#include <spdlog/spdlog.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

using quorvix::Logger;

namespace {

std::atomic<bool> g_count_allocations{false};
std::atomic<long> g_allocations{0};

void probeSegvHandler(int) { _exit(42); }

// A plain null write; the undefined-behaviour checker would report it before
// the memory access that the crash test is about.
__attribute__((no_sanitize("undefined"))) void writeThroughNull() {
    volatile int* volatile null = nullptr;
    *null = 1;
}

// Destroyed after the Logger when constructed before it: logs at exit.
struct LateLogger {
    ~LateLogger() { Logger::Instance().warn(__FILE__, __LINE__, "late line %d", 1); }
};

std::string hexId() {
    char id[24];
    std::snprintf(id, sizeof id, "%X", static_cast<unsigned>(pthread_self()));
    return id;
}

const char* dispositionName(int sig) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if ((old.sa_flags & SA_SIGINFO) != 0) return "handler";
    if (old.sa_handler == SIG_DFL) return "default";
    if (old.sa_handler == SIG_IGN) return "ignore";
    if (old.sa_handler == probeSegvHandler) return "probe";
    return "handler";
}

// Each of `threads` threads logs `count` messages, cycling through the levels.
void logFromThreads(int threads, int count) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, count] {
            std::string id = hexId();
            Logger& log = Logger::Instance();
            for (int i = 0; i < count; ++i) {
                switch ((t + i) % 4) {
                    case 0: log.info("thread_file.cpp", t, "t%d i%d level=info id=%s", t, i, id.c_str()); break;
                    case 1: log.warn("thread_file.cpp", t, "t%d i%d level=warn id=%s", t, i, id.c_str()); break;
                    case 2: log.error("thread_file.cpp", t, "t%d i%d level=error id=%s", t, i, id.c_str()); break;
                    default: log.debug("thread_file.cpp", t, "t%d i%d level=debug id=%s", t, i, id.c_str()); break;
                }
            }
        });
    }
    for (auto& th : pool) th.join();
}

}  // namespace

// Counts allocations while a measured stretch runs.
void* operator new(std::size_t size) {
    if (g_count_allocations.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
    Logger* log = nullptr;
    auto logger = [&]() -> Logger& {
        if (log == nullptr) log = &Logger::Instance();
        return *log;
    };
    for (int i = 1; i < argc; ++i) {
        std::string action = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "probe: %s needs an argument\n", action.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (action == "info") {
            logger().info(__FILE__, __LINE__, "%s", next());
        } else if (action == "warn") {
            logger().warn(__FILE__, __LINE__, "%s", next());
        } else if (action == "error") {
            logger().error(__FILE__, __LINE__, "%s", next());
        } else if (action == "debug") {
            logger().debug(__FILE__, __LINE__, "%s", next());
        } else if (action == "fatal") {
            logger().fatal(__FILE__, __LINE__, "%s", next());
        } else if (action == "log") {
            int level = std::atoi(next());
            logger().log_(static_cast<quorvix::LogLevelType>(level), __FILE__, __LINE__, "%s", next());
        } else if (action == "at") {  // at FILE LINE TEXT: a warning from the given source position
            const char* file = next();
            int line = std::atoi(next());
            logger().warn(file, line, "%s", next());
        } else if (action == "repeat") {  // repeat CHAR N: an info text of N characters
            char c = next()[0];
            std::string text(static_cast<size_t>(std::atoi(next())), c);
            logger().info(__FILE__, __LINE__, "%s", text.c_str());
        } else if (action == "percent") {
            logger().warn(__FILE__, __LINE__, "value %s and %s", "100%d", "{} {:x}");
        } else if (action == "level") {
            logger().setLogLevel(static_cast<quorvix::LogLevelType>(std::atoi(next())));
        } else if (action == "file") {
            const char* path = next();
            std::printf("file %s %s\n", path, logger().setLogFile(path) ? "true" : "false");
        } else if (action == "threads") {  // threads N COUNT
            int n = std::atoi(next());
            logger();
            logFromThreads(n, std::atoi(next()));
        } else if (action == "first-from-thread") {  // the logger is first used from another thread
            std::string id;
            std::thread([&] {
                id = hexId();
                Logger::Instance().warn(__FILE__, __LINE__, "from first thread");
            }).join();
            std::printf("first-thread %s\nmain-thread %s\n", id.c_str(), hexId().c_str());
            logger().warn(__FILE__, __LINE__, "from main");
        } else if (action == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(next())));
        } else if (action == "marker") {
            std::fprintf(stderr, "%s\n", next());
        } else if (action == "clock") {  // wall-clock seconds, to bound the lines' times
            std::printf("clock %lld\n", static_cast<long long>(std::time(nullptr)));
        } else if (action == "late") {  // must come before the logger's first use
            static LateLogger late;
            (void)late;
        } else if (action == "pre-handler") {  // must come before the logger's first use
            signal(SIGSEGV, probeSegvHandler);
            std::printf("pre-handler %s\n", dispositionName(SIGSEGV));
        } else if (action == "ignore-int") {  // must come before the logger's first use
            signal(SIGINT, SIG_IGN);
        } else if (action == "dispositions") {
            std::printf("SIGINT %s\nSIGTERM %s\nSIGSEGV %s\nSIGABRT %s\n", dispositionName(SIGINT),
                        dispositionName(SIGTERM), dispositionName(SIGSEGV), dispositionName(SIGABRT));
        } else if (action == "segv") {
            std::fflush(stdout);
            writeThroughNull();
        } else if (action == "abort") {
            std::fflush(stdout);
            std::abort();
        } else if (action == "raise-int") {
            std::fflush(stdout);
            raise(SIGINT);
            std::printf("survived SIGINT\n");
        } else if (action == "app-spdlog") {  // the application uses spdlog on its own
            spdlog::set_pattern("APP %l %v");
            spdlog::info("application line");
            spdlog::set_level(spdlog::level::off);
            spdlog::drop_all();
            spdlog::shutdown();
        } else if (action == "allocations") {  // allocations N: count them over N messages of each kind
            int n = std::atoi(next());
            Logger& l = logger();
            l.info(__FILE__, __LINE__, "warm-up %d", 0);
            l.warn(__FILE__, __LINE__, "warm-up %d", 0);
            l.debug(__FILE__, __LINE__, "warm-up %d", 0);
            g_count_allocations = true;
            for (int k = 0; k < n; ++k) {
                l.info(__FILE__, __LINE__, "counted info %d %s", k, "text");
                l.warn(__FILE__, __LINE__, "counted warn %d %s", k, "text");
                l.debug(__FILE__, __LINE__, "counted debug %d %s", k, "text");
            }
            g_count_allocations = false;
            std::printf("allocations %ld\n", g_allocations.load());
        } else {
            std::fprintf(stderr, "probe: unknown action %s\n", action.c_str());
            return 2;
        }
    }
    std::printf("exit\n");
    return 0;
}
