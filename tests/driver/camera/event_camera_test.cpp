// The streaming camera over an in-process source: its states and the answers
// to misuse, callbacks, the statistics reports and the failure paths of start.
#include <gtest/gtest.h>

#include "driver/camera/camera_test_util.h"
#include "driver/camera/sim_camera_support.h"
#include "support/evt3_stream_builder.h"
#include "support/joined_thread.h"
#include "support/log_capture.h"
#include "support/test_event_camera.h"

#include <quorvix/base/logging/logger.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvix::test {
namespace {

using namespace std::chrono_literals;

TEST(EventCameraStates, MisuseBeforeInitAndAfterClose) {
    auto camera = std::make_shared<TestEventCamera>();
    const auto check_unbuilt = [&] {
        EXPECT_THROW(camera->start(), std::runtime_error);
        EXPECT_THROW(camera->startRecording("/tmp/never.raw"), std::runtime_error);
        EXPECT_EQ(camera->registerEventBatchCallback([](Event2D*, Event2D*) {}), 0xFFFFFFFFu);
        EXPECT_EQ(camera->registerTriggerInCallback([](const EventTriggerIn&) {}), 0xFFFFFFFFu);
        EXPECT_FALSE(camera->unregisterEventBatchCallback(0));
        EXPECT_FALSE(camera->unregisterTriggerInCallback(0));
        EXPECT_TRUE(camera->stop());
        EXPECT_TRUE(camera->close());
        EXPECT_TRUE(camera->stopRecording());
        EXPECT_TRUE(camera->getToolsInfo().empty());
    };
    check_unbuilt();
    ASSERT_TRUE(camera->init());
    EXPECT_TRUE(camera->close());
    check_unbuilt();
    try {
        camera->start();
        FAIL() << "start of a closed camera did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Camera is not inited");
    }
}

// initialised -> stop (no change) -> streaming -> stopped -> initialised again -> closed.
TEST(EventCameraStates, LifecycleTable) {
    auto camera = std::make_shared<TestEventCamera>();
    ASSERT_TRUE(camera->init());
    EXPECT_TRUE(camera->stop());  // not streaming: stays initialised
    EXPECT_EQ(camera->sensor()->stops.load(), 0);

    ASSERT_TRUE(camera->start());
    EXPECT_EQ(camera->sensor()->starts.load(), 1);
    EXPECT_TRUE(camera->source()->isRunning());
    EXPECT_TRUE(camera->statisticsThreadRunning());

    EXPECT_TRUE(camera->stop());
    EXPECT_EQ(camera->sensor()->stops.load(), 1);
    EXPECT_FALSE(camera->source()->isRunning());
    EXPECT_FALSE(camera->statisticsThreadRunning());
    EXPECT_TRUE(camera->stop());  // twice: nothing more
    EXPECT_EQ(camera->sensor()->stops.load(), 1);

    // Stopped: still built (callbacks register) but must be initialised again.
    EXPECT_NE(camera->registerEventBatchCallback([](Event2D*, Event2D*) {}), 0xFFFFFFFFu);
    EXPECT_THROW(camera->start(), std::runtime_error);
    EXPECT_THROW(camera->startRecording("/tmp/never.raw"), std::runtime_error);

    ASSERT_TRUE(camera->init());
    ASSERT_TRUE(camera->start());
    EXPECT_TRUE(camera->close());
    EXPECT_FALSE(camera->isConnected());
    EXPECT_TRUE(camera->close());
}

