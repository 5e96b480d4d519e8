// Cutting decoded blocks into batches by count and by time span, and handing
// them to threads waiting in getNextBatch, against the camera's lifecycle.
#include <gtest/gtest.h>

#include "driver/camera/camera_test_util.h"
#include "support/evt3_stream_builder.h"
#include "support/joined_thread.h"
#include "support/log_capture.h"
#include "support/test_event_camera.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace quorvix::test {
namespace {

using namespace std::chrono_literals;

std::vector<Event2D> at(const std::vector<uint64_t>& timestamps) {
    std::vector<Event2D> events;
    uint16_t x = 0;
    for (uint64_t t : timestamps) events.emplace_back(x++, 1, 1, t);
    return events;
}

std::vector<Event2D> pendingOf(const EventBatchSlot& slot) { return {slot.pendingBegin(), slot.pendingEnd()}; }

std::vector<uint64_t> timesOf(const std::vector<Event2D>& events) {
    std::vector<uint64_t> times;
    for (const auto& e : events) times.push_back(e.timestamp);
    return times;
}

std::vector<uint64_t> range(uint64_t from, uint64_t to) {
    std::vector<uint64_t> times;
    for (uint64_t t = from; t < to; ++t) times.push_back(t);
    return times;
}

// One row of a cutting table: the mode and size, the blocks fed one after the
// other, then what the pending batch holds and every batch handed over, oldest first.
struct CutCase {
    std::string name;
    BatchConditionType mode;
    uint64_t size;
    std::vector<std::vector<uint64_t>> blocks;
    std::vector<uint64_t> pending;
    std::vector<std::vector<uint64_t>> batches;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class BatchCutting : public ::testing::TestWithParam<CutCase> {};

TEST_P(BatchCutting, PendingHandOversAndLastBatch) {
    const CutCase& c = GetParam();
    auto camera = std::make_shared<TestEventCamera>();
    ASSERT_TRUE(camera->init());
    if (c.mode == N_EVENTS) camera->setBatchEventsNum(c.size);
    if (c.mode == N_US) camera->setBatchEventsTime(c.size);
    EventBatchSlot& slot = c.mode == N_EVENTS ? camera->countBatches() : camera->timeBatches();
    for (const auto& times : c.blocks) {
        auto block = at(times);
        camera->feedBlock(block.data(), block.data() + block.size());
    }
    EXPECT_EQ(timesOf(pendingOf(slot)), c.pending);
    EXPECT_EQ(slot.handOvers(), c.batches.size());
    // Not streaming: getNextBatch answers at once, with every queued batch in turn.
    std::vector<std::vector<uint64_t>> taken;
    std::vector<Event2D> batch = at({99});
    for (size_t i = 0; i < c.batches.size(); ++i) {
        EXPECT_TRUE(camera->getNextBatch(batch));
        taken.push_back(timesOf(batch));
    }
    EXPECT_EQ(taken, c.batches);
    EXPECT_EQ(camera->getNextBatch(batch), c.mode != NO_CONDITION);
    EXPECT_TRUE(batch.empty());  // taken once only
}

const uint64_t kMax = std::numeric_limits<uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Table, BatchCutting,
    ::testing::Values(
        // By count.
        CutCase{"FullBatchWaitsForTheNextBlock", N_EVENTS, 4, {{1, 2, 3, 4}}, {1, 2, 3, 4}, {}},
        CutCase{"NextBlockHandsItOver", N_EVENTS, 4, {{1, 2, 3, 4}, {5}}, {5}, {{1, 2, 3, 4}}},
        CutCase{"BlockOfMoreThanTwoBatches", N_EVENTS, 4, {range(0, 10)}, {8, 9}, {{0, 1, 2, 3}, {4, 5, 6, 7}}},
        CutCase{"CountZeroCutsSingleEvents", N_EVENTS, 0, {{1, 2, 3}}, {3}, {{1}, {2}}},
        CutCase{"NoConditionKeepsNothing", NO_CONDITION, 0, {{1, 2, 3}}, {}, {}},
        // By time span.
        CutCase{"EventAtTheCutStartsTheNextBatch", N_US, 10000, {{0, 5000, 10000, 15000}}, {10000, 15000},
                {{0, 5000}}},
        CutCase{"RunOfEmptySpansGivesOneEmptyBatch", N_US, 10000, {{0, 35000}}, {35000}, {{0}, {}}},
        CutCase{"GapOfLessThanTwoSpans", N_US, 10000, {{0, 15000}}, {15000}, {{0}}},
        CutCase{"NextBlockCutsFromThePendingBatch", N_US, 10000, {{10000, 15000}, {19999, 20000}}, {20000},
                {{10000, 15000, 19999}}},
        CutCase{"ClockGoingBackEndsThePendingBatch", N_US, 10000, {{50000, 55000}, {100, 200}}, {100, 200},
                {{50000, 55000}}},
        CutCase{"SpanZeroIsOneMicrosecond", N_US, 0, {{5, 5, 6}}, {6}, {{5, 5}}},
        CutCase{"HugeSpanNeverOverflows", N_US, kMax, {{1, 2}, {kMax - 1}}, {1, 2, kMax - 1}, {}},
        CutCase{"CutAtTheEndOfTheClock", N_US, 1, {{kMax - 1, kMax}}, {kMax}, {{kMax - 1}}},
        CutCase{"TenSecondGapWithOneMicrosecondSpans", N_US, 1, {{0, 10000000000ull}}, {10000000000ull},
                {{0}, {}}}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

// Lowering the count below what is pending: batches of exactly the new count
// go, oldest first, the rest stays pending. From 131071 pending events to a
// count of 1 this is one pass (it used to copy the rest back at every batch:
// seconds on the pipeline thread); the queue keeps the newest batches.
TEST(BatchCuttingChanges, LoweredCountHandsOverExactBatches) {
    auto camera = std::make_shared<TestEventCamera>();
    ASSERT_TRUE(camera->init());
    camera->setBatchEventsNum(10);
    auto first = at(range(0, 7));
    camera->feedBlock(first.data(), first.data() + first.size());
    camera->setBatchEventsNum(3);
    auto second = at({7});
    camera->feedBlock(second.data(), second.data() + second.size());
    EXPECT_EQ(camera->countBatches().handOvers(), 2u);
    EXPECT_EQ(timesOf(pendingOf(camera->countBatches())), (std::vector<uint64_t>{6, 7}));
    std::vector<Event2D> batch;
    camera->getNextBatch(batch);
    EXPECT_EQ(timesOf(batch), (std::vector<uint64_t>{0, 1, 2}));
    camera->getNextBatch(batch);
    EXPECT_EQ(timesOf(batch), (std::vector<uint64_t>{3, 4, 5}));

    camera = std::make_shared<TestEventCamera>();
    ASSERT_TRUE(camera->init());
    const uint64_t pending = 131071;
    auto many = at(range(100, 100 + pending));
    camera->setBatchEventsNum(pending + 1);
    camera->feedBlock(many.data(), many.data() + many.size());
    camera->setBatchEventsNum(1);
    auto one = at({1000000});
    camera->feedBlock(one.data(), one.data() + one.size());
    EXPECT_EQ(camera->countBatches().handOvers(), pending);
    ASSERT_EQ(camera->countBatches().queued(), EventBatchSlot::kMaxQueuedBatches);
    const uint64_t oldest = 100 + pending - EventBatchSlot::kMaxQueuedBatches;
    for (uint64_t t = oldest; t < 100 + pending; ++t) {
        camera->getNextBatch(batch);
        ASSERT_EQ(timesOf(batch), (std::vector<uint64_t>{t}));
    }
    EXPECT_EQ(timesOf(pendingOf(camera->countBatches())), (std::vector<uint64_t>{1000000}));
}

// A consumer's vector becomes the storage of a later batch with its events in
// it: batches smaller and larger than those events hold their own events only.
TEST(BatchCuttingChanges, ReturnedStorageKeepsNoneOfItsEvents) {
    auto camera = std::make_shared<TestEventCamera>();
    ASSERT_TRUE(camera->init());
    camera->setBatchEventsTime(10);
    const auto feed = [&](const std::vector<uint64_t>& times) {
        auto events = at(times);
        camera->feedBlock(events.data(), events.data() + events.size());
    };
    feed({1, 2, 3, 12});
    std::vector<Event2D> batch = at(std::vector<uint64_t>(500, 7777));
    ASSERT_TRUE(camera->getNextBatch(batch));
    EXPECT_EQ(timesOf(batch), (std::vector<uint64_t>{1, 2, 3}));
    feed({13, 25});
    feed({26, 41});
    feed(range(42, 51));
    feed({52});
    const std::vector<std::vector<uint64_t>> expected{{12, 13}, {25, 26}, range(41, 51)};
    for (const auto& times : expected) {
        ASSERT_TRUE(camera->getNextBatch(batch));
        EXPECT_EQ(timesOf(batch), times);
    }
    EXPECT_EQ(timesOf(pendingOf(camera->timeBatches())), (std::vector<uint64_t>{52}));
}

// Each mode keeps its own batches across a switch and back.
TEST(BatchCuttingChanges, ModeSwitchKeepsBothBatches) {
    auto camera = std::make_shared<TestEventCamera>();
    ASSERT_TRUE(camera->init());
    camera->setBatchEventsNum(4);
    auto a = at({1, 2});
    camera->feedBlock(a.data(), a.data() + a.size());
    camera->setBatchEventsTime(100);
    auto b = at({3, 4});
    camera->feedBlock(b.data(), b.data() + b.size());
    camera->setBatchEventsNum(4);
    auto c = at({5, 6});
    camera->feedBlock(c.data(), c.data() + c.size());
    EXPECT_EQ(timesOf(pendingOf(camera->countBatches())), (std::vector<uint64_t>{1, 2, 5, 6}));
    EXPECT_EQ(timesOf(pendingOf(camera->timeBatches())), (std::vector<uint64_t>{3, 4}));
}

// A random stream in random blocks, each spanning less than a batch: every
// batch is seen, so the batches and the last pending one must partition the
// stream exactly, with the sizes and spans the mode asks for.
TEST(BatchCuttingChanges, RandomBlocksPartitionTheStream) {
    std::mt19937_64 rng(11);
    for (BatchConditionType mode : {N_EVENTS, N_US}) {
        auto camera = std::make_shared<TestEventCamera>();
        ASSERT_TRUE(camera->init());
        const uint64_t size = 1000;
        if (mode == N_EVENTS) camera->setBatchEventsNum(size);
        if (mode == N_US) camera->setBatchEventsTime(size);
        EventBatchSlot& slot = mode == N_EVENTS ? camera->countBatches() : camera->timeBatches();
        std::vector<Event2D> stream;
        uint64_t t = 0;
        for (int i = 0; i < 100000; ++i) {
            t += rng() % 4;  // repeated timestamps too
            stream.emplace_back(static_cast<uint16_t>(i % 1280), 0, 0, t);
        }
        std::vector<Event2D> joined;
        std::vector<Event2D> batch;
        uint64_t seen = 0;
        for (size_t at_event = 0; at_event < stream.size();) {
            size_t n = std::min<size_t>(1 + rng() % 320, stream.size() - at_event);
            // Keep every block shorter than a span, so it completes at most one batch.
            while (n > 1 && stream[at_event + n - 1].timestamp - stream[at_event].timestamp >= size) --n;
            camera->feedBlock(stream.data() + at_event, stream.data() + at_event + n);
            at_event += n;
            if (slot.handOvers() != seen) {
                ASSERT_EQ(slot.handOvers(), seen + 1);
                seen = slot.handOvers();
                camera->getNextBatch(batch);
                ASSERT_FALSE(batch.empty());
                if (mode == N_EVENTS) {
                    ASSERT_EQ(batch.size(), size);
                } else {
                    ASSERT_LT(batch.back().timestamp - batch.front().timestamp, size);
                }
                joined.insert(joined.end(), batch.begin(), batch.end());
            }
        }
        EXPECT_GT(seen, 10u);
        joined.insert(joined.end(), slot.pendingBegin(), slot.pendingEnd());
        EXPECT_TRUE(sameEvents(joined, stream)) << "mode " << mode;
    }
}

// ---------------------------------------------------------------- waiting

class BatchWaiting : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(camera->init());
        ASSERT_TRUE(camera->start());  // streaming, but the source stays idle: blocks come from feed()
    }
    void TearDown() override { camera->close(); }

