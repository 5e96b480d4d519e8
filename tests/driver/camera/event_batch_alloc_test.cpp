// A consumer that keeps up with the batches costs no allocation: the storage
// of the batches it takes comes back for the next ones. Every operator new of
// this process is counted while blocks are cut into batches and taken.
#include "support/allocation_counter.h"
#include "support/test_event_camera.h"

#include <gtest/gtest.h>

#include <vector>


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
        startCountingAllocations();
        const uint64_t before = taken;
        for (int i = 0; i < 2000; ++i) round();
        const uint64_t allocations = stopCountingAllocations();
        EXPECT_GT(taken - before, 600u);
        EXPECT_EQ(allocations, 0u);
        camera->close();
    }
}

}  // namespace
}  // namespace quorvix::test