// A second start is refused without touching the running camera: one sensor
// start, one handler (each event batched once), one statistics thread.
TEST(EventCameraStates, SecondStartChangesNothing) {
    auto camera = std::make_shared<TestEventCamera>();
    ASSERT_TRUE(camera->init());
    camera->setBatchEventsNum(4);
    ASSERT_TRUE(camera->start());
    LogCapture log;
    EXPECT_TRUE(camera->start());
    EXPECT_TRUE(contains(log.stop(), "Camera already started."));
    EXPECT_EQ(camera->sensor()->starts.load(), 1);

    Collected seen;
    camera->registerEventBatchCallback([&](Event2D* first, Event2D* last) { seen.events(first, last); });
    Evt3StreamBuilder stream;
    for (uint16_t x = 0; x < 8; ++x) stream.time(100 + x).single(x, 1, 1);
    std::vector<Event2D> batch;
    std::atomic<bool> taken{false};
    std::thread consumer([&] {
        camera->getNextBatch(batch);
        taken = true;
    });
    std::this_thread::sleep_for(20ms);  // the consumer most likely waits before the data comes
    camera->source()->push(stream.bytes());
    // Callbacks run in no promised order: the batching handler may come after this test's
    // callback, and a stop skips what is left of the block.
    EXPECT_TRUE(eventually([&] { return seen.eventCount() == 8 && taken.load(); }));
    camera->stop();
    consumer.join();
    // Events 0..3 are handed over when event 4 arrives; a second handler would have doubled them.
    ASSERT_EQ(batch.size(), 4u);
    for (size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(batch[i].x, i);
}

TEST(EventCameraCallbacks, DeliverGroundTruthAndStopAfterUnregister) {
    auto camera = std::make_shared<TestEventCamera>();
    ASSERT_TRUE(camera->init());
    Collected first_seen;
    Collected triggers;
    std::atomic<int> second_calls{0};
    const uint32_t first = camera->registerEventBatchCallback(
        [&](Event2D* begin, Event2D* end) { first_seen.events(begin, end); });
    const uint32_t second = camera->registerEventBatchCallback([&](Event2D*, Event2D*) { ++second_calls; });
    camera->registerTriggerInCallback([&](const EventTriggerIn& edge) { triggers.trigger(edge); });
    EXPECT_NE(first, second);
    ASSERT_TRUE(camera->start());

    Evt3StreamBuilder stream = makeEvt3Mix(Evt3Mix::kRealistic, 200000, 7);
    const auto bytes = stream.bytes();
    camera->source()->push(bytes);
    ASSERT_TRUE(eventually([&] { return first_seen.eventCount() == stream.expectedEvents().size(); }));
    EXPECT_TRUE(sameEvents(first_seen.events(), stream.expectedEvents()));
    ASSERT_EQ(triggers.triggers().size(), stream.expectedTriggers().size());
    for (size_t i = 0; i < stream.expectedTriggers().size(); ++i) {
        EXPECT_EQ(triggers.triggers()[i].timestamp, stream.expectedTriggers()[i].timestamp);
        EXPECT_EQ(triggers.triggers()[i].polarity, stream.expectedTriggers()[i].polarity);
        EXPECT_EQ(triggers.triggers()[i].id, stream.expectedTriggers()[i].id);
    }

    // Unregistered while the stream runs: never called once unregister has returned.
    std::atomic<bool> feeding{true};
    // Leaving early, the camera stops too: its callbacks hold this test's locals.
    JoinedThread feeder([&] { while (feeding.load()) camera->source()->push(bytes.data(), 4096); },
                        [&] {
                            feeding = false;
                            camera->stop();
                        });
    ASSERT_TRUE(eventually([&] { return second_calls.load() > 10; }));
    EXPECT_TRUE(camera->unregisterEventBatchCallback(second));
    const int calls_at_unregister = second_calls.load();
    const size_t seen_at_unregister = first_seen.eventCount();
    ASSERT_TRUE(eventually([&] { return first_seen.eventCount() > seen_at_unregister + 1000; }));
    EXPECT_EQ(second_calls.load(), calls_at_unregister);
    EXPECT_FALSE(camera->unregisterEventBatchCallback(second));
    feeding = false;
    feeder.join();
    EXPECT_TRUE(camera->stop());
}

// Registrations belong to the pipeline: a new init replaces it and them.
TEST(EventCameraCallbacks, EndWithANewInit) {
    auto camera = std::make_shared<TestEventCamera>();
    ASSERT_TRUE(camera->init());
    std::atomic<int> calls{0};
    camera->registerEventBatchCallback([&](Event2D*, Event2D*) { ++calls; });
    ASSERT_TRUE(camera->start());
    ASSERT_TRUE(camera->stop());
    ASSERT_TRUE(camera->init());
    ASSERT_TRUE(camera->start());
    Collected seen;
    camera->registerEventBatchCallback([&](Event2D* f, Event2D* l) { seen.events(f, l); });
    Evt3StreamBuilder stream;
    stream.time(10).single(1, 2, 1);
    camera->source()->push(stream.bytes());
    ASSERT_TRUE(eventually([&] { return seen.eventCount() == 1; }));
    EXPECT_EQ(calls.load(), 0);
    camera->close();
}

class Reports {
public:
    void add(const EvCameraStatisticInfo& info) {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back(info);
        threads_.push_back(std::this_thread::get_id());
    }
    std::vector<EvCameraStatisticInfo> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }
    size_t size() { return all().size(); }
    // The thread that made each report, in order.
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::vector<EvCameraStatisticInfo> reports_;
    std::vector<std::thread::id> threads_;
};

// The reports add up to every byte and event processed, and stop reports what
// came after the thread's last report: also bytes alone, an idle sensor's time
// words. Each round is pushed right after a report, a second before the next.
TEST(EventCameraStatistics, ReportsAddUpToWhatWasProcessed) {
    for (const Evt3Mix mix : {Evt3Mix::kRealistic, Evt3Mix::kIdle}) {
        SCOPED_TRACE(evt3MixName(mix));
        const Evt3StreamBuilder stream = makeEvt3Mix(mix, 100000, 3, false);
        const auto bytes = stream.bytes();
        constexpr int kRounds = 2;
        bool stop_reported = false;
        // A host stalled for a second lets the thread take the last round itself: that run is not counted.
        for (int run = 0; run < 3 && !stop_reported; ++run) {
            auto camera = std::make_shared<TestEventCamera>();
            ASSERT_TRUE(camera->init());
            Reports reports;
            camera->setStatisticsCallback([&](const EvCameraStatisticInfo& info) { reports.add(info); });
            ASSERT_TRUE(camera->start());
            const size_t pool = camera->source()->freeBuffers();
            size_t last_push_at = 0;
            for (int round = 0; round < kRounds; ++round) {
                const size_t before = reports.size();
                ASSERT_TRUE(eventually([&] { return reports.size() > before; }, 30s));
                last_push_at = reports.size();
                camera->source()->push(bytes);
                ASSERT_TRUE(eventually([&] { return camera->source()->freeBuffers() == pool; }));
            }
            ASSERT_TRUE(camera->stop());
            const auto all = reports.all();
            const auto threads = reports.threads();
            uint64_t bytes_reported = 0;
            uint64_t events_reported = 0;
            for (const auto& r : all) {
                bytes_reported += r.bandwidth_byte;
                events_reported += r.events_count;
            }
            EXPECT_EQ(bytes_reported, kRounds * bytes.size());
            EXPECT_EQ(events_reported, kRounds * stream.expectedEventCount());
            bool thread_took_last_round = false;
            for (size_t i = last_push_at; i < all.size(); ++i) {
                thread_took_last_round |= threads[i] != std::this_thread::get_id();
            }
            if (thread_took_last_round) continue;
            ASSERT_EQ(all.size(), last_push_at + 1) << "stop made no report of the last round";
            EXPECT_EQ(all.back().bandwidth_byte, bytes.size());
            EXPECT_EQ(all.back().events_count, stream.expectedEventCount());
            stop_reported = true;
        }
        EXPECT_TRUE(stop_reported) << "the thread took the last round in every run";
    }
}

