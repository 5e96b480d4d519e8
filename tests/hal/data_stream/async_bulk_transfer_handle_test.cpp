/*
 * Tests an asynchronous bulk-transfer handle against a simulated USB camera. A handle comes from
 * the open link and is prepared with a shared buffer, endpoint 0x82 and a timeout. The test then
 * submits it, acts on the simulated data endpoint, and waits before reading status, length and
 * buffer. Other tests cover repeated and refused submissions, failing cancels and event handling,
 * bounded waits, allocation failure and moves. Captured logs show which failures are reported and
 * which stay silent.
 */
#include <quorvix/hal/data_stream/async_bulk_transfer_handle.h>

#include "hal/data_stream/usb_stream_fixture.h"

#include <libusb-1.0/libusb.h>

#include <stdexcept>

namespace quorvix {
namespace {

using test::contains;
using test::LogCapture;

class AsyncBulkTransferHandleTest : public test::StreamTest {
protected:
    // Returns a handle already in flight with a zero-filled buffer of the given size; a failed
    // submit is recorded by EXPECT_TRUE, but the handle is still returned.
    std::unique_ptr<AsyncBulkTransferHandle> submitted(size_t size, uint32_t timeout_ms) {
        auto handle = link_->createAsyncBulkHandle();
        handle->prepare(link_.get(), std::make_shared<std::vector<uint8_t>>(size), 0x82, timeout_ms);
        EXPECT_TRUE(handle->submit(link_.get()));
        return handle;
    }
};

TEST_F(AsyncBulkTransferHandleTest, StatusOfEachWayATransferEnds) {
    struct Case {
        const char* name;
        std::function<void(sim::DataEndpoint&, AsyncBulkTransferHandle&)> act;
        TransferStatus status;
        size_t length;
    };
    // Each case ends a 16384-byte, 150 ms transfer one way. "full" pushes counterBytes(0, 4096),
    // which is 16384 bytes and fills the buffer. A timeout after 100 bytes counts as COMPLETED
    // with those 100 bytes, and only a timeout with no data gives TIMED_OUT.
    const std::vector<Case> cases = {
        {"full", [](sim::DataEndpoint& d, AsyncBulkTransferHandle&) { d.push(sim::counterBytes(0, 4096)); },
         TransferStatus::COMPLETED, 16384},
        {"timeout after 100 bytes",
         [](sim::DataEndpoint& d, AsyncBulkTransferHandle&) { d.push(std::vector<uint8_t>(100, 1)); },
         TransferStatus::COMPLETED, 100},
        {"timeout without data", [](sim::DataEndpoint&, AsyncBulkTransferHandle&) {}, TransferStatus::TIMED_OUT, 0},
        {"short packet",
         [](sim::DataEndpoint& d, AsyncBulkTransferHandle&) { d.push(std::vector<uint8_t>(700, 1), true); },
         TransferStatus::COMPLETED, 700},
        {"zero-length packet", [](sim::DataEndpoint& d, AsyncBulkTransferHandle&) { d.zeroLengthPacket(); },
         TransferStatus::COMPLETED, 0},
        {"stall", [](sim::DataEndpoint& d, AsyncBulkTransferHandle&) { d.failNow(LIBUSB_TRANSFER_STALL); },
         TransferStatus::ERROR, 0},
        {"overflow", [](sim::DataEndpoint& d, AsyncBulkTransferHandle&) { d.failNow(LIBUSB_TRANSFER_OVERFLOW); },
         TransferStatus::ERROR, 0},
        {"unplugged", [this](sim::DataEndpoint&, AsyncBulkTransferHandle&) { camera_->unplug(); },
         TransferStatus::ERROR, 0},
        {"cancelled", [](sim::DataEndpoint&, AsyncBulkTransferHandle& h) { h.cancel(); }, TransferStatus::CANCELLED, 0},
        {"cancelled after 100 bytes",
         [](sim::DataEndpoint& d, AsyncBulkTransferHandle& h) {
             d.push(std::vector<uint8_t>(100, 1));
             h.cancel();
         },
         TransferStatus::CANCELLED, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The unplugged case leaves the camera detached, so each case reattaches it if needed and
        // opens a fresh link before its own submission.
        if (!camera_->attached()) camera_->replug();
        link_ = std::make_shared<UsbInterface>(deviceAt(0));
        ASSERT_TRUE(link_->open());
        auto handle = submitted(16384, 150);
        EXPECT_EQ(handle->status(), TransferStatus::IN_PROGRESS);
        c.act(*data_, *handle);
        handle->waitCompletion(link_.get());
        EXPECT_EQ(handle->status(), c.status);
        // Length is only checked where the transfer may have received data; a cancel after 100
        // bytes still reports those 100.
        if (c.status == TransferStatus::COMPLETED || c.status == TransferStatus::CANCELLED) {
            auto buffer = handle->getBuffer();
            EXPECT_EQ(buffer->size(), c.length);
            EXPECT_EQ(handle->actualLength(), static_cast<int64_t>(c.length));
        }
    }
}

// getBuffer hands back the very vector passed to prepare, resized from 1 MiB down to the 16384
// bytes that arrived before the short packet.
TEST_F(AsyncBulkTransferHandleTest, GetBufferCutsTheSameBufferToTheReceivedLength) {
    auto buffer = std::make_shared<std::vector<uint8_t>>(1 << 20);
    auto handle = link_->createAsyncBulkHandle();
    handle->prepare(link_.get(), buffer, 0x82, 1000);
    ASSERT_TRUE(handle->submit(link_.get()));
    data_->push(sim::counterBytes(0, 4096), true);
    handle->waitCompletion(link_.get());
    auto cut = handle->getBuffer();
    EXPECT_EQ(cut.get(), buffer.get());
    EXPECT_EQ(cut->size(), 16384u);
    EXPECT_EQ(*cut, sim::counterBytes(0, 4096));
}

// A handle that was never submitted treats cancel and wait as no-ops and logs nothing.
TEST_F(AsyncBulkTransferHandleTest, IdleHandleIgnoresCancelAndWait) {
    auto handle = link_->createAsyncBulkHandle();
    LogCapture log;
    handle->cancel();
    handle->waitCompletion(link_.get());
    EXPECT_EQ(log.stop(), "");
    EXPECT_FALSE(handle->inFlight());
}

TEST_F(AsyncBulkTransferHandleTest, SubmitInFlightIsRefusedAndStaysInFlight) {
    auto handle = submitted(4096, 100);
    LogCapture log;
    // A second submit of a running transfer is refused with LIBUSB_ERROR_BUSY, which is logged.
    // The first transfer keeps running and, with no data, ends TIMED_OUT after its 100 ms.
    EXPECT_FALSE(handle->submit(link_.get()));
    EXPECT_TRUE(contains(log.stop(), "Submit transfer error: LIBUSB_ERROR_BUSY"));
    EXPECT_EQ(handle->status(), TransferStatus::IN_PROGRESS);
    handle->waitCompletion(link_.get());
    EXPECT_EQ(handle->status(), TransferStatus::TIMED_OUT);
}

// A refused submission must not read as the previous completion: libusb keeps its length and status.
TEST_F(AsyncBulkTransferHandleTest, RefusedSubmissionReportsErrorWithoutData) {
    auto handle = submitted(4096, 1000);
    data_->push(std::vector<uint8_t>(1000, 7), true);
    handle->waitCompletion(link_.get());
    ASSERT_EQ(handle->status(), TransferStatus::COMPLETED);
    handle->prepare(link_.get(), std::make_shared<std::vector<uint8_t>>(4096, 9), 0x82, 1000);
    // A refusal for memory is the owner's to report (once); any other is logged here.
    data_->failSubmissions(LIBUSB_ERROR_NO_MEM);
    LogCapture log;
    EXPECT_FALSE(handle->submit(link_.get()));
    EXPECT_TRUE(handle->refusedForMemory());
    EXPECT_FALSE(contains(log.stop(), "Submit transfer error"));
    // An IO refusal right after a memory refusal clears refusedForMemory and is logged here.
    data_->failSubmissions(LIBUSB_ERROR_IO);
    LogCapture io_log;
    EXPECT_FALSE(handle->submit(link_.get()));
    EXPECT_FALSE(handle->refusedForMemory());
    EXPECT_TRUE(contains(io_log.stop(), "Submit transfer error: LIBUSB_ERROR_IO"));
    EXPECT_FALSE(handle->inFlight());
    EXPECT_EQ(handle->status(), TransferStatus::ERROR);
    EXPECT_EQ(handle->actualLength(), 0);
    // The prepared buffer held 4096 bytes of 9, yet it reads empty because the refused submission
    // received nothing.
    EXPECT_TRUE(handle->getBuffer()->empty());
    // The next accepted submission reports its own completion again.
    ASSERT_TRUE(handle->submit(link_.get()));
    data_->push(std::vector<uint8_t>(10, 1), true);
    handle->waitCompletion(link_.get());
    EXPECT_EQ(handle->status(), TransferStatus::COMPLETED);
    EXPECT_EQ(handle->actualLength(), 10);
}

TEST_F(AsyncBulkTransferHandleTest, CancelAndEventHandlingFailuresAreLogged) {
    auto handle = submitted(4096, 300);
    data_->failCancellations(LIBUSB_ERROR_IO);
    {
        LogCapture log;
        handle->cancel();
        EXPECT_TRUE(contains(log.stop(), "Cancel transfer error: LIBUSB_ERROR_IO"));
    }
    // A wait that a signal interrupted is no failure: it goes on to the completion, silently.
    data_->push(std::vector<uint8_t>(10, 1), true);
    sim::failEventHandling(LIBUSB_ERROR_INTERRUPTED, 0, 3);
    {
        LogCapture log;
        handle->waitCompletion(link_.get());
        EXPECT_EQ(log.stop(), "");
    }
    EXPECT_EQ(handle->status(), TransferStatus::COMPLETED);
    EXPECT_EQ(handle->actualLength(), 10);
    ASSERT_TRUE(handle->submit(link_.get()));
    // When event handling fails with an IO error, the failure is logged. The wait returns with the
    // transfer still IN_PROGRESS, so it is cancelled and waited on again to end it.
    sim::failEventHandling(LIBUSB_ERROR_IO);
    {
        LogCapture log;
        handle->waitCompletion(link_.get());
        EXPECT_TRUE(contains(log.stop(), "Error in handle events completed: LIBUSB_ERROR_IO"));
    }
    EXPECT_EQ(handle->status(), TransferStatus::IN_PROGRESS);
    handle->cancel();
    handle->waitCompletion(link_.get());
    EXPECT_EQ(handle->status(), TransferStatus::CANCELLED);
}

// The transfer thread's wait: one round of event handling within its bound,
// so that the thread can look at other things while a transfer fills.
TEST_F(AsyncBulkTransferHandleTest, BoundedWaitReturnsInFlightAndSeesTheCompletionLater) {
    using namespace std::chrono_literals;
    // With a 0 ms timeout the transfer stays in flight until data is pushed, so a 20 ms bounded
    // wait returns true while it is still running.
    auto handle = submitted(4096, 0);
    EXPECT_TRUE(handle->waitCompletionFor(link_.get(), 20ms));
    EXPECT_TRUE(handle->inFlight());
    data_->push(std::vector<uint8_t>(10, 1), true);
    // At most 500 rounds of 20 ms, about 10 s, are allowed for the pushed 10 bytes to complete the
    // transfer.
    for (int i = 0; i < 500 && handle->inFlight(); ++i) ASSERT_TRUE(handle->waitCompletionFor(link_.get(), 20ms));
    EXPECT_EQ(handle->status(), TransferStatus::COMPLETED);
    EXPECT_EQ(handle->actualLength(), 10);
    ASSERT_TRUE(handle->submit(link_.get()));
    sim::failEventHandling(LIBUSB_ERROR_INTERRUPTED, 0, 2);
    {
        LogCapture log;
        EXPECT_TRUE(handle->waitCompletionFor(link_.get(), 20ms));
        EXPECT_EQ(log.stop(), "");
    }
    EXPECT_TRUE(handle->inFlight());
    sim::failEventHandling(LIBUSB_ERROR_IO);
    LogCapture log;
    // waitCompletionFor returns false only when event handling fails, and the transfer is then
    // still in flight.
    EXPECT_FALSE(handle->waitCompletionFor(link_.get(), 20ms));
    EXPECT_TRUE(contains(log.stop(), "Error in handle events completed: LIBUSB_ERROR_IO"));
    handle->cancel();
    handle->waitCompletion(link_.get());
    EXPECT_EQ(handle->status(), TransferStatus::CANCELLED);
}

// With allocation failing in the simulation, creating a handle throws runtime_error with this
// fixed message, so no handle is returned.
TEST_F(AsyncBulkTransferHandleTest, AllocationFailureThrows) {
    sim::setAllocFailure(1);
    try {
        link_->createAsyncBulkHandle();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to allocate libusb transfer");
    }
}

TEST_F(AsyncBulkTransferHandleTest, MoveTakesTheTransfer) {
    auto handle = link_->createAsyncBulkHandle();
    handle->prepare(link_.get(), std::make_shared<std::vector<uint8_t>>(64), 0x82, 100);
    AsyncBulkTransferHandle moved(std::move(*handle));
    AsyncBulkTransferHandle target;
    target = std::move(moved);
    // The target's own transfer was freed; the moved-from handles own none.
    EXPECT_EQ(sim::counters().transfers_allocated - sim::counters().transfers_freed, 1u);
    // The moved-from original no longer owns a transfer, so destroying it frees nothing and
    // exactly one transfer stays allocated.
    handle.reset();
    EXPECT_EQ(sim::counters().transfers_allocated - sim::counters().transfers_freed, 1u);
}

}  // namespace
}  // namespace quorvix
