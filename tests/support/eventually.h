#pragma once

// Waits for what the code under test should bring about, polling every
// millisecond. The limit only guards against a hang, so that a test whose
// condition never comes fails by itself; no test reads the time it took.
#include <chrono>
#include <thread>

namespace quorvix::test {

template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace quorvix::test
