/*
 * Tests UsbDataTransfer against a simulated camera endpoint. Each test gets a source from the
 * fixture's makeSource, which sends every delivered buffer into sink_, then starts it, feeds
 * counter bytes or faults through data_, stops it, and only then checks results. Checks use the
 * sink's bytes, which firstCounterMismatch expects to be consecutive 32-bit counter values from
 * zero. They also use the endpoint's stats and submitted-timeout log, the pool's free count, and
 * the simulator's global transfer counters. Free counts are read after stop, once every buffer is
 * back.
 */
#include <quorvix/hal/data_stream/usb_data_transfer.h>

#include "hal/data_stream/usb_stream_fixture.h"

#include <libusb-1.0/libusb.h>

#include <stdexcept>

namespace quorvix {
namespace {

using namespace std::chrono_literals;
using test::contains;
using test::firstCounterMismatch;
using test::LogCapture;
using test::timed;

// Generous: only a guard against a hang, never a performance claim.
constexpr auto kStopBound = 5000ms;

// Adds nothing to StreamTest; it exists so the TEST_F cases below share one fixture name.
class UsbDataTransferTest : public test::StreamTest {};

// Clamps n to the vector's size, so a log shorter than expected compares unequal instead of
// reading past its end; with three entries and n = 10 it returns all three.
std::vector<unsigned> first(const std::vector<unsigned>& v, size_t n) {
    return std::vector<unsigned>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size())));
}

// The expected first timeouts follow 500 plus i times 500/count in integer steps. For count 10 the
// step is 50; for count 3 it is 166, giving 500, 666 and 832. A count of 0 expects a single first
// submission at 500.
TEST_F(UsbDataTransferTest, FirstTimeoutsAreStaggeredAndResubmissionsUseTheBase) {
    struct Case {
        uint8_t count;
        std::vector<unsigned> timeouts;
    };
    for (const Case& c : {Case{10, {500, 550, 600, 650, 700, 750, 800, 850, 900, 950}}, Case{3, {500, 666, 832}},
                          Case{0, {500}}}) {
        SCOPED_TRACE(int(c.count));
        // The timeout log keeps growing across cases in one fixture, so each case reads only the
        // entries added after this index.
        const size_t before = data_->submittedTimeouts().size();
        auto source = makeSource(4096, c.count);
        source->start();
        // 1024 counter values are 4096 bytes, exactly one transfer's buffer, so one transfer
        // completes and is resubmitted.
        data_->push(sim::counterBytes(0, 1024));  // fills the first transfer
        ASSERT_TRUE(sink_.waitBytes(4096));
        // Polls for up to 200 × 5 ms until the log holds one entry beyond the first submissions,
        // which is the resubmission.
        for (int i = 0; i < 200 && data_->submittedTimeouts().size() <= before + c.timeouts.size(); ++i) {
            std::this_thread::sleep_for(5ms);
        }
        std::vector<unsigned> log = data_->submittedTimeouts();
        log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(first(log, c.timeouts.size()), c.timeouts);
        ASSERT_GT(log.size(), c.timeouts.size());
        // The entry right after the staggered first submissions belongs to the completed transfer,
        // which goes back with the base timeout and not its staggered one.
        EXPECT_EQ(log[c.timeouts.size()], 500u);  // after the completion
        source->stop();
    }
}

// With three transfers the first timeouts are 500, 666 and 832 ms. Within 1200 ms they expire in
// the order t0, t1, t2, then t0 again at 1000 ms. The log then reads 500, 666, 832, 500, 666, 832,
// 500, which repeats every three entries.
TEST_F(UsbDataTransferTest, EmptyTimeoutResubmitsWithTheSameTimeout) {
    auto source = makeSource(4096, 3);
    source->start();
    std::this_thread::sleep_for(1200ms);
    source->stop();
    const std::vector<unsigned> log = data_->submittedTimeouts();
    ASSERT_GE(log.size(), 5u);
    // Each transfer keeps the timeout it had; nothing was delivered.
    for (size_t i = 3; i < log.size(); ++i) EXPECT_EQ(log[i], log[i % 3]) << i;
    // An empty timeout delivers nothing to the callback.
    EXPECT_EQ(sink_.size(), 0u);
}

