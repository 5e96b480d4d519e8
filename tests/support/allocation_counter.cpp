/*
 * Replaces the global operator new and delete with malloc and free, and counts each operator new
 * call while the flag is up. Start zeroes the count before raising the flag, and stop lowers the
 * flag before reading, so only calls between the two are counted.
 */
#include "support/allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// The replacement pair below is malloc and free on both sides.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace quorvix::test {

void startCountingAllocations() {
    g_allocations = 0;
    g_counting = true;
}

uint64_t stopCountingAllocations() {
    g_counting = false;
    return g_allocations.load();
}

}  // namespace quorvix::test