// Idle: {0, 0} about once a second, and stop adds no report of its own. A stop
// right after a report cuts the wait for the next one short. A second camera's
// reports are the clock: stops that waited the period out would span about one
// of them apiece, prompt ones none at all.
TEST(EventCameraStatistics, IdleReportsZerosOnceASecond) {
    auto clock = std::make_shared<TestEventCamera>();
    ASSERT_TRUE(clock->init());
    std::atomic<int> ticks{0};
    clock->setStatisticsCallback([&](const EvCameraStatisticInfo&) { ++ticks; });
    ASSERT_TRUE(clock->start());

    auto camera = std::make_shared<TestEventCamera>();
    Reports reports;
    camera->setStatisticsCallback([&](const EvCameraStatisticInfo& info) { reports.add(info); });
    constexpr int kStops = 3;
    int ticks_during_stops = 0;
    for (int stop = 0; stop < kStops; ++stop) {
        SCOPED_TRACE("stop " + std::to_string(stop));
        ASSERT_TRUE(camera->init());
        ASSERT_TRUE(camera->start());
        // Two reports first, then one a run, however late a loaded host runs the camera's thread.
        const size_t wanted = reports.size() + (stop == 0 ? 2 : 1);
        ASSERT_TRUE(eventually([&] { return reports.size() >= wanted; }, 30s));
        const size_t before_stop = reports.size();
        const int ticks_before = ticks.load();
        ASSERT_TRUE(camera->stop());
        ticks_during_stops += ticks.load() - ticks_before;
        EXPECT_LE(before_stop, wanted + 1);
        EXPECT_EQ(reports.size(), before_stop);
    }
    EXPECT_TRUE(clock->stop());
    for (const auto& r : reports.all()) {
        EXPECT_EQ(r.bandwidth_byte, 0u);
        EXPECT_EQ(r.events_count, 0u);
    }
    // Two would take a second of stopping in all; waited-out periods give about three.
    EXPECT_LT(ticks_during_stops, 2) << "of " << ticks.load() << " reports of the clock";
}

// Starts the camera with a collector registered, pushes a stream of single
// events and answers it once every event arrived (a failure is recorded).
Evt3StreamBuilder startAndDeliver(TestEventCamera& camera, Collected& seen, size_t count, uint64_t seed) {
    camera.registerEventBatchCallback([&seen](Event2D* f, Event2D* l) { seen.events(f, l); });
    EXPECT_TRUE(camera.start());
    Evt3StreamBuilder stream = makeEvt3Mix(Evt3Mix::kSingles, count, seed, false);
    camera.source()->push(stream.bytes());
    EXPECT_TRUE(eventually([&] { return seen.eventCount() == stream.expectedEventCount(); }));
    return stream;
}

// Without a callback the counts add up; a callback set later gets them all at
// once. Replaced callbacks are never called again, and a throwing one is survived.
TEST(EventCameraStatistics, LateCallbackReplacementAndThrowing) {
    auto camera = std::make_shared<TestEventCamera>();
    ASSERT_TRUE(camera->init());
    Collected seen;
    const Evt3StreamBuilder stream = startAndDeliver(*camera, seen, 20000, 5);
    std::this_thread::sleep_for(1100ms);  // at least one period passes without a callback

    std::atomic<int> throwing_calls{0};
    LogCapture log;
    camera->setStatisticsCallback([&](const EvCameraStatisticInfo&) {
        ++throwing_calls;
        throw std::runtime_error("report refused");
    });
    ASSERT_TRUE(eventually([&] { return throwing_calls.load() >= 1; }, 3000ms));
    Reports reports;
    camera->setStatisticsCallback([&](const EvCameraStatisticInfo& info) { reports.add(info); });
    const int throwing_after_replace = throwing_calls.load();
    EXPECT_TRUE(contains(log.stop(), "report refused"));

    // The throwing callback took the early counts; the stream goes on and the next callback sees the next data.
    camera->source()->push(stream.bytes());
    ASSERT_TRUE(eventually([&] { return seen.eventCount() == 2 * stream.expectedEventCount(); }));
    ASSERT_TRUE(camera->stop());
    EXPECT_EQ(throwing_calls.load(), throwing_after_replace);
    uint64_t events_reported = 0;
    for (const auto& r : reports.all()) events_reported += r.events_count;
    EXPECT_EQ(events_reported, stream.expectedEventCount());
}

