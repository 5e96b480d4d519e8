// The simulated data endpoint at the libusb level: the rules of asynchronous
// transfers that the driver's streaming source relies on.
#include "sim/sim_data_endpoint.h"
#include "sim/sim_data_endpoint_c.h"
#include "sim/usb_sim.h"

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace quorvix::sim {
namespace {

using namespace std::chrono_literals;

// done is libusb's completion flag, set by the callback on the handling thread.
struct Completion {
    int done = 0;
    std::thread::id thread;
    int isDone() const { return __atomic_load_n(&done, __ATOMIC_ACQUIRE); }
};

void LIBUSB_CALL onComplete(libusb_transfer* transfer) {
    auto* c = static_cast<Completion*>(transfer->user_data);
    c->thread = std::this_thread::get_id();
    __atomic_store_n(&c->done, 1, __ATOMIC_RELEASE);
}

class SimDataEndpointTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(reset());
        camera_ = addDevice(cameraSpec(Model::Evk4, "SIMDATA001"));
        ASSERT_EQ(libusb_init(&ctx_), 0);
        libusb_device** list = nullptr;
        ASSERT_EQ(libusb_get_device_list(ctx_, &list), 1);
        ASSERT_EQ(libusb_open(list[0], &handle_), 0);
        libusb_free_device_list(list, 1);
        ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
        transfer_ = libusb_alloc_transfer(0);
        buffer_.resize(4096);
    }
    void TearDown() override {
        libusb_free_transfer(transfer_);
        libusb_release_interface(handle_, 0);
        libusb_close(handle_);
        libusb_exit(ctx_);
        EXPECT_EQ(checkClean(), "");
    }
    int submit(Completion& c, unsigned timeout_ms) {
        libusb_fill_bulk_transfer(transfer_, handle_, 0x82, buffer_.data(), static_cast<int>(buffer_.size()),
                                  onComplete, &c, timeout_ms);
        return libusb_submit_transfer(transfer_);
    }
    int* flag(Completion& c) { return &c.done; }

    std::shared_ptr<Device> camera_;
    libusb_context* ctx_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    libusb_transfer* transfer_ = nullptr;
    std::vector<uint8_t> buffer_;
};

