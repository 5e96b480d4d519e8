#pragma once

// For a wait on a thread that may be stuck inside the code under test: such a
// thread can be neither joined nor left to run past the objects it uses, so
// past the wait's bound the test program ends with the reason instead of
// hanging until ctest's time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace quorvix::test {

template <typename T>
void readyOrEnd(const std::future<T>& result, std::chrono::seconds bound, const char* what) {
    if (result.wait_for(bound) == std::future_status::ready) return;
    ADD_FAILURE() << what << " did not end within " << bound.count() << " s; the test program ends";
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace quorvix::test