TEST(EventCameraStatistics, LateCallbackReceivesEarlierCounts) {
    auto camera = std::make_shared<TestEventCamera>();
    ASSERT_TRUE(camera->init());
    Collected seen;
    const Evt3StreamBuilder stream = startAndDeliver(*camera, seen, 20000, 5);
    std::this_thread::sleep_for(1100ms);
    Reports reports;
    camera->setStatisticsCallback([&](const EvCameraStatisticInfo& info) { reports.add(info); });
    ASSERT_TRUE(eventually([&] { return reports.size() >= 1; }, 3000ms));
    EXPECT_EQ(reports.all().front().events_count, stream.expectedEventCount());
    EXPECT_EQ(reports.all().front().bandwidth_byte, stream.bytes().size());
    camera->close();
}

// Runs fn on a thread of its own; a call that has not returned long after it
// should have (a deadlock) ends the process, since that thread cannot be joined.
template <typename Fn>
void returnsOrDie(const char* what, Fn fn) {
    std::atomic<bool> done{false};
    std::thread runner([&] {
        fn();
        done = true;
    });
    // Hang guard only: the call returns within milliseconds when it works.
    if (!eventually([&] { return done.load(); }, 60s)) {
        std::fprintf(stderr, "%s never returned: deadlock\n", what);
        std::_Exit(1);
    }
    runner.join();
}

// The last report runs on the thread that stops, and its callback may call the
// camera like any application code: every call is served, none deadlocks.
TEST(EventCameraStatistics, LastReportCallbackMayCallItsCamera) {
    for (const bool by_close : {false, true}) {
        SCOPED_TRACE(by_close ? "close" : "stop");
        auto camera = std::make_shared<TestEventCamera>();
        Reports replacement;
        std::atomic<std::thread::id> stopper{};
        std::atomic<bool> served{false};
        std::vector<std::string> failed;
        const auto callback = [&](const EvCameraStatisticInfo&) {
            if (std::this_thread::get_id() != stopper.load()) return;
            std::vector<Event2D> batch;
            const uint32_t id = camera->registerEventBatchCallback([](Event2D*, Event2D*) {});
            if (!by_close && id == kNoCallbackId) failed.push_back("registerEventBatchCallback");
            const uint32_t trigger = camera->registerTriggerInCallback([](const EventTriggerIn&) {});
            if (!by_close && !camera->unregisterTriggerInCallback(trigger)) failed.push_back("unregisterTrigger");
            if (!camera->getNextBatch(batch)) failed.push_back("getNextBatch");
            if (!camera->stopRecording()) failed.push_back("stopRecording");
            camera->isConnected();
            camera->getToolsInfo();
            camera->setStatisticsCallback([&](const EvCameraStatisticInfo& info) { replacement.add(info); });
            if (!camera->stop()) failed.push_back("stop");
            if (!camera->close()) failed.push_back("close");
            served = true;
        };
        // The statistics thread may take the counts first, leaving stop nothing to report: a few rounds.
        for (int round = 0; round < 5 && !served.load(); ++round) {
            ASSERT_TRUE(camera->init());
            camera->setBatchEventsNum(100);
            camera->setStatisticsCallback(callback);
            Collected seen;
            camera->registerEventBatchCallback([&](Event2D* f, Event2D* l) { seen.events(f, l); });
            ASSERT_TRUE(camera->startRecording("/dev/null"));
            ASSERT_TRUE(camera->start());
            Evt3StreamBuilder stream = makeEvt3Mix(Evt3Mix::kSingles, 2000, 3, false);
            camera->source()->push(stream.bytes());
            ASSERT_TRUE(eventually([&] { return seen.eventCount() == stream.expectedEventCount(); }));
            returnsOrDie(by_close ? "close" : "stop", [&] {
                stopper = std::this_thread::get_id();
                EXPECT_TRUE(by_close ? camera->close() : camera->stop());
            });
        }
        EXPECT_TRUE(served.load()) << "no last report ran on the stopping thread";
        EXPECT_EQ(failed, std::vector<std::string>{});
        // The callback set from inside the report is the one in place now.
        returnsOrDie("setStatisticsCallback", [&] { camera->setStatisticsCallback(nullptr); });
        camera->close();
    }
}