    void feed(const std::vector<uint64_t>& times) {
        auto block = at(times);
        camera->feedBlock(block.data(), block.data() + block.size());
    }

    // A thread in getNextBatch that records what it got.
    struct Waiter {
        std::vector<Event2D> out = at({42});
        std::atomic<bool> done{false};
        std::atomic<bool> result{false};
        std::thread thread;
        void run(EventCamera& camera) {
            thread = std::thread([this, &camera] {
                result = camera.getNextBatch(out);
                done = true;
            });
            std::this_thread::sleep_for(30ms);  // long enough to be waiting
        }
        void join() {
            if (thread.joinable()) thread.join();
        }
        ~Waiter() { join(); }
    };

    std::shared_ptr<TestEventCamera> camera = std::make_shared<TestEventCamera>();
};

TEST_F(BatchWaiting, BatchingOffAnswersFalseAtOnce) {
    std::vector<Event2D> out = at({1, 2});
    EXPECT_FALSE(camera->getNextBatch(out));
    EXPECT_TRUE(out.empty());
}

// Completed batches wait in order: a caller gets the oldest at once, and waits
// only when none is queued.
TEST_F(BatchWaiting, QueuedBatchesGoOldestFirst) {
    camera->setBatchEventsNum(2);
    feed({1, 2, 3});  // {1, 2} completed before anyone waits
    Waiter first;
    first.run(*camera);
    first.join();
    EXPECT_EQ(timesOf(first.out), (std::vector<uint64_t>{1, 2}));
    Waiter second;
    second.run(*camera);
    EXPECT_FALSE(second.done.load());
    feed({4, 5, 6, 7, 8});  // {3, 4}, {5, 6}, then {7, 8} stays pending
    second.join();
    EXPECT_EQ(timesOf(second.out), (std::vector<uint64_t>{3, 4}));
    std::vector<Event2D> out;
    EXPECT_TRUE(camera->getNextBatch(out));
    EXPECT_EQ(timesOf(out), (std::vector<uint64_t>{5, 6}));
}

// A stream that ends on its own (the device is gone, a transfer failed) wakes
// every waiter of both modes; the batches completed before are still there,
// then calls answer false at once, so that a loop on getNextBatch ends, until
// the next start; after close the answer is true and empty again.
TEST_F(BatchWaiting, StreamEndWakesEveryWaiterAndEndsTheLoop) {
    camera->setBatchEventsTime(10);
    Waiter time_waiter;
    time_waiter.run(*camera);
    camera->setBatchEventsNum(2);
    Waiter count_waiter;
    count_waiter.run(*camera);
    Evt3StreamBuilder stream;
    for (uint16_t x = 0; x < 5; ++x) stream.time(100 + x).single(x, 0, 1);
    camera->source()->push(stream.bytes());
    camera->source()->endStream();
    time_waiter.join();
    count_waiter.join();
    EXPECT_FALSE(time_waiter.result);  // nothing queued for it
    EXPECT_TRUE(time_waiter.out.empty());
    EXPECT_TRUE(count_waiter.result);
    EXPECT_EQ(count_waiter.out.size(), 2u);
    std::vector<Event2D> out = at({1});
    EXPECT_TRUE(camera->getNextBatch(out));
    EXPECT_EQ(out.size(), 2u);  // events 2 and 3; event 4 stays pending
    int answers = 0;
    while (camera->getNextBatch(out) && answers < 1000) ++answers;
    EXPECT_EQ(answers, 0);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(camera->stop());
    EXPECT_FALSE(camera->getNextBatch(out));  // stopping does not make a batch come
    ASSERT_TRUE(camera->init());
    ASSERT_TRUE(camera->start());
    Waiter again;
    again.run(*camera);
    EXPECT_FALSE(again.done.load());  // streaming again: it waits
    feed({200, 201});
    again.join();
    EXPECT_TRUE(again.result);
    EXPECT_EQ(again.out.size(), 2u);
    camera->source()->endStream();
    EXPECT_FALSE(camera->getNextBatch(out));
    EXPECT_TRUE(camera->close());
    EXPECT_TRUE(camera->getNextBatch(out));
    EXPECT_TRUE(out.empty());
}

// stop wakes every waiter of both modes; they get the untaken batch or nothing,
// and a call after stop returns at once.
TEST_F(BatchWaiting, StopWakesEveryWaiter) {
    camera->setBatchEventsTime(10);
    Waiter time_waiter;
    time_waiter.run(*camera);
    camera->setBatchEventsNum(2);
    Waiter count_a;
    Waiter count_b;
    count_a.run(*camera);
    count_b.run(*camera);
    feed({1, 2, 3});  // hands {1, 2} to one of the two count waiters
    ASSERT_TRUE(eventually([&] { return count_a.done.load() || count_b.done.load(); }));
    feed({4, 5});  // {3, 4} goes to the other count waiter, 5 stays pending
    ASSERT_TRUE(camera->stop());
    time_waiter.join();
    count_a.join();
    count_b.join();
    EXPECT_TRUE(time_waiter.result && count_a.result && count_b.result);
    EXPECT_TRUE(time_waiter.out.empty());
    std::vector<uint64_t> both = timesOf(count_a.out);
    const auto b = timesOf(count_b.out);
    both.insert(both.end(), b.begin(), b.end());
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both, (std::vector<uint64_t>{1, 2, 3, 4}));