// Every byte once and in order, with timeouts carrying partial data, empty
// timeouts, short and zero-length packets, bursts and pauses; the pool stays
// at the ten transfers plus one.
TEST_F(UsbDataTransferTest, CounterStreamArrivesWholeAndInOrder) {
    // The buffer size is 64 KiB with the default ten transfers.
    auto source = makeSource(64 * 1024);
    source->start();
    uint32_t next = 0;
    auto push = [&](size_t values, bool short_packet = false) {
        data_->push(sim::counterBytes(next, values), short_packet);
        next += static_cast<uint32_t>(values);
    };
    {
        auto gen = data_->startGenerator(sim::counterSource(next), 4e6, 4096);
        std::this_thread::sleep_for(300ms);
        gen->stop();
        // Each counter value is 4 bytes, so the generator's byte count divided by 4 advances the
        // next expected value.
        next += static_cast<uint32_t>(gen->bytesProduced() / 4);
    }
    std::this_thread::sleep_for(700ms);  // quiet: partial and empty timeouts
    push(600000);                        // a burst of 2.4 MB
    push(333, true);
    data_->zeroLengthPacket();
    push(10);
    data_->pause();
    push(50000);
    std::this_thread::sleep_for(600ms);  // paused: every transfer times out empty
    data_->resume();
    push(77, true);
    push(25000);
    // The total expected is next counter values of 4 bytes each.
    ASSERT_TRUE(sink_.waitBytes(size_t(next) * 4));
    source->stop();
    const std::vector<uint8_t> bytes = sink_.bytes();
    EXPECT_EQ(bytes.size(), size_t(next) * 4);
    EXPECT_EQ(firstCounterMismatch(bytes), -1);
    // Zero-length packets and empty timeouts must not turn into empty deliveries.
    for (size_t size : sink_.sizes()) EXPECT_GT(size, 0u);
    EXPECT_EQ(source->freeBuffers(), 11u);
    // The quiet and paused stretches let each of the ten transfers time out at least once, hence
    // more than ten timeouts.
    EXPECT_GT(data_->stats().timeouts, 10u);
}

// No back-pressure: while the consumer holds buffers the pool grows by one per
// held buffer, and keeps them once they come back.
TEST_F(UsbDataTransferTest, PoolGrowsOnlyWhileBuffersAreHeld) {
    std::mutex mutex;
    std::vector<DataTransfer::BufferPtr> held;
    auto source = makeSource(4096);
    // Keeping each buffer stops it from returning to the pool. The mutex is needed because the
    // callback runs on the transfer thread while the test thread polls held.
    source->setNewBufferCallback([&](DataTransfer::BufferPtr buffer) {
        std::lock_guard<std::mutex> guard(mutex);
        held.push_back(std::move(buffer));
    });
    source->start();
    // 25 × 1024 values at 4 bytes fill exactly 25 buffers of 4096 bytes.
    data_->push(sim::counterBytes(0, 25 * 1024));  // 25 full transfers
    // Polls for up to about two seconds until all 25 buffers are held.
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (held.size() == 25) break;
        }
        std::this_thread::sleep_for(1ms);
    }
    source->stop();
    std::vector<uint8_t> bytes;
    for (const auto& buffer : held) bytes.insert(bytes.end(), buffer->begin(), buffer->end());
    EXPECT_EQ(firstCounterMismatch(bytes), -1);
    EXPECT_EQ(bytes.size(), 25u * 4096);
    // Ten free buffers while 25 are held means the pool has made 35 in all.
    EXPECT_EQ(source->freeBuffers(), 10u);  // the rest are held
    held.clear();
    // Releasing the held buffers returns them, so every one of the 35 made is now free: 10 + 25.
    EXPECT_EQ(source->freeBuffers(), 35u);
}

