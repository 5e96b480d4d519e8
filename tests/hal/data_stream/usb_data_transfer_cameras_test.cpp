// Several cameras streaming at once from one process, within the kernel's
// usbfs bound on the memory of all transfers in flight.
#include <quorvix/hal/data_stream/usb_data_transfer.h>

#include "hal/data_stream/usb_stream_fixture.h"

#include <atomic>
#include <cstring>
#include <string>

namespace quorvix {
namespace {

using namespace std::chrono_literals;
using test::contains;
using test::LogCapture;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kRun = 10s;
constexpr double kRate = 10e6;
#else
constexpr auto kRun = 30s;
constexpr double kRate = 30e6;
#endif

// Checks, as buffers arrive, that they carry the counter stream from 0 on,
// whole and in order, and counts the bytes.
class CounterCheck {
public:
    DataTransfer::NewBufferCallback callback() {
        return [this](DataTransfer::BufferPtr buffer) {
            const uint8_t* p = buffer->data();
            const size_t n = buffer->size();
            uint64_t at = bytes_.load(std::memory_order_relaxed);
            size_t i = 0;
            for (; i < n && at % 4 != 0; ++i, ++at) checkByte(p[i], at);
            for (; i + 4 <= n; i += 4, at += 4) {
                uint32_t v;
                std::memcpy(&v, p + i, 4);
                if (v != static_cast<uint32_t>(at / 4)) mismatches_.fetch_add(1, std::memory_order_relaxed);
            }
            for (; i < n; ++i, ++at) checkByte(p[i], at);
            bytes_.store(at, std::memory_order_relaxed);
        };
    }
    uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    uint64_t mismatches() const { return mismatches_.load(std::memory_order_relaxed); }

private:
    void checkByte(uint8_t b, uint64_t at) {
        const uint32_t v = static_cast<uint32_t>(at / 4);
        if (b != static_cast<uint8_t>(v >> (8 * (at % 4)))) mismatches_.fetch_add(1, std::memory_order_relaxed);
    }

    std::atomic<uint64_t> bytes_{0};
    std::atomic<uint64_t> mismatches_{0};
};

struct Camera {
    std::shared_ptr<sim::Device> device;
    std::shared_ptr<UsbInterface> link;
    std::unique_ptr<sim::DataEndpoint> data;
    std::unique_ptr<test::ProbedUsbDataTransfer> source;
    std::unique_ptr<sim::Generator> generator;
    CounterCheck check;
};

class UsbDataTransferCamerasTest : public test::SimTest, public testing::WithParamInterface<int> {};

// The camera's own values (10 transfers of 1 MiB) on every camera: together
// they need more than the 16 MiB the kernel allows by default. Every camera
// streams on to the end, every byte arrives once and in order, the device
// FIFOs never overflow, and one warning says how to raise the limit.
TEST_P(UsbDataTransferCamerasTest, StreamSideBySideWithinTheTransferMemory) {
    const int cameras = GetParam();
    std::vector<std::unique_ptr<Camera>> all;
    for (int c = 0; c < cameras; ++c) {
        all.push_back(std::make_unique<Camera>());
        all.back()->device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "SHARE000" + std::to_string(c)));
    }
    LogCapture log;
    for (int c = 0; c < cameras; ++c) {
        Camera& camera = *all[c];
        camera.link = std::make_shared<UsbInterface>(deviceAt(static_cast<size_t>(c)));
        ASSERT_TRUE(camera.link->open());
        camera.data = std::make_unique<sim::DataEndpoint>(camera.device->id(), 0x82);
        camera.source = std::make_unique<test::ProbedUsbDataTransfer>(camera.link, 1u << 20, 10, EP_DATA_IN_0);
        camera.source->setNewBufferCallback(camera.check.callback());
        camera.source->start();
    }
    for (auto& camera : all) camera->generator = camera->data->startGenerator(sim::counterSource(), kRate, 16384);

    const auto end = std::chrono::steady_clock::now() + kRun;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1s);
        for (size_t c = 0; c < all.size(); ++c) {
            ASSERT_TRUE(all[c]->source->running()) << "camera " << c << " ended its stream";
        }
    }
    uint64_t refusals = 0;
    for (size_t c = 0; c < all.size(); ++c) {
        Camera& camera = *all[c];
        camera.generator->stop();
        const uint64_t produced = camera.generator->bytesProduced();
        // Hang guard only: the last partial transfer comes with its time-out.
        for (int i = 0; i < 400 && camera.check.bytes() < produced; ++i) std::this_thread::sleep_for(25ms);
        const sim::DataEndpointStats stats = camera.data->stats();
        SCOPED_TRACE("camera " + std::to_string(c));
        EXPECT_EQ(stats.bytes_dropped, 0u);
        EXPECT_EQ(camera.check.bytes(), produced);
        EXPECT_EQ(camera.check.mismatches(), 0u);
        EXPECT_GT(produced, 0u);
        refusals += stats.memory_refusals;
    }
    for (auto& camera : all) camera->source->stop();
    const std::string lines = log.stop();
    EXPECT_GT(refusals, 0u) << "the cameras never met the limit";
    size_t warnings = 0;
    for (size_t at = lines.find("usbfs_memory_mb"); at != std::string::npos; at = lines.find("usbfs_memory_mb", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << lines;
    EXPECT_FALSE(contains(lines, "USB transfer error")) << lines;
    EXPECT_FALSE(contains(lines, "Submit transfer error")) << lines;
    for (auto& camera : all) camera->link.reset();
}

INSTANTIATE_TEST_SUITE_P(Cameras, UsbDataTransferCamerasTest, testing::Values(2, 3),
                         [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

}  // namespace
}  // namespace quorvix