    // After stop: at once, the untaken batch first, then nothing.
    feed({6, 7});
    std::vector<Event2D> out;
    EXPECT_TRUE(camera->getNextBatch(out));
    EXPECT_EQ(timesOf(out), (std::vector<uint64_t>{5, 6}));
    EXPECT_TRUE(camera->getNextBatch(out));
    EXPECT_TRUE(out.empty());
}

// A waiter on a mode that is switched away is still woken by stop.
TEST_F(BatchWaiting, ModeSwitchedWhileWaiting) {
    camera->setBatchEventsNum(2);
    Waiter waiter;
    waiter.run(*camera);
    camera->setBatchEventsTime(10);
    feed({1, 20});
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(waiter.done.load());
    ASSERT_TRUE(camera->stop());
    waiter.join();
    EXPECT_TRUE(waiter.result.load());
}

// Past the queue's bound (batches or bytes, whichever comes first) the oldest
// batches go; the streaming period ends with one warning line that says how many.
TEST_F(BatchWaiting, BoundDropsTheOldestWithOneLine) {
    struct Row {
        uint64_t count;
        uint64_t batches_fed;
        uint64_t kept;
    };
    const uint64_t big = (EventBatchSlot::kMaxQueuedBytes / sizeof(Event2D)) / 8;  // 8 fill the bytes
    bool first_row = true;
    for (const Row& row : {Row{1, EventBatchSlot::kMaxQueuedBatches + 75, EventBatchSlot::kMaxQueuedBatches},
                           Row{big, 10, 8}}) {
        SCOPED_TRACE(row.count);
        if (!first_row) {
            ASSERT_TRUE(camera->init());
            ASSERT_TRUE(camera->start());
        }
        first_row = false;
        camera->setBatchEventsNum(row.count);
        std::vector<Event2D> block(320);
        uint64_t t = 0;
        // One event more than the batches, so the last one is handed over.
        while (t < row.batches_fed * row.count + 1) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), row.batches_fed * row.count + 1 - t));
            for (size_t i = 0; i < n; ++i) block[i] = Event2D(0, 0, 1, t++);
            camera->feedBlock(block.data(), block.data() + n);
        }
        EXPECT_EQ(camera->countBatches().queued(), row.kept);
        LogCapture log;
        ASSERT_TRUE(camera->stop());
        const std::string lines = log.stop();
        const std::string line =
            "Batches by count: " + std::to_string(row.batches_fed - row.kept) + " dropped while streaming";
        EXPECT_TRUE(contains(lines, line)) << lines;
        EXPECT_EQ(lines.find("dropped", lines.find("dropped") + 1), std::string::npos) << lines;
        std::vector<Event2D> out;
        camera->getNextBatch(out);
        ASSERT_EQ(out.size(), row.count);
        EXPECT_EQ(out.front().timestamp, (row.batches_fed - row.kept) * row.count);  // the oldest kept
        camera->close();
    }
}