// Data arriving after the first transfer timed out empty and went to the back
// of the queue must still come out in order.
TEST_F(UsbDataTransferTest, TrickleAfterTheFirstTimeoutStaysInOrder) {
    // A 1 MiB buffer is never filled by this feed, so data can only come out through timeouts.
    auto source = makeSource(1 << 20);
    const auto begin = std::chrono::steady_clock::now();
    source->start();
    uint32_t next = 0;
    // Pushes 256 values (1024 bytes) every 5 ms from 520 ms to 1295 ms, which is 156 pushes or
    // 159744 bytes. The first push lands just after the first transfer's 500 ms timeout.
    for (int ms = 520; ms < 1300; ms += 5) {
        data_->pushAt(begin + std::chrono::milliseconds(ms), sim::counterBytes(next, 256));
        next += 256;
    }
    ASSERT_TRUE(sink_.waitBytes(size_t(next) * 4));
    source->stop();
    const std::vector<uint8_t> bytes = sink_.bytes();
    EXPECT_EQ(bytes.size(), size_t(next) * 4);
    EXPECT_EQ(firstCounterMismatch(bytes), -1);
    EXPECT_GT(sink_.sizes().size(), 5u);  // delivered piecewise by timeouts
}

// The flush ends after 20 ms of reads; what one read takes is drained on any machine.
TEST_F(UsbDataTransferTest, StartDrainsStaleDataEveryTime) {
    auto source = makeSource(64 * 1024);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // Stale bytes are preloaded before every start, so each start has to drain them again.
        data_->preloadStale(16 * 1024);
        const size_t before = sink_.size();
        source->start();
        // 20000 values are 80000 bytes. The short packet ends the last transfer early instead of
        // leaving it to wait for a full buffer.
        data_->push(sim::counterBytes(0, 20000), true);
        ASSERT_TRUE(sink_.waitBytes(before + 80000));
        source->stop();
        std::vector<uint8_t> bytes = sink_.bytes();
        // Drops what earlier runs delivered, so each run is checked as its own counter sequence
        // from zero.
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(firstCounterMismatch(bytes), -1);
    }
    // Across both runs, no preloaded stale byte ever reached the sink.
    EXPECT_EQ(data_->stats().stale_transferred, 0u);
}

TEST_F(UsbDataTransferTest, StartAndStopAreIdempotentAndRestartMakesNewTransfers) {
    const uint64_t allocated = sim::counters().transfers_allocated;
    const uint64_t freed = sim::counters().transfers_freed;
    auto source = makeSource(4096, 4);
    // Stopping a source that never started allocates nothing.
    source->stop();  // idle: nothing
    EXPECT_EQ(sim::counters().transfers_allocated, allocated);
    source->start();
    // The second start neither allocates nor submits again: four transfers and four submissions in
    // total.
    source->start();
    EXPECT_EQ(sim::counters().transfers_allocated, allocated + 4);
    EXPECT_EQ(data_->stats().submissions, 4u);
    source->stop();
    // The second stop frees nothing more than the first did.
    source->stop();
    EXPECT_EQ(sim::counters().transfers_freed, freed + 4);
    source->start();
    // A restart allocates four new transfers instead of reusing the freed ones.
    EXPECT_EQ(sim::counters().transfers_allocated, allocated + 8);
    // One 4096-byte buffer's worth of values, so one full delivery proves the restarted source
    // streams.
    data_->push(sim::counterBytes(0, 1024));
    EXPECT_TRUE(sink_.waitBytes(4096));
    source->stop();
}

TEST_F(UsbDataTransferTest, TwelveTransfersGrowThePoolByTwo) {
    auto source = makeSource(4096, 12);
    source->start();
    source->stop();
    // Start then stop with no data: each of the twelve transfers is submitted once, and the pool
    // is counted after stop.
    EXPECT_EQ(source->freeBuffers(), 12u);
    EXPECT_EQ(data_->stats().submissions, 12u);
}