// The last shared_ptr goes while counts are due: the last report runs on that
// thread, and a callback holding a plain pointer to its camera finds a closed
// camera (no device, init refused), not a half-destroyed one.
TEST(EventCameraStatistics, DestructorsLastReportSeesAClosedCamera) {
    bool reported = false;
    for (int round = 0; round < 5 && !reported; ++round) {
        struct Answers {
            bool called = false;
            bool connected = true;
            bool inited = true;
            uint16_t width = 0;
        } answers;
        std::atomic<std::thread::id> dropper{};
        auto camera = std::make_shared<TestEventCamera>();
        TestEventCamera* plain = camera.get();
        ASSERT_TRUE(camera->init());
        camera->setStatisticsCallback([&answers, &dropper, plain](const EvCameraStatisticInfo&) {
            if (std::this_thread::get_id() != dropper.load()) return;
            answers.called = true;
            answers.connected = plain->isConnected();
            answers.width = plain->getWidth();
            answers.inited = plain->init();
        });
        Collected seen;
        startAndDeliver(*camera, seen, 2000, 3);
        LogCapture log;
        dropper = std::this_thread::get_id();
        camera.reset();
        const std::string lines = log.stop();
        // The statistics thread may have taken the counts first, leaving none for the last report.
        if (!answers.called) continue;
        reported = true;
        EXPECT_FALSE(answers.connected);
        EXPECT_EQ(answers.width, 1280);
        EXPECT_FALSE(answers.inited);
        EXPECT_TRUE(contains(lines, "init while it is destroyed is refused")) << lines;
    }
    EXPECT_TRUE(reported) << "no last report ran in the destructor";
}

// A statistics callback slower than the period: the setter waits for the call
// in progress only, and the next report comes a period after the late one
// returned, not at once to catch up.
TEST(EventCameraStatistics, SlowCallbackNeitherBurstsNorHoldsTheSetter) {
    auto camera = std::make_shared<TestEventCamera>();
    ASSERT_TRUE(camera->init());
    std::mutex mutex;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> calls;
    std::atomic<int> slow_calls{0};
    camera->setStatisticsCallback([&](const EvCameraStatisticInfo&) {
        const auto began = std::chrono::steady_clock::now();
        ++slow_calls;
        std::this_thread::sleep_for(1300ms);
        std::lock_guard<std::mutex> lock(mutex);
        calls.emplace_back(began, std::chrono::steady_clock::now());
    });
    ASSERT_TRUE(camera->start());
    ASSERT_TRUE(eventually([&] { return slow_calls.load() == 2; }, 10s));
    const int in_progress = slow_calls.load();
    Reports reports;
    camera->setStatisticsCallback([&](const EvCameraStatisticInfo& info) { reports.add(info); });
    EXPECT_EQ(slow_calls.load(), in_progress) << "the setter sat out reports that began after it";
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_GE(calls.size(), 2u);
        // A wait never ends early, so this holds on any host; a catch-up report would follow at once.
        EXPECT_GE(calls[1].first - calls[0].second, 500ms);
    }
    ASSERT_TRUE(eventually([&] { return reports.size() >= 1; }, 10s));
    EXPECT_TRUE(camera->stop());
}

// A stop or close asked while a statistics report runs for 800 ms: no event or
// trigger call begins once it is asked, for a callback registered before start
// or while streaming, and the stop still waits for the report to end.
TEST(EventCameraStatistics, NoCallbackBeginsOnceStopIsAskedDuringAReport) {
    const Evt3StreamBuilder stream = makeEvt3Mix(Evt3Mix::kRealistic, 1 << 14, 11, false);
    const auto bytes = stream.bytes();
    Logger::Instance().setLogLevel(LOG_ERROR);  // each repeat of the stream rolls its clock back
    for (const bool by_close : {false, true}) {
        SCOPED_TRACE(by_close ? "close" : "stop");
        auto camera = std::make_shared<TestEventCamera>();
        camera->on_init_ = [&](MemoryDataTransfer& source) { source.setFeed(bytes.data(), bytes.size(), 4096, 1000000); };
        ASSERT_TRUE(camera->init());
        std::atomic<bool> in_report{false};
        std::atomic<bool> report_done{false};
        std::atomic<bool> asked{false};
        std::atomic<int> calls_in_report{0};
        std::atomic<int> late_calls{0};
        const auto note_call = [&] {
            if (asked.load()) ++late_calls;
            if (in_report.load()) ++calls_in_report;
            std::this_thread::sleep_for(200us);
        };
        camera->setStatisticsCallback([&](const EvCameraStatisticInfo&) {
            if (in_report.exchange(true)) return;
            std::this_thread::sleep_for(800ms);
            report_done = true;
        });
        camera->registerEventBatchCallback([&](Event2D*, Event2D*) { note_call(); });
        ASSERT_TRUE(camera->start());
        camera->registerEventBatchCallback([&](Event2D*, Event2D*) { note_call(); });
        camera->registerTriggerInCallback([&](const EventTriggerIn&) { note_call(); });
        // Hang guard only: the first report comes about a second after start.
        ASSERT_TRUE(eventually([&] { return calls_in_report.load() >= 3; }, 30s));
        asked = true;
        EXPECT_TRUE(by_close ? camera->close() : camera->stop());
        EXPECT_TRUE(report_done.load());
        // The one call that may have read the flag between its setting and the stop's first step.
        EXPECT_LE(late_calls.load(), 1);
        camera->close();
    }
    Logger::Instance().setLogLevel(LOG_INFO);
}

