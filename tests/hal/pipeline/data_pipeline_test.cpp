// The data pipeline between an in-memory source and the EVT 3.0 decoder:
// refusals, registries, order of delivery, stop and restart, failing callbacks.
#include <quorvix/hal/data_stream/evt3_decoder.h>
#include <quorvix/hal/pipeline/data_pipeline.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/evt3_stream_builder.h"
#include "support/log_capture.h"
#include "support/memory_data_transfer.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVIX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORVIX_TEST_SANITIZED 1
#endif
#endif

namespace quorvix::test {
namespace {

using namespace std::chrono_literals;

// A source that says when it is destroyed.
class TracedSource : public MemoryDataTransfer {
public:
    explicit TracedSource(std::atomic<bool>& destroyed) : MemoryDataTransfer(64, 4), destroyed_(destroyed) {}
    ~TracedSource() override { destroyed_ = true; }

private:
    std::atomic<bool>& destroyed_;
};

class DataPipelineTest : public ::testing::Test {
protected:
    DataPipeline pipeline{"test_pipeline"};
    MemoryDataTransfer* source = nullptr;

    void SetUp() override {
        // Buffers large enough for streams of many blocks.
        auto owned = std::make_unique<MemoryDataTransfer>(1u << 20, 4);
        source = owned.get();
        pipeline.setSource(std::move(owned));
        pipeline.setDecoder(std::make_unique<EVT3Decoder>(1280, 720));
    }

    // A raw-buffer callback that holds its first buffer until release is set.
    void holdFirstBuffer(std::atomic<int>& seen, std::atomic<bool>& release) {
        pipeline.registerRawBufferCallback([&seen, &release](const DataPipeline::Buffer&) {
            ++seen;
            // Bounded: a test that fails before its release would hang its stop.
            eventually([&] { return release.load(); }, 30000ms);
        });
    }

    // Stops while that callback holds its buffer, then lets it go.
    void stopWhileHeld(std::atomic<bool>& release) {
        std::thread stopper([&] { pipeline.stop(); });
        std::this_thread::sleep_for(30ms);
        release = true;
        stopper.join();
    }