TEST_F(UsbDataTransferTest, StopEndsInBoundedTimeAndFreesEveryTransfer) {
    struct Case {
        const char* name;
        std::function<void()> before_stop;
        std::function<void()> beside_stop;
    };
    // Shared across cases and reset after each stop, so a running generator never outlives its
    // case.
    std::unique_ptr<sim::Generator> gen;
    const std::vector<Case> cases = {
        {"in flight", [&] { gen = data_->startGenerator(sim::counterSource(), 0); }, [] {}},
        {"paused", [&] { data_->pause(); }, [] {}},
        {"quiet", [] {}, [] {}},
        {"unplugging", [&] { gen = data_->startGenerator(sim::counterSource(), 20e6, 8192); },
         [&] { camera_->unplug(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = makeSource(256 * 1024);
        source->start();
        c.before_stop();
        std::this_thread::sleep_for(200ms);
        // The capture spans the stop, so the error that unplugging logs is taken in.
        LogCapture log;  // unplugging logs the transfer error
        // beside_stop runs on its own thread, at the same time as stop, which is how the unplug
        // lands during the stop.
        std::thread beside(c.beside_stop);
        EXPECT_LT(timed([&] { source->stop(); }), kStopBound);
        beside.join();
        log.stop();
        gen.reset();
        // Undoes the paused case so that the next case's endpoint delivers again.
        data_->resume();
        const sim::Counters counters = sim::counters();
        // After each stop no transfer may be left in flight, allocations and frees must balance,
        // and the simulator must have recorded no violation.
        EXPECT_EQ(counters.transfers_in_flight, 0);
        EXPECT_EQ(counters.transfers_allocated, counters.transfers_freed);
        EXPECT_TRUE(sim::violations().empty());
        source.reset();
    }
}

// Every mid-stream fault ends the transfer thread with its message; what came
// before it arrives whole, the failed transfer's part included, nothing after
// it until the stop, and stop still cleans up.
TEST_F(UsbDataTransferTest, MidStreamFaultsEndTheTransferThread) {
    struct Case {
        const char* name;
        std::function<void(sim::DataEndpoint&, sim::Device&)> inject;
        std::vector<std::string> messages;
        bool ends_at = false;  // the stream ends exactly at `at`
    };
    // 5 × 65536 + 4 × 1111 = 332124 bytes: five full 64 KiB transfers, then 1111 counter values
    // into the sixth.
    const uint64_t at = 5 * 64 * 1024 + 4 * 1111;  // the sixth transfer fails part full
    // ends_at is set only for the failAt cases, where the fault lands at a known byte. Unplugging
    // and the submission and event-handling faults stop the stream wherever they strike.
    const std::vector<Case> cases = {
        {"error", [&](sim::DataEndpoint& d, sim::Device&) { d.failAt(at, LIBUSB_TRANSFER_ERROR); },
         {"USB transfer error: status=2"}, true},
        {"stall", [&](sim::DataEndpoint& d, sim::Device&) { d.failAt(at, LIBUSB_TRANSFER_STALL); },
         {"USB transfer error: status=2"}, true},
        {"overflow", [&](sim::DataEndpoint& d, sim::Device&) { d.failAt(at, LIBUSB_TRANSFER_OVERFLOW); },
         {"USB transfer error: status=2"}, true},
        {"device gone", [&](sim::DataEndpoint& d, sim::Device&) { d.failAt(at, LIBUSB_TRANSFER_NO_DEVICE); },
         {"USB transfer error: status=2"}, true},
        {"unplug", [](sim::DataEndpoint&, sim::Device& dev) { dev.unplug(); }, {"USB transfer error: status=2"}},
        {"failed resubmission",
         [](sim::DataEndpoint& d, sim::Device&) { d.failSubmissions(LIBUSB_ERROR_IO, 15, 1); },
         {"Submit transfer error: LIBUSB_ERROR_IO", "USB transfer error: status=2"}},
        {"event handling", [](sim::DataEndpoint&, sim::Device&) { sim::failEventHandling(LIBUSB_ERROR_IO, 3, 1); },
         {"Error in handle events completed: LIBUSB_ERROR_IO", "USB transfer error: status=4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The unplug case leaves the camera detached, so a later case plugs it back in and opens a
        // new link before building its source.
        if (!camera_->attached()) {
            camera_->replug();
            link_ = std::make_shared<UsbInterface>(deviceAt(0));
            ASSERT_TRUE(link_->open());
        }
        // A fresh sink per case keeps each case's bytes apart from the fixture's sink and from
        // earlier cases.
        test::Sink sink;
        auto source = std::make_unique<test::ProbedUsbDataTransfer>(link_, 64 * 1024, 10, EP_DATA_IN_0);
        source->setNewBufferCallback(sink.callback());
        LogCapture log;
        source->start();
        // The fault is armed before the generator starts, so it is in place when data begins to
        // flow.
        c.inject(*data_, *camera_);
        auto gen = data_->startGenerator(sim::counterSource(), 30e6, 16384);
        // Waits for up to 300 × 10 ms for the transfer thread to end by itself.
        for (int i = 0; i < 300 && source->running(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(source->running());
        const size_t delivered = sink.size();
        if (c.ends_at) {
            EXPECT_EQ(delivered, at);
        }
        // The generator keeps producing during this wait, so an unchanged size shows that nothing
        // is delivered after the fault.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(sink.size(), delivered);  // nothing after the fault
        gen.reset();
        EXPECT_LT(timed([&] { source->stop(); }), kStopBound);
        const std::string text = log.stop();
        for (const std::string& m : c.messages) EXPECT_TRUE(contains(text, m)) << m << "\n" << text;
        // Even the failed transfer's partial bytes must continue the counter sequence without a
        // gap.
        EXPECT_EQ(firstCounterMismatch(sink.bytes()), -1);
        const sim::Counters counters = sim::counters();
        EXPECT_EQ(counters.transfers_in_flight, 0);
        EXPECT_EQ(counters.transfers_allocated, counters.transfers_freed);
        // The source streams again after the stop.
        if (camera_->attached()) {
            source->start();
            data_->push(sim::counterBytes(0, 16384));
            EXPECT_TRUE(sink.waitBytes(delivered + 65536));
            source->stop();
        }
        data_->reset();
    }
}

// A submission refused for memory is a shortage: the stream goes on with the
// transfers accepted, the refused ones return once memory allows, nothing is
// lost or reordered, and one warning names the limit. Also when not a single
// transfer of start was accepted.
TEST_F(UsbDataTransferTest, RefusalsForMemoryAreAShortageNotAnEnd) {
    struct Case {
        const char* name;
        int skip, times;
    };
    // skip and times set how many submissions pass before refusals begin and how many are refused.
    // Twelve refusals from the first one exceed the ten transfers that start submits.
    for (const Case& c : {Case{"a resubmission", 15, 3}, Case{"all of start", 0, 12}}) {
        SCOPED_TRACE(c.name);
        test::Sink sink;
        auto source = std::make_unique<test::ProbedUsbDataTransfer>(link_, 64 * 1024, 10, EP_DATA_IN_0);
        source->setNewBufferCallback(sink.callback());
        LogCapture log;
        data_->failSubmissions(LIBUSB_ERROR_NO_MEM, c.skip, c.times);
        source->start();
        // 1 << 20 values are 4 MiB, 64 full 64 KiB transfers.
        const std::vector<uint8_t> bytes = sim::counterBytes(0, 1u << 20);  // 64 transfers' worth
        data_->push(bytes);
        ASSERT_TRUE(sink.waitBytes(bytes.size()));
        // The stream is still running after every byte arrived, so the refusals did not end it.
        EXPECT_TRUE(source->running());
        source->stop();
        const std::string text = log.stop();
        EXPECT_EQ(sink.bytes(), bytes);
        // Each refusal is counted once in the endpoint's failure statistics.
        EXPECT_EQ(data_->stats().submit_failures, uint64_t(c.times));
        EXPECT_TRUE(contains(text, "/sys/module/usbcore/parameters/usbfs_memory_mb")) << text;
        // The first and last occurrence of the limit's name coincide only if it appears exactly
        // once in the log.
        EXPECT_EQ(text.find("usbfs_memory_mb"), text.rfind("usbfs_memory_mb")) << "one warning";
        EXPECT_FALSE(contains(text, "USB transfer error")) << text;
        data_->reset();
    }
}

TEST_F(UsbDataTransferTest, ExceptionOnTheTransferThreadEndsItAsAnError) {
    auto source = makeSource(4096, 2);
    // Every delivery throws, so the first full transfer ends the thread, and the log carries the
    // exception's own message.
    source->setNewBufferCallback([](DataTransfer::BufferPtr) { throw std::runtime_error("sink failed"); });
    LogCapture log;
    source->start();
    // One 4096-byte transfer's worth, enough to reach the callback once.
    data_->push(sim::counterBytes(0, 1024));
    for (int i = 0; i < 300 && source->running(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(source->running());
    source->stop();
    EXPECT_TRUE(contains(log.stop(), "USB transfer error: sink failed"));
}

TEST_F(UsbDataTransferTest, AllocationFailureLeavesStartAndStopReleases) {
    auto source = makeSource(4096, 5);
    sim::setAllocFailure(3);
    try {
        source->start();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // start lets the allocation failure escape as this exception instead of answering false.
        EXPECT_STREQ(e.what(), "Failed to allocate libusb transfer");
    }
    // The failure comes before any transfer is submitted.
    EXPECT_EQ(data_->stats().submissions, 0u);
    // stop after the failed start frees the transfers that were allocated before the failure.
    source->stop();
    EXPECT_EQ(sim::counters().transfers_allocated, sim::counters().transfers_freed);
    source->start();  // works again once allocation does
    data_->push(sim::counterBytes(0, 1024));
    EXPECT_TRUE(sink_.waitBytes(4096));
    source->stop();
}

// A device that refuses one of the first submissions (not for memory): start
// answers false, the transfers it had in flight are cancelled and freed, and
// the next start streams.
TEST_F(UsbDataTransferTest, StartRefusedByTheDeviceAnswersFalseAndReleasesEverything) {
    auto source = makeSource(4096, 4);
    // The first two submissions are accepted and the third is refused once, so start fails partway
    // with two transfers already in flight.
    data_->failSubmissions(LIBUSB_ERROR_IO, 2, 1);
    LogCapture log;
    EXPECT_FALSE(source->start());
    const std::string text = log.stop();
    EXPECT_TRUE(contains(text, "USB data transfer: the device refused the first transfers, not streaming")) << text;
    EXPECT_FALSE(source->running());
    EXPECT_EQ(data_->stats().submissions, 2u);
    // Nothing of the refused start stays queued at the endpoint.
    EXPECT_EQ(data_->queued(), 0);
    EXPECT_EQ(sim::counters().transfers_in_flight, 0);
    EXPECT_EQ(sim::counters().transfers_allocated, sim::counters().transfers_freed);
    // The refusal was limited to one, so the next start is accepted by the device.
    ASSERT_TRUE(source->start());
    data_->push(sim::counterBytes(0, 1024));
    EXPECT_TRUE(sink_.waitBytes(4096));
    source->stop();
    EXPECT_EQ(firstCounterMismatch(sink_.bytes()), -1);
}

TEST_F(UsbDataTransferTest, WithoutAValidEndpointStartStaysIdle) {
    struct Case {
        UsbDataTransferEndpoint endpoint;
        const char* construction_message;
    };
    // The first case casts a value the constructor rejects, as its logged message shows. The
    // second names the second data endpoint, which this fixture's camera lacks; its empty message
    // matches any log.
    for (const Case& c : {Case{static_cast<UsbDataTransferEndpoint>(0x54), "Invalid endpoint number!"},
                          Case{EP_DATA_IN_1, ""}}) {
        SCOPED_TRACE(int(c.endpoint));
        const uint64_t allocated = sim::counters().transfers_allocated;
        LogCapture log;
        auto source = makeSource(4096, 2, c.endpoint);
        EXPECT_FALSE(source->start());
        EXPECT_FALSE(source->running());
        source->stop();
        const std::string text = log.stop();
        EXPECT_TRUE(contains(text, c.construction_message));
        EXPECT_TRUE(contains(text, "USB data transfer: no valid data endpoint, not streaming"));
        // Neither case allocates a transfer.
        EXPECT_EQ(sim::counters().transfers_allocated, allocated);
    }
}

class SecondEndpointTest : public test::StreamTest {
protected:
    void SetUp() override {
        // Set before the base SetUp, which reads it to give the camera's interface a second data
        // endpoint.
        second_data_endpoint_ = true;
        StreamTest::SetUp();
    }
};

TEST_F(SecondEndpointTest, StreamsFromTheSecondDataEndpoint) {
    sim::DataEndpoint second(camera_->id(), 0x83);
    auto source = makeSource(4096, 2, EP_DATA_IN_1);
    source->start();
    // This filler would break the counter check if it were ever read.
    data_->push(std::vector<uint8_t>(8192, 1));  // the first endpoint: never read
    // 2048 values are 8192 bytes, two full 4096-byte transfers.
    second.push(sim::counterBytes(0, 2048));
    ASSERT_TRUE(sink_.waitBytes(8192));
    source->stop();
    EXPECT_EQ(firstCounterMismatch(sink_.bytes()), -1);
    // Not one byte was taken from the first endpoint.
    EXPECT_EQ(data_->stats().bytes_transferred, 0u);
}

}  // namespace
}  // namespace quorvix