// A start whose source fails undoes itself: the sensor never streamed, the
// camera does not stream, and a later start registers its handler only once.
TEST(EventCameraFailures, FailedStartIsUndone) {
    auto camera = std::make_shared<TestEventCamera>();
    camera->on_init_ = [](MemoryDataTransfer& source) {
        source.on_start_ = [] { throw std::runtime_error("Failed to allocate libusb transfer"); };
    };
    ASSERT_TRUE(camera->init());
    camera->setBatchEventsNum(2);
    EXPECT_THROW(camera->start(), std::runtime_error);
    // The source starts before the sensor: a sensor never started is not stopped either.
    EXPECT_EQ(camera->sensor()->starts.load(), 0);
    EXPECT_EQ(camera->sensor()->stops.load(), 0);
    EXPECT_FALSE(camera->statisticsThreadRunning());
    std::vector<Event2D> batch;
    EXPECT_TRUE(camera->getNextBatch(batch));  // not streaming: answers at once
    EXPECT_TRUE(camera->stop());

    camera->source()->on_start_ = nullptr;
    ASSERT_TRUE(camera->start());
    EXPECT_EQ(camera->sensor()->starts.load(), 1);
    Evt3StreamBuilder stream;
    for (uint16_t x = 0; x < 3; ++x) stream.time(10 + x).single(x, 0, 0);
    std::thread consumer([&] { camera->getNextBatch(batch); });
    std::this_thread::sleep_for(20ms);
    camera->source()->push(stream.bytes());
    consumer.join();
    EXPECT_EQ(batch.size(), 2u);
    camera->close();
}

TEST(EventCameraFailures, CloseWhileStreamingEndsEveryThread) {
    auto camera = std::make_shared<TestEventCamera>();
    const Evt3StreamBuilder stream = makeEvt3Mix(Evt3Mix::kRealistic, 1 << 16, 9, false);
    const auto bytes = stream.bytes();
    camera->on_init_ = [&](MemoryDataTransfer& source) { source.setFeed(bytes.data(), bytes.size(), 8192, 1000000); };
    Logger::Instance().setLogLevel(LOG_ERROR);  // each repeat of the stream rolls its clock back
    ASSERT_TRUE(camera->init());
    camera->setBatchEventsTime(100);
    ASSERT_TRUE(camera->start());
    ASSERT_TRUE(camera->startRecording("/dev/null"));
    std::vector<Event2D> batch;
    std::atomic<bool> closing{false};
    std::atomic<bool> returned{false};
    std::thread consumer([&] {
        while (camera->getNextBatch(batch) && !closing.load()) {
        }
        returned = true;
    });
    std::this_thread::sleep_for(50ms);
    closing = true;
    EXPECT_TRUE(camera->close());
    consumer.join();
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(camera->getNextBatch(batch));
    EXPECT_TRUE(batch.empty());
    EXPECT_FALSE(camera->statisticsThreadRunning());
    Logger::Instance().setLogLevel(LOG_INFO);
}

// An event and a trigger callback that throw on every call: the other
// callbacks and the batches still get every event and edge of each buffer.
TEST(EventCameraFailures, ThrowingCallbacksCostOnlyThemselves) {
    auto camera = std::make_shared<TestEventCamera>();
    ASSERT_TRUE(camera->init());
    camera->setBatchEventsNum(100);
    camera->registerEventBatchCallback([](Event2D*, Event2D*) { throw std::runtime_error("broken consumer"); });
    camera->registerTriggerInCallback([](const EventTriggerIn&) { throw std::runtime_error("broken trigger consumer"); });
    Received received;
    received.attach(*camera);
    LogCapture log;
    ASSERT_TRUE(camera->start());
    Evt3StreamBuilder stream;
    for (uint64_t k = 0; k < 5000; ++k) {
        stream.time(10 + k).single(static_cast<uint16_t>(k % 1280), static_cast<uint16_t>(k % 720), 1);
        if (k % 500 == 0) stream.trigger(1, 0);
    }
    camera->source()->push(stream.bytes());
    ASSERT_TRUE(received.waitForEvents(stream.expectedEventCount()));
    // The last full batch is handed over with the event after it.
    const uint64_t handed_over = (stream.expectedEventCount() - 1) / 100 * 100;
    // Only batches already queued are taken: a lost one fails the test instead of blocking it.
    ASSERT_TRUE(eventually([&] { return camera->countBatches().handOvers() * 100 >= handed_over; }));
    uint64_t batched = 0;
    std::vector<Event2D> batch;
    while (batched < handed_over && camera->countBatches().queued() > 0 && camera->getNextBatch(batch)) {
        batched += batch.size();
    }
    EXPECT_EQ(batched, handed_over);
    EXPECT_EQ(received.triggers().size(), 10u);
    ASSERT_TRUE(camera->stop());
    const std::string lines = log.stop();
    EXPECT_TRUE(contains(lines, "threw: broken consumer")) << lines;
    EXPECT_TRUE(contains(lines, "threw: broken trigger consumer")) << lines;
    EXPECT_TRUE(contains(lines, "threw 9 more times")) << lines;
    camera->close();
}

