#pragma once

// Fixture of the streaming tests: a simulated camera with an open device link,
// its data endpoint, and a sink that keeps what a source delivers.
#include <quorvix/hal/common/usb_interface.h>
#include <quorvix/hal/data_stream/usb_data_transfer.h>

#include "sim/sim_data_endpoint.h"
#include "support/log_capture.h"
#include "support/sim_fixture.h"
#include "support/timed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvix::test {

// Collects delivered buffers: their bytes in order, their sizes, and releases
// each buffer before the delivery returns.
class Sink {
public:
    DataTransfer::NewBufferCallback callback() {
        return [this](DataTransfer::BufferPtr buffer) {
            std::lock_guard<std::mutex> guard(mutex_);
            bytes_.insert(bytes_.end(), buffer->begin(), buffer->end());
            sizes_.push_back(buffer->size());
            cv_.notify_all();
        };
    }
    // Waits (as a hang guard only) until at least count bytes arrived.
    bool waitBytes(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> guard(mutex_);
        return cv_.wait_for(guard, limit, [&] { return bytes_.size() >= count; });
    }
    std::vector<uint8_t> bytes() {
        std::lock_guard<std::mutex> guard(mutex_);
        return bytes_;
    }
    std::vector<size_t> sizes() {
        std::lock_guard<std::mutex> guard(mutex_);
        return sizes_;
    }
    size_t size() {
        std::lock_guard<std::mutex> guard(mutex_);
        return bytes_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<uint8_t> bytes_;
    std::vector<size_t> sizes_;
};

// A streaming source that also tells how many buffers its pool has made
// (meaningful once stopped, when every buffer is back).
class ProbedUsbDataTransfer : public UsbDataTransfer {
public:
    using UsbDataTransfer::UsbDataTransfer;
    size_t freeBuffers() const { return buffer_pool_.freeCount(); }
    bool running() const { return running_.load() == 1; }
};

// Index of the first counter value that is not where it should be, or -1.
inline long firstCounterMismatch(const std::vector<uint8_t>& bytes, uint32_t first = 0) {
    if (bytes.size() % 4 != 0) return static_cast<long>(bytes.size() / 4);
    for (size_t i = 0; i < bytes.size() / 4; ++i) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + 4 * i, 4);
        if (v != first + static_cast<uint32_t>(i)) return static_cast<long>(i);
    }
    return -1;
}

class StreamTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        sim::DeviceSpec layout = sim::cameraSpec(sim::Model::Evk4, "STREAM0001");
        if (second_data_endpoint_) layout.interfaces = {sim::cameraInterface(0, true)};
        camera_ = sim::addDevice(layout);
        link_ = std::make_shared<UsbInterface>(deviceAt(0));
        ASSERT_TRUE(link_->open());
        data_ = std::make_unique<sim::DataEndpoint>(camera_->id(), 0x82);
    }
    void TearDown() override {
        link_.reset();
        if (check_clean_) SimTest::TearDown();
    }

    std::unique_ptr<ProbedUsbDataTransfer> makeSource(uint32_t buffer_size, uint8_t count = 10,
                                                      UsbDataTransferEndpoint endpoint = EP_DATA_IN_0) {
        auto source = std::make_unique<ProbedUsbDataTransfer>(link_, buffer_size, count, endpoint);
        source->setNewBufferCallback(sink_.callback());
        return source;
    }

    bool second_data_endpoint_ = false;
    bool check_clean_ = true;
    std::shared_ptr<sim::Device> camera_;
    std::shared_ptr<UsbInterface> link_;
    std::unique_ptr<sim::DataEndpoint> data_;
    Sink sink_;
};

}  // namespace quorvix::test