// close empties every batch and wakes all waiters with nothing.
TEST_F(BatchWaiting, CloseWakesWithNothing) {
    // Only a partial batch: a complete one could be taken by a waiter before close runs.
    camera->setBatchEventsNum(2);
    feed({1});
    Waiter a;
    Waiter b;
    a.run(*camera);
    b.run(*camera);
    ASSERT_TRUE(camera->close());
    a.join();
    b.join();
    EXPECT_TRUE(a.result && b.result);
    EXPECT_TRUE(a.out.empty());
    EXPECT_TRUE(b.out.empty());
    EXPECT_EQ(camera->countBatches().pendingSize(), 0u);
}

// Partial batches survive stop and go on filling after init and start; the size survives too.
TEST_F(BatchWaiting, PartialBatchSurvivesStop) {
    camera->setBatchEventsNum(3);
    feed({1, 2});
    ASSERT_TRUE(camera->stop());
    ASSERT_TRUE(camera->init());
    ASSERT_TRUE(camera->start());
    Waiter waiter;
    waiter.run(*camera);
    feed({3, 4});
    waiter.join();
    EXPECT_EQ(timesOf(waiter.out), (std::vector<uint64_t>{1, 2, 3}));
}

// Through the whole pipeline: every batch a consumer receives is an exact
// slice of the ground truth, of the asked count or within the asked span.
TEST(BatchStreaming, BatchesAreExactSlicesOfTheStream) {
    Evt3StreamBuilder builder;
    std::vector<Event2D> events;
    for (uint32_t i = 0; i < 60000; ++i) events.emplace_back(static_cast<uint16_t>(i % 1280), i % 720, 1, 10 + i);
    builder.events(events);
    const auto bytes = builder.bytes();
    const auto& truth = builder.expectedEvents();
    ASSERT_EQ(truth.size(), events.size());
    for (BatchConditionType mode : {N_EVENTS, N_US}) {
        auto camera = std::make_shared<TestEventCamera>();
        ASSERT_TRUE(camera->init());
        const uint64_t size = 997;
        if (mode == N_EVENTS) camera->setBatchEventsNum(size);
        if (mode == N_US) camera->setBatchEventsTime(size);
        ASSERT_TRUE(camera->start());
        std::vector<std::vector<Event2D>> received;
        JoinedThread consumer(
            [&] {
                std::vector<Event2D> batch;
                while (camera->getNextBatch(batch) && !batch.empty()) received.push_back(batch);
            },
            [&] { camera->stop(); });
        std::this_thread::sleep_for(20ms);
        for (size_t offset = 0; offset < bytes.size(); offset += 4096) {
            camera->source()->push(bytes.data() + offset, std::min<size_t>(4096, bytes.size() - offset));
            std::this_thread::sleep_for(200us);
        }
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(camera->stop());
        consumer.join();
        ASSERT_FALSE(received.empty());
        for (const auto& batch : received) {
            const size_t index = batch.front().timestamp - 10;  // one event per microsecond
            ASSERT_LE(index + batch.size(), truth.size());
            EXPECT_TRUE(sameEvents(batch, std::vector<Event2D>(truth.begin() + index,
                                                               truth.begin() + index + batch.size())));
            if (mode == N_EVENTS) {
                EXPECT_EQ(batch.size(), size);
            } else {
                EXPECT_LT(batch.back().timestamp - batch.front().timestamp, size);
            }
        }
        camera->close();
    }
}