// close with an event callback that takes 50 ms a block: the rest of the
// buffer is not handed to it, close waits for the call in progress only.
TEST(EventCameraFailures, CloseWaitsForTheCallInProgressOnly) {
    auto camera = std::make_shared<TestEventCamera>();
    ASSERT_TRUE(camera->init());
    std::atomic<int> calls{0};
    camera->registerEventBatchCallback([&](Event2D*, Event2D*) {
        ++calls;
        std::this_thread::sleep_for(50ms);
    });
    ASSERT_TRUE(camera->start());
    Evt3StreamBuilder stream = makeEvt3Mix(Evt3Mix::kSingles, 20000, 3, false);
    camera->source()->push(stream.bytes());
    ASSERT_TRUE(eventually([&] { return calls.load() >= 1; }));
    const int before = calls.load();
    EXPECT_TRUE(camera->close());
    EXPECT_LE(calls.load(), before + 1);
}

// ---------------------------------------------------------------- own threads and several threads

// Every lifecycle call made on one of the camera's own threads, with its answer.
struct OwnThreadCalls {
    std::vector<std::string> refused;
    void run(EventCamera& camera) {
        std::vector<Event2D> batch;
        if (!camera.init()) refused.push_back("init");
        if (!camera.start()) refused.push_back("start");
        if (!camera.getNextBatch(batch)) refused.push_back("getNextBatch");
        if (!camera.startRecording("/dev/null")) refused.push_back("startRecording");
        if (!camera.stopRecording()) refused.push_back("stopRecording");
        if (!camera.stop()) refused.push_back("stop");
        if (!camera.close()) refused.push_back("close");
        camera.setStatisticsCallback(nullptr);  // refused: it would wait for the report that runs this
    }
};

// From an event callback and from the statistics callback, every lifecycle call
// is refused with an error line and its failure answer, and the camera streams
// on as if nothing had been asked.
TEST(EventCameraOwnThreads, LifecycleCallsFromCallbacksAreRefused) {
    auto camera = std::make_shared<TestEventCamera>();
    ASSERT_TRUE(camera->init());
    camera->setBatchEventsNum(1);
    OwnThreadCalls from_events;
    OwnThreadCalls from_statistics;
    std::atomic<int> event_calls{0};
    std::atomic<int> statistics_calls{0};
    camera->registerEventBatchCallback([&](Event2D*, Event2D*) {
        if (event_calls++ == 0) from_events.run(*camera);
    });
    camera->setStatisticsCallback([&](const EvCameraStatisticInfo&) {
        if (statistics_calls++ == 0) from_statistics.run(*camera);
    });
    LogCapture log;
    ASSERT_TRUE(camera->start());
    Evt3StreamBuilder stream = makeEvt3Mix(Evt3Mix::kSingles, 2000, 3, false);
    camera->source()->push(stream.bytes());
    ASSERT_TRUE(eventually([&] { return statistics_calls.load() >= 2; }, 5000ms));
    const std::vector<std::string> all{"init", "start", "getNextBatch", "startRecording", "stopRecording", "stop",
                                       "close"};
    EXPECT_EQ(from_events.refused, all);
    EXPECT_EQ(from_statistics.refused, all);
    // Still streaming, with the callbacks it had.
    const int calls = event_calls.load();
    camera->source()->push(stream.bytes());
    ASSERT_TRUE(eventually([&] { return event_calls.load() > calls; }));
    std::vector<Event2D> batch;
    EXPECT_TRUE(camera->getNextBatch(batch));
    EXPECT_FALSE(batch.empty());
    EXPECT_TRUE(camera->stop());
    EXPECT_FALSE(camera->statisticsThreadRunning());
    const std::string lines = log.stop();
    EXPECT_TRUE(contains(lines, "getNextBatch from one of its own callbacks is refused")) << lines;
    EXPECT_TRUE(contains(lines, "setStatisticsCallback from one of its own callbacks is refused")) << lines;
    camera->close();
}

// The last reference to a streaming camera goes inside its own callback, so its
// destructor runs on the pipeline or the statistics thread: no abort, no hang,
// and every thread of the camera ends.
TEST(EventCameraOwnThreads, DestroyedInsideItsOwnCallback) {
    for (const bool in_statistics : {false, true}) {
        SCOPED_TRACE(in_statistics ? "statistics callback" : "event callback");
        const int threads_before = threadCount();
        std::mutex mutex;
        std::shared_ptr<TestEventCamera> last;
        auto released = std::make_shared<std::atomic<bool>>(false);
        // Dropped with the pipeline's registrations, once nothing of the camera runs.
        auto flag = std::shared_ptr<void>(nullptr, [released](void*) { released->store(true); });
        auto drop = [&mutex, &last] {
            std::shared_ptr<TestEventCamera> mine;
            std::lock_guard<std::mutex> lock(mutex);
            mine.swap(last);
        };
        {
            auto camera = std::make_shared<TestEventCamera>();
            ASSERT_TRUE(camera->init());
            camera->setBatchEventsTime(100);
            camera->registerEventBatchCallback([flag, drop, in_statistics](Event2D*, Event2D*) {
                if (!in_statistics) drop();
            });
            camera->setStatisticsCallback([drop, in_statistics](const EvCameraStatisticInfo&) {
                if (in_statistics) drop();
            });
            flag.reset();
            ASSERT_TRUE(camera->startRecording("/dev/null"));
            ASSERT_TRUE(camera->start());
            Evt3StreamBuilder stream = makeEvt3Mix(Evt3Mix::kRealistic, 20000, 3, false);
            std::lock_guard<std::mutex> lock(mutex);
            last = camera;
            camera->source()->push(stream.bytes());
        }
        ASSERT_TRUE(eventually([&] { return released->load(); }, 5000ms));
        ASSERT_TRUE(eventually([&] { return threadCount() == threads_before; }, 5000ms))
            << threadCount() << " threads, " << threads_before << " before";
    }
}

