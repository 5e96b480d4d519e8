// Only async-signal-safe calls on the handler's path.
#include "base/logging/crash_handler.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace quorvix {

namespace {

constexpr int kMaxFiles = 32;

// Descriptors of the open log files, plus one (0 is a free slot): the handler
// may read them at any moment and so never takes a lock.
std::atomic<int> g_crash_fds[kMaxFiles];
static_assert(std::atomic<int>::is_always_lock_free, "the crash handler reads descriptors without a lock");

const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
volatile sig_atomic_t g_in_crash_handler = 0;

const char* signalName(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        default: return "UNKNOWN";
    }
}

void writeAll(int fd, const char* text) {
    size_t len = std::strlen(text);
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        text += n;
        len -= static_cast<size_t>(n);
    }
}

void crashReport(int fd, const char* name, void* const* frames, int depth) {
    writeAll(fd, "\nCaught signal: ");
    writeAll(fd, name);
    writeAll(fd, "\nStack trace:\n");
    backtrace_symbols_fd(frames, depth, fd);
    writeAll(fd, "FATL| Signal: ");
    writeAll(fd, name);
    writeAll(fd, "\n");
}

void crashHandler(int sig, siginfo_t*, void*) {
    if (g_in_crash_handler == 0) {
        g_in_crash_handler = 1;
        int saved_errno = errno;
        void* frames[64];
        int depth = backtrace(frames, 64);
        const char* name = signalName(sig);
        crashReport(STDERR_FILENO, name, frames, depth);
        for (auto& slot : g_crash_fds) {
            int fd = slot.load() - 1;
            if (fd >= 0) crashReport(fd, name, frames, depth);
        }
        errno = saved_errno;
    }
    // The default action ends the process with the signal's own status.
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void CrashHandler::install() {
    // Loads the unwinder now: it may allocate on its first use.
    void* warm[2];
    backtrace(warm, 2);

    // A stack of its own for the creating thread, so an overflow is reported.
    constexpr size_t kAltStackSize = 64 * 1024;
    static char* alt_stack = nullptr;  // kept for the thread's whole life
    stack_t current{};
    if (alt_stack == nullptr && sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        alt_stack = new char[kAltStackSize];
        stack_t alt{};
        alt.ss_sp = alt_stack;
        alt.ss_size = kAltStackSize;
        sigaltstack(&alt, nullptr);
    }

    for (int sig : kCrashSignals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0) continue;
        if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
        struct sigaction action {};
        action.sa_sigaction = crashHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
        sigaction(sig, &action, nullptr);
    }
}

void CrashHandler::addFile(int fd) {
    for (auto& slot : g_crash_fds) {
        int expected = 0;
        if (slot.compare_exchange_strong(expected, fd + 1)) return;
    }
}

void CrashHandler::clearFiles() {
    for (auto& slot : g_crash_fds) slot.store(0);
}

}  // namespace quorvix
