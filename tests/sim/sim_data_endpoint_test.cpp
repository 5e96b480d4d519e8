// The simulated data endpoint at the libusb level: the rules of asynchronous
// transfers that the driver's streaming source relies on.
#include "sim/sim_data_endpoint.h"
#include "sim/sim_data_endpoint_c.h"
#include "sim/usb_sim.h"

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <chrono>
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

}  // namespace
}  // namespace quorvix::sim
