#pragma once

// How long a call took, for the hang guards of calls that must return promptly.
#include <chrono>

namespace quorvix::test {

template <typename F>
std::chrono::milliseconds timed(F&& f) {
    const auto begin = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
}

}  // namespace quorvix::test