TEST_F(SimDataEndpointTest, CallbacksRunOnlyInsideEventHandlingOnTheCallingThread) {
    Completion c;
    ASSERT_EQ(submit(c, 0), 0);
    EXPECT_EQ(submit(c, 0), LIBUSB_ERROR_BUSY);
    DataEndpoint data(camera_->id());
    data.push(std::vector<uint8_t>(4096, 5));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(c.isDone(), 0);  // complete, but not yet seen
    EXPECT_EQ(libusb_cancel_transfer(transfer_), LIBUSB_ERROR_NOT_FOUND);
    std::thread handler([&] { EXPECT_EQ(libusb_handle_events_completed(ctx_, flag(c)), 0); });
    const std::thread::id handler_id = handler.get_id();
    handler.join();
    EXPECT_EQ(c.isDone(), 1);
    EXPECT_EQ(c.thread, handler_id);
    EXPECT_EQ(transfer_->status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(transfer_->actual_length, 4096);
}

TEST_F(SimDataEndpointTest, TwoWaitersOneHandler) {
    Completion c;
    ASSERT_EQ(submit(c, 300), 0);
    std::thread other([&] {
        while (!c.isDone()) libusb_handle_events_completed(ctx_, flag(c));
    });
    while (!c.isDone()) libusb_handle_events_completed(ctx_, flag(c));
    other.join();
    EXPECT_EQ(transfer_->status, LIBUSB_TRANSFER_TIMED_OUT);
    EXPECT_EQ(transfer_->actual_length, 0);
}

void onSignal(int) {}

// As libusb's poll: a signal with a handler (SA_RESTART or not) that reaches the
// event handler's wait ends it with LIBUSB_ERROR_INTERRUPTED, the transfer still
// in flight; the next call sees its completion.
TEST_F(SimDataEndpointTest, SignalDuringTheEventWaitAnswersInterrupted) {
    struct sigaction action {}, previous {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    Completion c;
    ASSERT_EQ(submit(c, 0), 0);
    const uint64_t before = eventHandlingInterruptions();
    std::atomic<int> result{1};
    std::thread handler([&] { result = libusb_handle_events_completed(ctx_, flag(c)); });
    // Sent until one lands inside the wait; the bound is a hang guard.
    for (int i = 0; i < 10000 && result.load() == 1; ++i) {
        pthread_kill(handler.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(1ms);
    }
    handler.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(result.load(), LIBUSB_ERROR_INTERRUPTED);
    EXPECT_EQ(eventHandlingInterruptions(), before + 1);
    EXPECT_EQ(c.isDone(), 0);
    DataEndpoint(camera_->id()).push(std::vector<uint8_t>(4096, 5));
    while (!c.isDone()) ASSERT_EQ(libusb_handle_events_completed(ctx_, flag(c)), 0);
    EXPECT_EQ(transfer_->actual_length, 4096);
}

TEST_F(SimDataEndpointTest, RefusedSubmissionKeepsTheLastCompletion) {
    Completion c;
    ASSERT_EQ(submit(c, 0), 0);
    ASSERT_EQ(qvxsim_data_push(camera_->id(), 0x82, std::vector<uint8_t>(100, 1).data(), 100, 1), 0);
    while (!c.isDone()) libusb_handle_events_completed(ctx_, flag(c));
    ASSERT_EQ(qvxsim_data_fail_submissions(camera_->id(), 0x82, LIBUSB_ERROR_NO_MEM, 0, 1), 0);
    Completion again;
    EXPECT_EQ(submit(again, 0), LIBUSB_ERROR_NO_MEM);
    EXPECT_EQ(transfer_->status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(transfer_->actual_length, 100);
    uint64_t transferred = 0, submissions = 0;
    ASSERT_EQ(qvxsim_data_stats(camera_->id(), 0x82, nullptr, &transferred, nullptr, &submissions, nullptr, nullptr,
                                nullptr),
              0);
    EXPECT_EQ(transferred, 100u);
    EXPECT_EQ(submissions, 1u);
    EXPECT_EQ(qvxsim_data_push(9999, 0x82, nullptr, 0, 0), -1);
}

// What the endpoint gives a synchronous read, as the host's flush makes them.
struct SyncRead {
    int result;
    std::vector<uint8_t> bytes;
};

class SimDataStreamTest : public SimDataEndpointTest {
protected:
    SyncRead read(int length, unsigned timeout_ms = 1) {
        SyncRead r{0, std::vector<uint8_t>(static_cast<size_t>(length))};
        int n = 0;
        r.result = libusb_bulk_transfer(handle_, 0x82, r.bytes.data(), length, &n, timeout_ms);
        r.bytes.resize(static_cast<size_t>(n));
        return r;
    }
    // Runs event handling until c completes.
    void await(Completion& c) {
        while (!c.isDone()) libusb_handle_events_completed(ctx_, flag(c));
    }
};

TEST_F(SimDataStreamTest, SynchronousReadsTakeTheLiveStreamInItsOrder) {
    DataEndpoint data(camera_->id());
    data.preloadStale(8);
    data.push(counterBytes(0, 10));
    // Stale bytes first, then the live stream, in one read as far as it reaches.
    SyncRead r = read(16);
    EXPECT_EQ(r.result, 0);
    std::vector<uint8_t> expected(8, kStaleByte);
    const std::vector<uint8_t> counters = counterBytes(0, 2);
    expected.insert(expected.end(), counters.begin(), counters.end());
    EXPECT_EQ(r.bytes, expected);
    // An asynchronous transfer goes on where the read stopped.
    Completion c;
    buffer_.resize(32);
    ASSERT_EQ(submit(c, 0), 0);
    await(c);
    EXPECT_EQ(std::vector<uint8_t>(buffer_.begin(), buffer_.end()), counterBytes(2, 8));
    // A running generator is read as well; an empty endpoint times out after its wait.
    auto generator = data.startGenerator(counterSource(100), 0);
    r = read(8);
    EXPECT_EQ(r.bytes, counterBytes(100, 2));
    generator->stop();
    const auto begin = std::chrono::steady_clock::now();
    r = read(8, 50);
    EXPECT_EQ(r.result, LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 50ms);
    EXPECT_EQ(camera_->dataBytesRead(0x82), 24u);
}

TEST_F(SimDataStreamTest, FullFifoDropsTheNewestBytes) {
    DataEndpoint data(camera_->id());
    data.setFifoCapacity(100);
    data.push(counterBytes(0, 20));  // 80 bytes: kept
    data.push(counterBytes(20, 10));  // 40 more: 20 of them fit
    EXPECT_EQ(data.stats().bytes_dropped, 20u);
    EXPECT_EQ(data.stats().pending, 100u);
    uint64_t dropped = 0;
    ASSERT_EQ(qvxsim_data_losses(camera_->id(), 0x82, &dropped, nullptr), 0);
    EXPECT_EQ(dropped, 20u);
    buffer_.resize(200);
    Completion c;
    ASSERT_EQ(submit(c, 100), 0);
    await(c);
    ASSERT_EQ(transfer_->actual_length, 100);
    EXPECT_EQ(std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + 100), counterBytes(0, 25));
    // With a transfer waiting, nothing is held and nothing is lost.
    Completion next;
    ASSERT_EQ(submit(next, 0), 0);
    data.push(counterBytes(25, 50));
    await(next);
    EXPECT_EQ(transfer_->actual_length, 200);
    EXPECT_EQ(data.stats().bytes_dropped, 20u);
}

// As the kernel does, a cancelled transfer hands back what it received, and
// the stream goes on in the next transfer where that one stopped; a queued
// transfer behind it had received nothing.
TEST_F(SimDataStreamTest, CancelHandsBackTheBytesReceived) {
    std::vector<uint8_t> second_buffer(4096);
    libusb_transfer* second = libusb_alloc_transfer(0);
    Completion c, d;
    ASSERT_EQ(submit(c, 0), 0);
    libusb_fill_bulk_transfer(second, handle_, 0x82, second_buffer.data(), 4096, onComplete, &d, 0);
    ASSERT_EQ(libusb_submit_transfer(second), 0);
    DataEndpoint data(camera_->id());
    data.push(counterBytes(0, 25));
    EXPECT_EQ(libusb_cancel_transfer(transfer_), 0);
    EXPECT_EQ(libusb_cancel_transfer(transfer_), LIBUSB_ERROR_NOT_FOUND);  // already cancelling
    EXPECT_EQ(libusb_cancel_transfer(second), 0);
    await(c);
    await(d);
    EXPECT_EQ(transfer_->status, LIBUSB_TRANSFER_CANCELLED);
    ASSERT_EQ(transfer_->actual_length, 100);
    EXPECT_EQ(std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + 100), counterBytes(0, 25));
    EXPECT_EQ(second->status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(second->actual_length, 0);
    data.push(counterBytes(25, 5));
    Completion e;
    ASSERT_EQ(submit(e, 0), 0);
    data.zeroLengthPacket();
    await(e);
    ASSERT_EQ(transfer_->actual_length, 20);
    EXPECT_EQ(std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + 20), counterBytes(25, 5));
    EXPECT_EQ(data.stats().cancellations, 2u);
    libusb_free_transfer(second);
}

TEST_F(SimDataStreamTest, TransferMemoryInFlightIsBounded) {
    // Three transfers of 6 MiB: the third would pass the kernel's 16 MiB.
    std::vector<std::vector<uint8_t>> buffers(3, std::vector<uint8_t>(6u << 20));
    std::vector<Completion> done(3);
    std::vector<libusb_transfer*> transfers;
    for (int i = 0; i < 3; ++i) {
        transfers.push_back(libusb_alloc_transfer(0));
        libusb_fill_bulk_transfer(transfers[i], handle_, 0x82, buffers[i].data(), static_cast<int>(buffers[i].size()),
                                  onComplete, &done[i], 50);
    }
    EXPECT_EQ(libusb_submit_transfer(transfers[0]), 0);
    EXPECT_EQ(libusb_submit_transfer(transfers[1]), 0);
    EXPECT_EQ(libusb_submit_transfer(transfers[2]), LIBUSB_ERROR_NO_MEM);
    DataEndpoint data(camera_->id());
    EXPECT_EQ(data.stats().memory_refusals, 1u);
    // Memory comes back as transfers are reaped.
    await(done[0]);
    EXPECT_EQ(libusb_submit_transfer(transfers[2]), 0);
    await(done[1]);
    await(done[2]);
    // The bound is a setting; reset restores the kernel's.
    setTransferMemoryLimit(4u << 20);
    EXPECT_EQ(libusb_submit_transfer(transfers[0]), LIBUSB_ERROR_NO_MEM);
    for (libusb_transfer* t : transfers) libusb_free_transfer(t);
}

// As in the kernel, a transfer is charged a little more than its buffer, and
// holds its charge from submission until its completion is reaped, not until
// the device completes or a cancel ends it.
TEST_F(SimDataStreamTest, TransferMemoryIsHeldUntilReaped) {
    constexpr int kMiB = 1 << 20;
    std::vector<std::vector<uint8_t>> buffers(16, std::vector<uint8_t>(kMiB));
    std::vector<Completion> done(16);
    std::vector<libusb_transfer*> transfers;
    for (int i = 0; i < 16; ++i) {
        transfers.push_back(libusb_alloc_transfer(0));
        libusb_fill_bulk_transfer(transfers[i], handle_, 0x82, buffers[i].data(), kMiB, onComplete, &done[i], 0);
    }
    for (int i = 0; i < 15; ++i) ASSERT_EQ(libusb_submit_transfer(transfers[i]), 0) << i;
    EXPECT_EQ(libusb_submit_transfer(transfers[15]), LIBUSB_ERROR_NO_MEM);  // 16 MiB of buffers do not fit
    DataEndpoint data(camera_->id());
    data.push(counterBytes(0, kMiB / 4));  // the device completes the first one
    for (int i = 0; i < 2000 && data.stats().completions == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(data.stats().completions, 1u);
    EXPECT_EQ(libusb_submit_transfer(transfers[15]), LIBUSB_ERROR_NO_MEM);  // not reaped yet
    await(done[0]);
    ASSERT_EQ(libusb_submit_transfer(transfers[15]), 0);
    for (int i = 1; i < 16; ++i) EXPECT_EQ(libusb_cancel_transfer(transfers[i]), 0);
    EXPECT_EQ(libusb_submit_transfer(transfers[0]), LIBUSB_ERROR_NO_MEM);  // cancelled, not reaped
    for (int i = 1; i < 16; ++i) await(done[i]);
    EXPECT_EQ(libusb_submit_transfer(transfers[0]), 0);
    EXPECT_EQ(libusb_cancel_transfer(transfers[0]), 0);
    done[0].done = 0;
    await(done[0]);
    for (libusb_transfer* t : transfers) libusb_free_transfer(t);
}

TEST_F(SimDataStreamTest, CommandAnswersTakeTheirLatencyAndAMissingOneItsTimeOut) {
    uint8_t answer[64] = {};
    int n = 0;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(libusb_bulk_transfer(handle_, 0x81, answer, sizeof answer, &n, 200), LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 200ms);
    setExchangeLatencyUs(30000);
    begin = std::chrono::steady_clock::now();
    uint8_t byte = 0;
    EXPECT_EQ(libusb_control_transfer(handle_, 0x80, 6, 0x0100, 0, &byte, 1, 1000), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 30ms);
}

}  // namespace
}  // namespace quorvix::sim
