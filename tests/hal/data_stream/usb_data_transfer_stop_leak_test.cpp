#include <quorvix/hal/data_stream/usb_data_transfer.h>

#include "hal/data_stream/usb_stream_fixture.h"

#include <libusb-1.0/libusb.h>

// In an executable of its own: the transfers it keeps allocated on purpose
// would show in every later test's leak check.
namespace quorvix {
namespace {

using namespace std::chrono_literals;
using test::contains;
using test::LogCapture;
using test::timed;

constexpr auto kStopBound = 5000ms;

class UsbDataTransferTest : public test::StreamTest {};

// An event-handling failure that persists through stop: the transfers that
// cannot be awaited are left allocated instead of being freed under libusb.
TEST_F(UsbDataTransferTest, StopNeverFreesATransferInFlight) {
    auto source = makeSource(4096, 3);
    LogCapture log;
    source->start();
    sim::failEventHandling(LIBUSB_ERROR_IO, 0, -1);
    // The transfer thread's pass in progress ends with the first timeout; its next wait fails.
    for (int i = 0; i < 300 && source->running(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_LT(timed([&] { source->stop(); }), kStopBound);
    const std::string text = log.stop();
    EXPECT_TRUE(contains(text, "USB transfer error: status=4"));
    EXPECT_TRUE(contains(text, "USB transfer still in flight after stop: left allocated, not freed"));
    EXPECT_TRUE(sim::violations().empty());
    EXPECT_GT(sim::counters().transfers_in_flight, 0);
    // Let the cancellations complete so the link can close cleanly; the
    // deliberately kept transfers stay allocated.
    sim::failEventHandling(0, 0, 0);
    timeval zero{0, 0};
    for (int i = 0; i < 10 && sim::counters().transfers_in_flight > 0; ++i) {
        libusb_handle_events_timeout_completed(link_->ctx(), &zero, nullptr);
    }
    EXPECT_EQ(sim::counters().transfers_in_flight, 0);
    source.reset();
    link_.reset();
    EXPECT_TRUE(contains(sim::checkClean(), "live transfers"));
    EXPECT_TRUE(sim::violations().empty());
    check_clean_ = false;
}

// Any owner, not only the streaming source: a handle destroyed while libusb
// still owns its transfer leaves the transfer and its buffer allocated.
TEST_F(UsbDataTransferTest, DestroyingAHandleInFlightNeverFreesItsTransfer) {
    auto handle = link_->createAsyncBulkHandle();
    handle->prepare(link_.get(), std::make_shared<std::vector<uint8_t>>(4096), 0x82, 300);
    ASSERT_TRUE(handle->submit(link_.get()));
    data_->failCancellations(LIBUSB_ERROR_IO);
    LogCapture log;
    handle.reset();
    EXPECT_TRUE(contains(log.stop(), "USB transfer destroyed in flight: left allocated, not freed"));
    EXPECT_GT(sim::counters().transfers_in_flight, 0);
    // Its completion comes later and must touch nothing that is gone.
    data_->failCancellations(0);
    timeval wait{0, 500000};
    for (int i = 0; i < 10 && sim::counters().transfers_in_flight > 0; ++i) {
        libusb_handle_events_timeout_completed(link_->ctx(), &wait, nullptr);
    }
    EXPECT_EQ(sim::counters().transfers_in_flight, 0);
    EXPECT_TRUE(sim::violations().empty());
    link_.reset();
    EXPECT_TRUE(contains(sim::checkClean(), "live transfers"));
    check_clean_ = false;
}

}  // namespace
}  // namespace quorvix
