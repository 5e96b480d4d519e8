#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace quorvix {

// Relative monotonic sleep; a signal does not shorten it, any other error ends it early.
inline void sleepMicroseconds(uint32_t microseconds) {
    if (microseconds == 0) return;
    timespec remaining{static_cast<time_t>(microseconds / 1000000u), static_cast<long>(microseconds % 1000000u) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
    }
}

}  // namespace quorvix
