#pragma once

// Counts every operator new of the process between start and stop. A test that
// includes this links allocation_counter.cpp, which replaces operator new and
// delete for the whole executable.
#include <cstdint>

namespace quorvix::test {

void startCountingAllocations();
// Stops counting and answers how many allocations were made since the start.
uint64_t stopCountingAllocations();

}  // namespace quorvix::test