// A consumer that asks again as soon as it has a batch receives every event
// exactly once and in order, whatever the stream's shape: sparse bursts (a
// block that ends a batch and crosses a gap used to replace it with an empty
// one), dense blocks of several spans, and bursts of random density.
struct Shape {
    const char* name;
    std::vector<Event2D> (*make)();
    uint64_t count;
    uint64_t span;
};

std::vector<Event2D> sparseBursts() {
    std::vector<Event2D> events;
    for (uint64_t burst = 0; burst < 30; ++burst) {
        for (uint16_t i = 0; i < 50; ++i) {
            events.emplace_back(i, static_cast<uint16_t>(burst), 1, 1000 + burst * 30000 + i);
        }
    }
    return events;
}

std::vector<Event2D> denseBlocks() {
    std::vector<Event2D> events;
    for (uint32_t i = 0; i < 9000; ++i) events.emplace_back(static_cast<uint16_t>(i % 1280), i % 720, i % 2, 10 + i);
    return events;
}

std::vector<Event2D> randomBursts() {
    std::mt19937_64 rng(5);
    std::vector<Event2D> events;
    uint64_t t = 10;
    for (uint32_t i = 0; i < 20000; ++i) {
        t += rng() % 500 == 0 ? 20000 + rng() % 50000 : rng() % 3;
        events.emplace_back(static_cast<uint16_t>(rng() % 1280), static_cast<uint16_t>(rng() % 720), rng() % 2, t);
    }
    return events;
}

