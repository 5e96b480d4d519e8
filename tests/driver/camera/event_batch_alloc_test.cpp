// A consumer that keeps up with the batches costs no allocation: the storage
// of the batches it takes comes back for the next ones. Every operator new of
// this process is counted while blocks are cut into batches and taken.
#include "support/test_event_camera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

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
namespace {

TEST(EventBatchAllocTest, KeepingUpAllocatesNothing) {
    for (BatchConditionType mode : {N_EVENTS, N_US}) {
        SCOPED_TRACE(mode == N_EVENTS ? "by count" : "by time");
        auto camera = std::make_shared<TestEventCamera>();
        ASSERT_TRUE(camera->init());
        // Batches of 1000 events, or of 1000 us at an event a microsecond; blocks of 320.
        if (mode == N_EVENTS) camera->setBatchEventsNum(1000);
        if (mode == N_US) camera->setBatchEventsTime(1000);
        std::vector<Event2D> block(320);
        std::vector<Event2D> batch;
        uint64_t t = 0;
        uint64_t taken = 0;
        const auto round = [&] {
            for (Event2D& e : block) e.timestamp = t++;
            camera->feedBlock(block.data(), block.data() + block.size());
            while (camera->countBatches().queued() + camera->timeBatches().queued() > 0) {
                ASSERT_TRUE(camera->getNextBatch(batch));
                ASSERT_EQ(batch.size(), 1000u);
                ++taken;
            }
        };
        for (int i = 0; i < 20; ++i) round();  // warm-up: the storages come into circulation
        g_allocations = 0;
        g_counting = true;
        const uint64_t before = taken;
        for (int i = 0; i < 2000; ++i) round();
        g_counting = false;
        EXPECT_GT(taken - before, 600u);
        EXPECT_EQ(g_allocations.load(), 0u);
        camera->close();
    }
}

}  // namespace
}  // namespace quorvix::test
