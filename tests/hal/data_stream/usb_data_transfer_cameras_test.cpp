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

// The device FIFO holds 8 MiB: a slower tree streams slower, so that a busy
// machine's pauses stay within it.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kRun = 10s;
constexpr double kRate = 5e6;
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

// Simulated cameras on the bus, each with an open link and a source of the
// camera's own values (10 transfers of 1 MiB), not started.
class CamerasTest : public test::SimTest {
protected:
    void addCameras(int count) {
        for (int c = 0; c < count; ++c) {
            cameras_.push_back(std::make_unique<Camera>());
            cameras_.back()->device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "SHARE000" + std::to_string(c)));
        }
        for (int c = 0; c < count; ++c) {
            Camera& camera = *cameras_[static_cast<size_t>(c)];
            camera.link = std::make_shared<UsbInterface>(deviceAt(static_cast<size_t>(c)));
            ASSERT_TRUE(camera.link->open());
            camera.data = std::make_unique<sim::DataEndpoint>(camera.device->id(), 0x82);
            camera.source = std::make_unique<test::ProbedUsbDataTransfer>(camera.link, 1u << 20, 10, EP_DATA_IN_0);
            camera.source->setNewBufferCallback(camera.check.callback());
        }
    }
    // Stops the generators, waits (as a hang guard only) until every byte
    // produced has arrived, and checks that each came once, in order, and that
    // no FIFO dropped any. Answers the submissions refused for memory.
    uint64_t expectEveryByte() {
        for (auto& camera : cameras_) camera->generator->stop();
        uint64_t refusals = 0;
        for (size_t c = 0; c < cameras_.size(); ++c) {
            Camera& camera = *cameras_[c];
            const uint64_t produced = camera.generator->bytesProduced();
            // The last partial transfer comes with its time-out.
            for (int i = 0; i < 400 && camera.check.bytes() < produced; ++i) std::this_thread::sleep_for(25ms);
            const sim::DataEndpointStats stats = camera.data->stats();
            SCOPED_TRACE("camera " + std::to_string(c));
            EXPECT_EQ(stats.bytes_dropped, 0u);
            EXPECT_EQ(camera.check.bytes(), produced);
            EXPECT_EQ(camera.check.mismatches(), 0u);
            EXPECT_GT(produced, 0u);
            refusals += stats.memory_refusals;
        }
        return refusals;
    }
    // The log of a run: one warning that names the limit, no transfer error.
    static void expectOneWarning(const std::string& lines) {
        EXPECT_TRUE(contains(lines, "/sys/module/usbcore/parameters/usbfs_memory_mb")) << lines;
        EXPECT_EQ(lines.find("usbfs_memory_mb"), lines.rfind("usbfs_memory_mb")) << lines;
        EXPECT_FALSE(contains(lines, "USB transfer error")) << lines;
        EXPECT_FALSE(contains(lines, "Submit transfer error")) << lines;
    }
    void TearDown() override {
        for (auto& camera : cameras_) {
            if (camera->generator) camera->generator->stop();
            if (camera->source) camera->source->stop();
        }
        cameras_.clear();
        test::SimTest::TearDown();
    }

    std::vector<std::unique_ptr<Camera>> cameras_;
};

class UsbDataTransferCamerasTest : public CamerasTest, public testing::WithParamInterface<int> {};

// The camera's own values (10 transfers of 1 MiB) on every camera: together
// they need more than the 16 MiB the kernel allows by default. Every camera
// streams on to the end, every byte arrives once and in order, the device
// FIFOs never overflow, and one warning says how to raise the limit.
TEST_P(UsbDataTransferCamerasTest, StreamSideBySideWithinTheTransferMemory) {
    addCameras(GetParam());
    LogCapture log;
    for (auto& camera : cameras_) camera->source->start();
    for (auto& camera : cameras_) camera->generator = camera->data->startGenerator(sim::counterSource(), kRate, 16384);

    const auto end = std::chrono::steady_clock::now() + kRun;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1s);
        for (size_t c = 0; c < cameras_.size(); ++c) {
            ASSERT_TRUE(cameras_[c]->source->running()) << "camera " << c << " ended its stream";
        }
    }
    const uint64_t refusals = expectEveryByte();
    for (auto& camera : cameras_) camera->source->stop();
    const std::string lines = log.stop();
    EXPECT_GT(refusals, 0u) << "the cameras never met the limit";
    expectOneWarning(lines);
}

INSTANTIATE_TEST_SUITE_P(Cameras, UsbDataTransferCamerasTest, testing::Values(2, 3),
                         [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

// Cameras started one after another, each streaming from its start, at a
// rate whose 1 MiB transfers take about as long to fill as they wait: a camera
// that starts short of memory gets transfers from the others at once, within
// the 200 ms its FIFO holds, so nothing is lost from the first byte on.
TEST_F(CamerasTest, CamerasStartedInTurnLoseNothingFromTheFirstByte) {
    constexpr double kSlowRate = 2e6;
    addCameras(4);
    LogCapture log;
    for (auto& camera : cameras_) {
        camera->data->setFifoCapacity(static_cast<size_t>(kSlowRate * 0.2));
        camera->source->start();
        camera->generator = camera->data->startGenerator(sim::counterSource(), kSlowRate, 4096);
    }
    std::this_thread::sleep_for(2s);
    for (size_t c = 0; c < cameras_.size(); ++c) EXPECT_TRUE(cameras_[c]->source->running()) << c;
    EXPECT_GT(expectEveryByte(), 0u) << "the cameras never met the limit";
    for (auto& camera : cameras_) camera->source->stop();
    const std::string lines = log.stop();
    expectOneWarning(lines);
}

// Streams kept short by the limit grow back to their full count, each on its
// own, once the limit is raised (as the warning advises).
TEST_F(CamerasTest, StreamsGrowBackOnceTheLimitRises) {
    sim::setTransferMemoryLimit(4u << 20);
    addCameras(2);
    LogCapture log;
    for (auto& camera : cameras_) camera->source->start();
    // No data: every transfer waits for its time-out and is submitted again.
    for (int i = 0; i < 400 && cameras_[1]->data->stats().memory_refusals == 0; ++i) std::this_thread::sleep_for(5ms);
    for (auto& camera : cameras_) EXPECT_LE(camera->data->queued(), 3);
    sim::setTransferMemoryLimit(0);
    for (auto& camera : cameras_) camera->data->reset();
    for (size_t c = 0; c < cameras_.size(); ++c) {
        sim::DataEndpoint& data = *cameras_[c]->data;
        // Hang guard only.
        for (int i = 0; i < 2000 && data.stats().max_queued < 10; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(data.stats().max_queued, 10) << "camera " << c;
    }
    for (auto& camera : cameras_) camera->source->stop();
    const std::string lines = log.stop();
    expectOneWarning(lines);
}

}  // namespace
}  // namespace quorvix
