#pragma once

namespace quorvix {

// Reports a crash signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) with a
// stack trace on standard error and in every log file it was given, then lets
// the signal end the process with its own status. Process-wide and never torn
// down; install runs once, from the logger's construction. Every call is
// thread-safe, and the handler itself takes no lock and allocates nothing.
class CrashHandler {
public:
    // Takes over each crash signal whose disposition is still the default;
    // someone else's handler, or an ignored signal, stays as it is.
    static void install();
    // The descriptor of a log file to report into as well (up to 32 files).
    static void addFile(int fd);
    // Forgets every log file, before they are closed.
    static void clearFiles();
};

}  // namespace quorvix