TEST(BatchStreaming, KeepingUpReceivesEveryEventOnce) {
    const Shape shapes[] = {{"sparse", sparseBursts, 20, 10000},
                            {"dense", denseBlocks, 100, 100},
                            {"random", randomBursts, 257, 1000}};
    for (const Shape& shape : shapes) {
        Evt3StreamBuilder builder;
        builder.events(shape.make());
        const std::vector<Event2D> truth = builder.expectedEvents();
        const std::vector<uint8_t> stream = evt3Bytes(builder.takeWords());
        // One event more in a buffer of its own: once this test's callback has seen it,
        // the batching handler is done with the stream, whatever order the two run in
        // (a stop skips what is left of a block).
        builder.events({Event2D(0, 0, 1, truth.back().timestamp + 1)});
        const std::vector<uint8_t> marker = evt3Bytes(builder.takeWords());
        for (BatchConditionType mode : {N_EVENTS, N_US}) {
            SCOPED_TRACE(std::string(shape.name) + (mode == N_EVENTS ? " by count" : " by time"));
            auto camera = std::make_shared<TestEventCamera>();
            ASSERT_TRUE(camera->init());
            if (mode == N_EVENTS) camera->setBatchEventsNum(shape.count);
            if (mode == N_US) camera->setBatchEventsTime(shape.span);
            EventBatchSlot& slot = mode == N_EVENTS ? camera->countBatches() : camera->timeBatches();
            ASSERT_TRUE(camera->start());
            std::atomic<bool> stopped{false};
            std::vector<Event2D> received;
            Collected decoded;  // before the consumer, whose early exit stops the camera that fills it
            JoinedThread consumer(
                [&] {
                    std::vector<Event2D> batch;
                    while (camera->getNextBatch(batch)) {
                        received.insert(received.end(), batch.begin(), batch.end());
                        if (stopped.load() && slot.queued() == 0) break;
                    }
                },
                [&] {
                    stopped = true;
                    camera->stop();
                });
            camera->registerEventBatchCallback([&](Event2D* f, Event2D* l) { decoded.events(f, l); });
            camera->source()->push(stream);
            camera->source()->push(marker);
            // Everything decoded: the events handed over and the pending ones make up the stream.
            ASSERT_TRUE(eventually([&] { return decoded.eventCount() == truth.size() + 1; }));
            ASSERT_TRUE(camera->stop());
            stopped = true;
            consumer.join();
            received.insert(received.end(), slot.pendingBegin(), slot.pendingEnd());
            ASSERT_GE(received.size(), truth.size());
            EXPECT_LE(received.size(), truth.size() + 1);  // with or without the marker
            received.resize(truth.size());
            EXPECT_TRUE(sameEvents(received, truth));
            camera->close();
        }
    }
}

}  // namespace
}  // namespace quorvix::test