// Lifecycle calls from four application threads at once, with a fifth waiting
// for batches: the calls take turns, nothing aborts or hangs, and the waiter
// always returns.
TEST(EventCameraOwnThreads, LifecycleCallsFromFourThreads) {
    auto camera = std::make_shared<TestEventCamera>();
    const Evt3StreamBuilder stream = makeEvt3Mix(Evt3Mix::kRealistic, 1 << 14, 9, false);
    const auto bytes = stream.bytes();
    camera->on_init_ = [&](MemoryDataTransfer& source) { source.setFeed(bytes.data(), bytes.size(), 8192, 1000); };
    Logger::Instance().setLogLevel(LOG_ERROR);
    camera->setBatchEventsNum(500);
    std::atomic<bool> running{true};
    std::thread waiter([&] {
        std::vector<Event2D> batch;
        while (running.load()) camera->getNextBatch(batch);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int i = 0; i < 60; ++i) {
                try {
                    switch (rng() % 6) {
                        case 0: camera->init(); break;
                        case 1: camera->start(); break;
                        case 2: camera->stop(); break;
                        case 3: camera->close(); break;
                        case 4: camera->startRecording("/dev/null"); break;
                        default: camera->stopRecording(); break;
                    }
                } catch (const std::runtime_error&) {
                    // "Camera is not inited": another thread got there first.
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    running = false;
    EXPECT_TRUE(camera->close());
    returnsOrDie("the batch waiter after close", [&] { waiter.join(); });
    EXPECT_FALSE(camera->statisticsThreadRunning());
    Logger::Instance().setLogLevel(LOG_INFO);
}

// Each camera's first event call waits until both cameras' stops are inside
// their pipeline stops, holding their lifecycle locks and waiting for these
// very calls; then it registers and unregisters callbacks on the other camera.
// Neither registration may wait for the other camera's stop.
TEST(EventCameraOwnThreads, CallbacksRegisterOnEachOtherWhileBothStop) {
    std::shared_ptr<TestEventCamera> cameras[2] = {std::make_shared<TestEventCamera>(),
                                                   std::make_shared<TestEventCamera>()};
    for (const auto& camera : cameras) ASSERT_TRUE(camera->init());
    const auto both_stopping = [&] { return cameras[0]->source()->stops() >= 1 && cameras[1]->source()->stops() >= 1; };
    struct Answers {
        std::atomic<bool> entered{false};
        uint32_t event_id = kNoCallbackId;
        uint32_t trigger_id = kNoCallbackId;
        bool event_unregistered = false;
        bool trigger_unregistered = false;
    };
    Answers answers[2];
    for (int mine : {0, 1}) {
        TestEventCamera* other = cameras[1 - mine].get();
        Answers* a = &answers[mine];
        cameras[mine]->registerEventBatchCallback([&both_stopping, other, a](Event2D*, Event2D*) {
            if (a->entered.exchange(true)) return;
            while (!both_stopping()) std::this_thread::sleep_for(1ms);
            a->event_id = other->registerEventBatchCallback([](Event2D*, Event2D*) {});
            a->trigger_id = other->registerTriggerInCallback([](const EventTriggerIn&) {});
            a->event_unregistered = other->unregisterEventBatchCallback(a->event_id);
            a->trigger_unregistered = other->unregisterTriggerInCallback(a->trigger_id);
        });
    }
    const Evt3StreamBuilder stream = makeEvt3Mix(Evt3Mix::kSingles, 2000, 3, false);
    for (const auto& camera : cameras) {
        ASSERT_TRUE(camera->start());
        camera->source()->push(stream.bytes());
    }
    ASSERT_TRUE(eventually([&] { return answers[0].entered.load() && answers[1].entered.load(); }));
    std::atomic<int> stopped{0};
    std::vector<std::thread> stops;
    for (const auto& camera : cameras) {
        stops.emplace_back([&stopped, camera] {
            EXPECT_TRUE(camera->stop());
            ++stopped;
        });
    }
    if (!eventually([&] { return stopped.load() == 2; }, 60000ms)) {
        // Those threads never return: end the run rather than hang it.
        ADD_FAILURE() << "each stop waits for a callback that waits for the other stop";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    for (auto& thread : stops) thread.join();
    for (const Answers& a : answers) {
        // A stop keeps the pipeline until the next init: the registrations land there.
        EXPECT_NE(a.event_id, kNoCallbackId);
        EXPECT_NE(a.trigger_id, kNoCallbackId);
        EXPECT_TRUE(a.event_unregistered);
        EXPECT_TRUE(a.trigger_unregistered);
    }
    for (const auto& camera : cameras) EXPECT_TRUE(camera->close());
}

}  // namespace
}  // namespace quorvix::test
