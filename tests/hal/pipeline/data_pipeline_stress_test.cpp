// Streaming through the pipeline while other threads register and unregister
// callbacks and the owner stops and restarts it. Meant for ThreadSanitizer too.
#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/data_stream/evt3_decoder.h>
#include <quorvix/hal/pipeline/data_pipeline.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "support/evt3_stream_builder.h"
#include "support/memory_data_transfer.h"

namespace quorvix::test {
namespace {

using namespace std::chrono_literals;

TEST(DataPipelineStressTest, StreamsInOrderWhileCallbacksComeAndGo) {
    // Every restart replays the feed from its start, which the decoder reports as a clock rollback.
    Logger::Instance().setLogLevel(LOG_ERROR);
    const std::vector<uint8_t> stream = makeEvt3Mix(Evt3Mix::kRealistic, 200000, 17, false).bytes();
    constexpr size_t kInFlight = 10;
    auto owned = std::make_unique<MemoryDataTransfer>(8192, kInFlight);
    MemoryDataTransfer* source = owned.get();
    source->setFeed(stream.data(), stream.size(), 8192, 1000, kInFlight, true);
    DataPipeline pipeline("stress_pipeline");
    pipeline.setSource(std::move(owned));
    pipeline.setDecoder(std::make_unique<EVT3Decoder>(1280, 720));

    std::atomic<bool> stopped{true};
    std::atomic<int> violations{0};
    std::atomic<uint64_t> events{0};
    std::atomic<uint64_t> buffers{0};
    size_t expected_offset = 0;  // touched by the pipeline thread only, and reset while it is joined
    pipeline.registerRawBufferCallback([&](const DataPipeline::Buffer& b) {
        if (stopped) ++violations;
        if (expected_offset == stream.size()) expected_offset = 0;
        // Within one run the buffers are consecutive slices of the feed.
        if (expected_offset + b.size() > stream.size() ||
            std::memcmp(b.data(), stream.data() + expected_offset, b.size()) != 0) {
            ++violations;
        }
        expected_offset += b.size();
        ++buffers;
    });
    pipeline.registerEventCallback([&](Event2D* f, Event2D* l) {
        if (stopped) ++violations;
        events += static_cast<uint64_t>(l - f);
    });

    std::atomic<bool> churn{true};
    auto churner = [&](unsigned seed) {
        std::mt19937 rng(seed);
        while (churn) {
            auto gone = std::make_shared<std::atomic<bool>>(false);
            const unsigned kind = rng() % 3;
            uint32_t id = 0;
            if (kind == 0) {
                id = pipeline.registerEventCallback([gone, &violations](Event2D* f, Event2D* l) {
                    if (*gone || f >= l) ++violations;
                });
            } else if (kind == 1) {
                id = pipeline.registerTriggerCallback([gone, &violations](const EventTriggerIn& t) {
                    if (*gone || t.polarity > 2) ++violations;
                });
            } else {
                id = pipeline.registerRawBufferCallback([gone, &violations](const DataPipeline::Buffer& b) {
                    if (*gone || b.empty()) ++violations;
                });
            }
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
            const bool removed = kind == 0   ? pipeline.unregisterEventCallback(id)
                                 : kind == 1 ? pipeline.unregisterTriggerCallback(id)
                                             : pipeline.unregisterRawBufferCallback(id);
            // Once unregister has returned, the callback never runs again.
            *gone = true;
            if (!removed) ++violations;
        }
    };
    std::thread a(churner, 1), b(churner, 2);

    for (int cycle = 0; cycle < 25; ++cycle) {
        expected_offset = 0;
        stopped = false;
        pipeline.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + cycle % 7));
        pipeline.stop();
        stopped = true;
        // Nothing is held any more: every buffer is back in the pool, which never grew.
        EXPECT_EQ(source->freeBuffers(), kInFlight) << "cycle " << cycle;
    }
    churn = false;
    a.join();
    b.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_GT(buffers.load(), 25u);
    EXPECT_GT(events.load(), 0u);
    Logger::Instance().setLogLevel(LOG_INFO);
}

// Four threads start, stop and replace the source and the decoder of one
// pipeline at random. Each of them replaces only what no stop is still using,
// and start and stop never overlap.
TEST(DataPipelineStressTest, LifecycleCallsFromSeveralThreadsTakeTurns) {
    Logger::Instance().setLogLevel(LOG_ERROR);
    const std::vector<uint8_t> stream = makeEvt3Mix(Evt3Mix::kRealistic, 20000, 5, false).bytes();
    auto makeSource = [&] {
        auto source = std::make_unique<MemoryDataTransfer>(4096, 4);
        source->setFeed(stream.data(), stream.size(), 4096, 1000, 4);
        return source;
    };
    DataPipeline pipeline("lifecycle_pipeline");
    pipeline.setSource(makeSource());
    pipeline.setDecoder(std::make_unique<EVT3Decoder>(1280, 720));
    std::atomic<uint64_t> events{0};
    pipeline.registerEventCallback([&](Event2D* f, Event2D* l) { events += static_cast<uint64_t>(l - f); });

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int kRounds = 60;
#else
    constexpr int kRounds = 400;
#endif
    auto worker = [&](unsigned seed) {
        std::mt19937 rng(seed);
        for (int round = 0; round < kRounds; ++round) {
            switch (rng() % 4) {
                case 0: pipeline.start(); break;
                case 1: pipeline.stop(); break;
                case 2: pipeline.setSource(makeSource()); break;
                default: pipeline.setDecoder(std::make_unique<EVT3Decoder>(1280, 720)); break;
            }
            if (rng() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
        }
    };
    std::vector<std::thread> threads;
    for (unsigned seed = 1; seed <= 4; ++seed) threads.emplace_back(worker, seed);
    for (auto& thread : threads) thread.join();
    pipeline.stop();
    // Still whole: it streams again after the storm.
    pipeline.setSource(makeSource());
    const uint64_t before = events.load();
    pipeline.start();
    for (int i = 0; i < 5000 && events.load() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pipeline.stop();
    EXPECT_GT(events.load(), before);
    Logger::Instance().setLogLevel(LOG_INFO);
}

}  // namespace
}  // namespace quorvix::test