    // Logs what fn writes to the log.
    template <typename Fn>
    static std::string logged(Fn fn) {
        ::testing::internal::CaptureStderr();
        fn();
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(DataPipelineTest, StartIsRefusedWithoutSourceOrDecoderOrWhenRunning) {
    DataPipeline bare("event_camera_pipeline");
    EXPECT_NE(logged([&] { bare.start(); }).find("Pipeline event_camera_pipeline has no source"), std::string::npos);
    std::atomic<bool> destroyed{false};
    bare.setSource(std::make_unique<TracedSource>(destroyed));
    EXPECT_NE(logged([&] { bare.start(); }).find("Pipeline event_camera_pipeline has no decoder"), std::string::npos);
    bare.setDecoder(std::make_unique<EVT3Decoder>(1280, 720));
    bare.setDecoder(nullptr);  // takes the null decoder
    EXPECT_NE(logged([&] { bare.start(); }).find("has no decoder"), std::string::npos);
    bare.stop();  // never started: nothing
    bare.stop();
    EXPECT_FALSE(destroyed.load());

    pipeline.start();
    EXPECT_EQ(source->starts(), 1);
    const std::string again = logged([&] { pipeline.start(); });
    EXPECT_NE(again.find("Pipeline test_pipeline is already running"), std::string::npos);
    EXPECT_EQ(again.find("already running", again.find("already running") + 1), std::string::npos) << "once";
    EXPECT_EQ(source->starts(), 1);
    EXPECT_TRUE(source->isRunning());
    pipeline.stop();
    pipeline.stop();
    EXPECT_EQ(source->stops(), 1);
}

TEST_F(DataPipelineTest, SourceAndDecoderCannotBeReplacedWhileRunning) {
    pipeline.start();
    std::atomic<bool> offered_destroyed{false};
    EXPECT_NE(logged([&] { pipeline.setSource(std::make_unique<TracedSource>(offered_destroyed)); })
                  .find("Cannot set source while pipeline is running"),
              std::string::npos);
    EXPECT_TRUE(offered_destroyed.load());
    auto offered = std::make_unique<EVT3Decoder>(1280, 720);
    EVT3Decoder* offered_raw = offered.get();
    EXPECT_NE(logged([&] { pipeline.setDecoder(std::move(offered)); }).find("Cannot set decoder while pipeline is running"),
              std::string::npos);
    EXPECT_NE(pipeline.decoder_.get(), offered_raw);
    // The kept source still feeds the pipeline.
    std::atomic<int> buffers{0};
    pipeline.registerRawBufferCallback([&](const DataPipeline::Buffer&) { ++buffers; });
    source->push({1, 2});
    EXPECT_TRUE(eventually([&] { return buffers.load() == 1; }));
    pipeline.stop();

    // Stopped: a new source is taken and the old one destroyed.
    std::atomic<bool> replaced_destroyed{false};
    pipeline.setSource(std::make_unique<TracedSource>(replaced_destroyed));
    pipeline.setSource(nullptr);
    EXPECT_TRUE(replaced_destroyed.load());
}

TEST_F(DataPipelineTest, EachRegistryCountsItsOwnIds) {
    EXPECT_EQ(pipeline.registerEventCallback([](Event2D*, Event2D*) {}), 0u);
    EXPECT_EQ(pipeline.registerTriggerCallback([](const EventTriggerIn&) {}), 0u);
    EXPECT_EQ(pipeline.registerRawBufferCallback([](const DataPipeline::Buffer&) {}), 0u);
    EXPECT_EQ(pipeline.registerEventCallback(nullptr), 1u);  // an empty function gets an id too
    EXPECT_EQ(pipeline.registerTriggerCallback([](const EventTriggerIn&) {}), 1u);
    EXPECT_TRUE(pipeline.unregisterEventCallback(0));
    EXPECT_FALSE(pipeline.unregisterEventCallback(0));
    EXPECT_FALSE(pipeline.unregisterEventCallback(7));
    EXPECT_FALSE(pipeline.unregisterRawBufferCallback(1));
    EXPECT_TRUE(pipeline.unregisterTriggerCallback(1));
    EXPECT_EQ(pipeline.registerEventCallback([](Event2D*, Event2D*) {}), 2u);  // ids are not reused
}

TEST_F(DataPipelineTest, RawBufferThenEventsThenTriggersInArrivalOrder) {
    std::mutex mutex;
    std::string trace;
    auto note = [&](const std::string& s) {
        std::lock_guard<std::mutex> lock(mutex);
        trace += s;
    };
    pipeline.registerRawBufferCallback([&](const DataPipeline::Buffer& b) { note("R" + std::to_string(b.size()) + " "); });
    pipeline.registerEventCallback([&](Event2D* f, Event2D* l) { note("E" + std::to_string(l - f) + " "); });
    pipeline.registerTriggerCallback([&](const EventTriggerIn& t) { note("T" + std::to_string(t.id) + " "); });
    pipeline.registerEventCallback(nullptr);
    pipeline.start();

    Evt3StreamBuilder a;
    a.time(10).single(1, 1, 1).single(2, 1, 1).trigger(0, 3);
    Evt3StreamBuilder b;
    b.time(20).vector(0, 2, 0, 0x7);
    source->push(a.bytes());
    source->push(b.bytes());
    source->push({});  // empty: reaches nobody
    source->push(evt3Bytes({evt3Word(0xA, 0x501)}));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return trace.find("T5") != std::string::npos;
    }));
    pipeline.stop();
    EXPECT_EQ(trace, "R12 E2 T3 R14 E3 R2 T5 ");
}

TEST_F(DataPipelineTest, DecoderCountsWithoutAnyCallback) {
    DecodeCounters counters;
    pipeline.decoder_->counters_ = &counters;
    pipeline.start();
    Evt3StreamBuilder b;
    b.time(1).single(1, 1, 0).single(2, 1, 0).single(3, 1, 0);
    source->push(b.bytes());
    EXPECT_TRUE(eventually([&] { return counters.events.load() == 3; }));
    EXPECT_EQ(counters.bytes.load(), b.bytes().size());
    pipeline.stop();
    pipeline.decoder_->counters_ = nullptr;
}

TEST_F(DataPipelineTest, StopWithBuffersQueuedProcessesAtMostOneMore) {
    std::atomic<int> seen{0};
    std::atomic<bool> release{false};
    holdFirstBuffer(seen, release);
    pipeline.start();
    for (int i = 0; i < 6; ++i) source->push({1, 2, 3, 4});
    ASSERT_TRUE(eventually([&] { return seen.load() == 1; }));
    stopWhileHeld(release);
    EXPECT_LE(seen.load(), 2);
    EXPECT_EQ(source->freeBuffers(), 4u) << "queued buffers go back to the pool, down to its first count";
    source->push({1});  // stopped: dropped
    std::this_thread::sleep_for(20ms);
    EXPECT_LE(seen.load(), 2);
}

// A source whose transfers still held data as it stopped: it hands that over
// while the pipeline stops, and the stop's one line names those bytes with the
// backlog's, so none is lost without a count.
class LeftoverSource : public MemoryDataTransfer {
public:
    LeftoverSource() : MemoryDataTransfer(1u << 20, 4) {}
    void stop() override {
        if (isRunning()) push(std::vector<uint8_t>(1000, 0x5A));
        MemoryDataTransfer::stop();
    }
};

TEST_F(DataPipelineTest, StopNamesWhatTheSourceHandsOverAsItStops) {
    auto owned = std::make_unique<LeftoverSource>();
    LeftoverSource* leftover = owned.get();
    pipeline.setSource(std::move(owned));
    std::atomic<int> seen{0};
    std::atomic<bool> release{false};
    holdFirstBuffer(seen, release);
    pipeline.start();
    for (int i = 0; i < 3; ++i) leftover->push(std::vector<uint8_t>(100, 0x5A));
    ASSERT_TRUE(eventually([&] { return seen.load() == 1; }));
    const std::string lines = logged([&] { stopWhileHeld(release); });
    // The buffer in progress at the stop may be the second one.
    const bool two_queued = lines.find("stop left 1200 bytes in 3 buffers undecoded") != std::string::npos;
    const bool one_queued = lines.find("stop left 1100 bytes in 2 buffers undecoded") != std::string::npos;
    EXPECT_TRUE(two_queued || one_queued) << lines;
    EXPECT_EQ(lines.find("stop left", lines.find("stop left") + 1), std::string::npos) << "one line: " << lines;
    EXPECT_TRUE(contains(lineWith(lines, "stop left"), "WARN")) << "a backlog is a warning: " << lines;
}

// A consumer that keeps up leaves only what the transfers held as the stop
// came: the stream's normal tail, counted exactly at the info level, never a warning.
TEST_F(DataPipelineTest, StopOfAConsumerThatKeepsUpNamesTheTailAsInfo) {
    auto owned = std::make_unique<LeftoverSource>();
    LeftoverSource* leftover = owned.get();
    pipeline.setSource(std::move(owned));
    std::atomic<int> seen{0};
    pipeline.registerRawBufferCallback([&](const DataPipeline::Buffer&) { ++seen; });
    pipeline.start();
    leftover->push(std::vector<uint8_t>(100, 0x5A));
    ASSERT_TRUE(eventually([&] { return seen.load() == 1; }));
    const std::string lines = logged([&] { pipeline.stop(); });
    EXPECT_TRUE(contains(lines, "stop left 1000 bytes in 1 buffers undecoded")) << lines;
    EXPECT_TRUE(contains(lineWith(lines, "stop left"), "INFO")) << lines;
    EXPECT_FALSE(contains(lines, "WARN")) << lines;
}

// A source that hands over its transfers' tail as it stops (empty and null
// buffers among it, as cancelled transfers may leave), and only then lets a
// held consumer go: the stop has seen that consumer busy.
class TailSource : public MemoryDataTransfer {
public:
    explicit TailSource(std::vector<int> tail) : MemoryDataTransfer(1u << 20, 8), tail_(std::move(tail)) {}
    void stop() override {
        if (isRunning()) handOver(tail_);
        release_ = true;
        MemoryDataTransfer::stop();
    }
    // Buffers of these sizes, -1 for a null one.
    void handOver(const std::vector<int>& sizes) {
        for (const int size : sizes) {
            if (size < 0) {
                pushBuffer(nullptr);
            } else {
                push(std::vector<uint8_t>(static_cast<size_t>(size), 0x5A));
            }
        }
    }
    std::atomic<bool> release_{false};

private:
    const std::vector<int> tail_;
};

// The stop's line: a warning only for buffers queued behind a busy consumer;
// the tail alone at the info level, whatever the consumer is doing; empty and
// null buffers and the stream's end counted as nothing.
TEST_F(DataPipelineTest, StopWarnsOnlyForBuffersQueuedBehindABusyConsumer) {
    const std::string tail_line = "stop left 1000 bytes in 1 buffers undecoded, the stream's tail";
    const struct Case {
        const char* name;
        bool busy;                // a raw-buffer callback holds a first buffer through the stop
        std::vector<int> queued;  // sizes handed over behind it; -1 a null buffer
        bool stream_ended;        // the source's end queued behind it
        std::vector<int> tail;    // handed over as the source stops
        std::string line;         // "" for none
        const char* level;
    } cases[] = {
        {"busy, nothing queued, a tail", true, {}, false, {1000}, tail_line, "INFO"},
        {"busy, nothing queued, no tail", true, {}, false, {}, "", ""},
        {"busy, the stream's end queued, a tail", true, {}, true, {1000}, tail_line, "INFO"},
        {"busy, empty and null buffers queued, a tail", true, {0, -1, 0}, false, {1000}, tail_line, "INFO"},
        {"busy, empty and null buffers in the tail", true, {}, false, {0, -1, 1000, 0}, tail_line, "INFO"},
        {"busy, a tail of empty and null buffers", true, {}, false, {0, -1}, "", ""},
        {"idle, a tail of empty and null buffers", false, {}, false, {0, -1, 0}, "", ""},
        {"busy, two queued among empty ones, a tail", true, {100, 0, 100}, false, {0, 1000},
         "stop left 1200 bytes in 3 buffers undecoded", "WARN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataPipeline tested("tail_pipeline");
        auto owned = std::make_unique<TailSource>(c.tail);
        TailSource* tail = owned.get();
        tested.setSource(std::move(owned));
        tested.setDecoder(std::make_unique<EVT3Decoder>(1280, 720));
        std::atomic<int> seen{0};
        tested.registerRawBufferCallback([&](const DataPipeline::Buffer&) {
            ++seen;
            // Bounded, so that a stop that never comes fails the case instead of hanging it.
            eventually([&] { return tail->release_.load(); }, 30000ms);
        });
        ASSERT_TRUE(tested.start());
        if (c.busy) {
            tail->push(std::vector<uint8_t>(100, 0x5A));
            ASSERT_TRUE(eventually([&] { return seen.load() == 1; }));
            tail->handOver(c.queued);
            if (c.stream_ended) tail->endStream();
        }
        const std::string lines = logged([&] { tested.stop(); });
        EXPECT_EQ(seen.load(), c.busy ? 1 : 0);
        if (c.line.empty()) {
            EXPECT_FALSE(contains(lines, "stop left")) << lines;
            continue;
        }
        EXPECT_EQ(occurrences(lines, "stop left"), 1u) << lines;
        EXPECT_TRUE(contains(lines, c.line)) << lines;
        EXPECT_TRUE(contains(lineWith(lines, "stop left"), c.level)) << lines;
    }
}

// The process's resident bytes now.
size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A consumer far behind the source: stop says in one line what it left
// undecoded, the pool gives back what it made beyond its first count, and the
// memory of the backlog leaves the process.
TEST_F(DataPipelineTest, StopReportsTheBacklogAndGivesItsMemoryBack) {
    constexpr int kBacklog = 150;
    std::atomic<int> seen{0};
    std::atomic<bool> release{false};
    holdFirstBuffer(seen, release);
    pipeline.start();
    const std::vector<uint8_t> megabyte(1u << 20, 0x5A);
    const size_t before = residentBytes();
    for (int i = 0; i < kBacklog + 1; ++i) source->push(megabyte);
    ASSERT_TRUE(eventually([&] { return seen.load() == 1; }));
    const size_t peak = residentBytes();
    const std::string lines = logged([&] { stopWhileHeld(release); });
    EXPECT_LE(seen.load(), 2);
    // The buffer in progress when stop came may or may not be the one after the first.
    const bool one_left = lines.find("stop left " + std::to_string(kBacklog * (1u << 20)) + " bytes in " +
                                     std::to_string(kBacklog) + " buffers undecoded") != std::string::npos;
    const bool two_left = lines.find("stop left " + std::to_string((kBacklog - 1) * (1u << 20)) + " bytes in " +
                                     std::to_string(kBacklog - 1) + " buffers undecoded") != std::string::npos;
    EXPECT_TRUE(one_left || two_left) << lines;
    EXPECT_EQ(source->freeBuffers(), 4u);
#if defined(__GLIBC__) && !defined(QUORVIX_TEST_SANITIZED)
    // The sanitizers keep freed memory in their own allocators; glibc's is the one the library ships with.
    const size_t after = residentBytes();
    ASSERT_GT(peak, before + 100u * (1u << 20));
    EXPECT_LT(after, before + (peak - before) / 4) << "resident before " << before << ", at the peak " << peak
                                                     << ", after stop " << after;
#else
    (void)before;
    (void)peak;
#endif
    // Started again, the pool serves from its first count.
    pipeline.start();
    pipeline.stop();
    EXPECT_EQ(source->freeBuffers(), 4u);
}

TEST_F(DataPipelineTest, CallbacksSurviveARestart) {
    std::atomic<int> events{0};
    pipeline.registerEventCallback([&](Event2D* f, Event2D* l) { events += static_cast<int>(l - f); });
    Evt3StreamBuilder b;
    b.time(1).single(1, 1, 0);
    pipeline.start();
    source->push(b.bytes());
    ASSERT_TRUE(eventually([&] { return events.load() == 1; }));
    pipeline.stop();
    pipeline.start();
    EXPECT_EQ(source->starts(), 2);
    source->push(evt3Bytes({evt3Word(0x2, 5)}));
    EXPECT_TRUE(eventually([&] { return events.load() == 2; }));
    pipeline.stop();
}

TEST_F(DataPipelineTest, AThrowingCallbackIsLoggedAndTheStreamGoesOn) {
    std::atomic<int> buffers{0};
    pipeline.registerRawBufferCallback([&](const DataPipeline::Buffer&) {
        if (++buffers == 1) throw std::runtime_error("consumer broke");
    });
    std::atomic<int> events{0};
    pipeline.registerEventCallback([&](Event2D* f, Event2D* l) { events += static_cast<int>(l - f); });
    pipeline.registerTriggerCallback([](const EventTriggerIn&) { throw 42; });
    Evt3StreamBuilder b;
    b.time(1).single(1, 1, 0).trigger(0, 1);
    const std::string log = logged([&] {
        pipeline.start();
        source->push(b.bytes());  // the raw-buffer callback throws: decoded all the same
        source->push(b.bytes());  // the trigger callback throws after the event
        source->push(evt3Bytes({evt3Word(0x2, 9)}));
        EXPECT_TRUE(eventually([&] { return events.load() == 3; }));
        pipeline.stop();
    });
    EXPECT_NE(log.find("Pipeline test_pipeline: raw-buffer callback 0 threw: consumer broke"), std::string::npos) << log;
    EXPECT_NE(log.find("Pipeline test_pipeline: trigger callback 0 threw: unknown exception"), std::string::npos);
    EXPECT_NE(log.find("Pipeline test_pipeline: trigger callback 0 threw 1 more times"), std::string::npos);
    EXPECT_EQ(log.find("raw-buffer callback 0 threw 0"), std::string::npos) << "it threw once only";
    EXPECT_EQ(buffers.load(), 3);
}

// Callbacks that throw on every call, beside counting ones: every event and
// trigger of every block reaches the counting ones, and each thrower costs one
// line per streaming period plus its count at stop.
TEST_F(DataPipelineTest, ThrowingCallbacksCostOnlyThemselves) {
    std::atomic<int> throwing_event_calls{0};
    std::atomic<int> throwing_trigger_calls{0};
    std::atomic<uint64_t> events{0};
    std::atomic<uint64_t> triggers{0};
    pipeline.registerEventCallback([&](Event2D*, Event2D*) {
        ++throwing_event_calls;
        throw std::runtime_error("event consumer broke");
    });
    pipeline.registerEventCallback([&](Event2D* f, Event2D* l) { events += static_cast<uint64_t>(l - f); });
    pipeline.registerTriggerCallback([&](const EventTriggerIn&) {
        ++throwing_trigger_calls;
        throw 7;
    });
    pipeline.registerTriggerCallback([&](const EventTriggerIn&) { ++triggers; });
    Evt3StreamBuilder b;
    for (uint64_t k = 0; k < 2000; ++k) {
        b.time(10 + k).single(static_cast<uint16_t>(k % 1280), static_cast<uint16_t>(k % 720), 1);
        if (k % 100 == 0) b.trigger(k % 200 == 0 ? 1 : 0, 2);
    }
    const uint64_t expected_events = b.expectedEventCount();
    for (int period = 0; period < 2; ++period) {
        SCOPED_TRACE(period);
        events = 0;
        triggers = 0;
        throwing_event_calls = 0;
        throwing_trigger_calls = 0;
        ::testing::internal::CaptureStderr();
        pipeline.start();
        source->push(b.bytes());
        const bool all = eventually([&] { return events.load() == expected_events && triggers.load() == 20; });
        pipeline.stop();
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(all) << events.load() << " of " << expected_events << " events, " << triggers.load()
                         << " of 20 triggers";
        ASSERT_GT(throwing_event_calls.load(), 1);
        size_t lines = 0;
        for (size_t at = log.find("threw:"); at != std::string::npos; at = log.find("threw:", at + 1)) ++lines;
        EXPECT_EQ(lines, 2u) << log;
        EXPECT_NE(log.find("event callback 0 threw: event consumer broke"), std::string::npos) << log;
        EXPECT_NE(log.find("event callback 0 threw " + std::to_string(throwing_event_calls.load() - 1) +
                           " more times"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("trigger callback 0 threw 19 more times"), std::string::npos) << log;
    }
}

// Once stop is asked, the blocks left in the buffer being decoded reach no
// callback: stop waits for the call in progress only. The decoder still
// finishes the buffer, so its counts hold every event in it.
TEST_F(DataPipelineTest, StopSkipsTheCallbacksOfTheRestOfTheBuffer) {
    DecodeCounters counters;
    pipeline.decoder_->counters_ = &counters;
    std::atomic<int> calls{0};
    std::atomic<int> trigger_calls{0};
    pipeline.registerEventCallback([&](Event2D*, Event2D*) {
        ++calls;
        std::this_thread::sleep_for(50ms);
    });
    pipeline.registerTriggerCallback([&](const EventTriggerIn&) { ++trigger_calls; });
    Evt3StreamBuilder b;
    for (uint64_t k = 0; k < 20000; ++k) {
        b.time(10 + k).single(static_cast<uint16_t>(k % 1280), static_cast<uint16_t>(k % 720), 1);
        if (k == 19990) b.trigger(1, 0);
    }
    pipeline.start();
    source->push(b.bytes());
    ASSERT_TRUE(eventually([&] { return calls.load() >= 1; }));
    const int before_stop = calls.load();
    pipeline.stop();
    EXPECT_LE(calls.load(), before_stop + 1) << "blocks after stop still went to the callback";
    EXPECT_EQ(trigger_calls.load(), 0);
    EXPECT_EQ(counters.events.load(), b.expectedEventCount()) << "the decoder did not finish the buffer";
    EXPECT_EQ(counters.bytes.load(), b.bytes().size());
    pipeline.decoder_->counters_ = nullptr;
}

TEST_F(DataPipelineTest, CallbacksCannotStopTheirPipelineOrTouchTheirOwnRegistry) {
    std::atomic<int> step{0};
    uint32_t other_id = 0;
    bool self_removed = true;
    uint32_t self_registered = 0;
    pipeline.registerRawBufferCallback([&](const DataPipeline::Buffer&) {
        pipeline.stop();
        pipeline.start();
        self_removed = pipeline.unregisterRawBufferCallback(0);
        self_registered = pipeline.registerRawBufferCallback([](const DataPipeline::Buffer&) {});
        other_id = pipeline.registerTriggerCallback([](const EventTriggerIn&) {});  // another registry is fine
        ++step;
    });
    const std::string log = logged([&] {
        pipeline.start();
        source->push({1, 2});
        EXPECT_TRUE(eventually([&] { return step.load() == 1; }));
    });
    EXPECT_NE(log.find("stop from its own callback is refused"), std::string::npos) << log;
    EXPECT_NE(log.find("start from its own callback is refused"), std::string::npos);
    EXPECT_NE(log.find("from a callback of the same registry is refused"), std::string::npos);
    EXPECT_FALSE(self_removed);
    EXPECT_EQ(self_registered, kNoCallbackId);
    EXPECT_EQ(other_id, 0u);
    source->push({3, 4});  // still running
    EXPECT_TRUE(eventually([&] { return step.load() == 2; }));
    pipeline.stop();
    EXPECT_TRUE(pipeline.unregisterRawBufferCallback(0));  // from outside: allowed
}

TEST_F(DataPipelineTest, SourceStartFailureLeavesARunningPipelineThatStops) {
    source->on_start_ = [] { throw std::runtime_error("no transfer"); };
    EXPECT_THROW(pipeline.start(), std::runtime_error);
    EXPECT_NE(logged([&] { pipeline.start(); }).find("already running"), std::string::npos);
    pipeline.stop();
    source->on_start_ = nullptr;
    pipeline.start();
    EXPECT_TRUE(source->isRunning());
}

// Two threads meet here: each waits until both have arrived.
class Rendezvous {
public:
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        all_.notify_all();
        all_.wait(lock, [&] { return arrived_ >= 2; });
    }

private:
    std::mutex mutex_;
    std::condition_variable all_;
    int arrived_ = 0;
};

// A hang here would block the test process for ever: it ends it instead.
void expectWithinOrEnd(const std::function<bool()>& done, const char* what) {
    if (eventually(done, 20000ms)) return;
    std::printf("%s: still waiting, the threads are stuck\n", what);
    std::fflush(stdout);
    std::_Exit(1);
}

// Pipeline B beside the fixture's A, with a source of its own.
struct SecondPipeline {
    DataPipeline pipeline{"second_pipeline"};
    MemoryDataTransfer* source = nullptr;
    SecondPipeline() {
        auto owned = std::make_unique<MemoryDataTransfer>(1u << 16, 4);
        source = owned.get();
        pipeline.setSource(std::move(owned));
        pipeline.setDecoder(std::make_unique<EVT3Decoder>(1280, 720));
    }
};

TEST_F(DataPipelineTest, CallbacksOfTwoPipelinesRegisterOnEachOtherWhileBothRun) {
    SecondPipeline b;
    Rendezvous both_inside;
    std::atomic<int> done{0};
    std::atomic<int> ids_refused{0};
    // Each callback is in its call on its own thread when it registers on the other pipeline.
    auto crossing = [&](DataPipeline& other) {
        return [&](const DataPipeline::Buffer&) {
            both_inside.arriveAndWait();
            const uint32_t id = other.registerRawBufferCallback([](const DataPipeline::Buffer&) {});
            if (id == kNoCallbackId || !other.unregisterRawBufferCallback(id)) ++ids_refused;
            ++done;
        };
    };
    pipeline.registerRawBufferCallback(crossing(b.pipeline));
    b.pipeline.registerRawBufferCallback(crossing(pipeline));
    pipeline.start();
    b.pipeline.start();
    source->push({1, 2});
    b.source->push({1, 2});
    expectWithinOrEnd([&] { return done.load() == 2; }, "cross registration");
    EXPECT_EQ(ids_refused.load(), 0);
    pipeline.stop();
    b.pipeline.stop();
}

TEST_F(DataPipelineTest, UnregisterWaitsForTheCallInProgress) {
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> returned_during_call{false};
    const uint32_t id = pipeline.registerRawBufferCallback([&](const DataPipeline::Buffer&) {
        inside = true;
        eventually([&] { return release.load(); }, 30000ms);
        returned_during_call = returned.load();
    });
    pipeline.start();
    source->push({1, 2});
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    std::thread remover([&] {
        EXPECT_TRUE(pipeline.unregisterRawBufferCallback(id));
        returned = true;
    });
    std::this_thread::sleep_for(30ms);
    release = true;
    remover.join();
    EXPECT_FALSE(returned_during_call.load());
    pipeline.stop();
}

TEST_F(DataPipelineTest, CallbacksThatUnregisterEachOtherDuringTheirCallsBothReturn) {
    SecondPipeline b;
    Rendezvous both_inside;
    std::atomic<int> done{0};
    std::atomic<int> removed{0};
    uint32_t id_a = 0, id_b = 0;
    // Each waits for the other's call, which is this one's waiter: one of them must not wait.
    auto unregistering = [&](DataPipeline& other, const uint32_t& other_id) {
        return [&](const DataPipeline::Buffer&) {
            both_inside.arriveAndWait();
            if (other.unregisterRawBufferCallback(other_id)) ++removed;
            ++done;
        };
    };
    id_a = pipeline.registerRawBufferCallback(unregistering(b.pipeline, id_b));
    id_b = b.pipeline.registerRawBufferCallback(unregistering(pipeline, id_a));
    const std::string log = logged([&] {
        pipeline.start();
        b.pipeline.start();
        source->push({1, 2});
        b.source->push({1, 2});
        expectWithinOrEnd([&] { return done.load() == 2; }, "mutual unregister");
    });
    EXPECT_EQ(removed.load(), 2);
    EXPECT_NE(log.find("unregistered during its call, which waits for this thread"), std::string::npos) << log;
    // Neither is called again.
    source->push({3, 4});
    b.source->push({3, 4});
    pipeline.stop();
    b.pipeline.stop();
    EXPECT_EQ(done.load(), 2);
}

}  // namespace
}  // namespace quorvix::test
