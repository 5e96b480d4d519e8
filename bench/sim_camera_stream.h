#pragma once

// What the camera benchmarks share: the simulated camera streaming a looped
// realistic EVT 3.0 mix as fast as the host takes it, a streaming camera over
// its USB link (the camera's own start, stop, handlers, statistics, batching
// and recording; a fake sensor stands in for the bring-up), and the
// decode-only reference measured in the same run.

#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/common/lib_usb_context.h>
#include <quorvix/hal/common/usb_device.h>
#include <quorvix/hal/common/usb_interface.h>
#include <quorvix/hal/data_stream/evt3_decoder.h>
#include <quorvix/hal/data_stream/usb_data_transfer.h>

#include "sim/sim_data_endpoint.h"
#include "sim/usb_sim.h"
#include "support/evt3_stream_builder.h"
#include "support/test_event_camera.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace quorvix::bench {

using Clock = std::chrono::steady_clock;

constexpr size_t kStreamWords = 16u << 20;  // 32 MiB, looped by the camera
constexpr uint32_t kBufferSize = 1u << 20;
// The pipeline queue has no bound; the simulated camera holds back while the host lags this far.
constexpr uint64_t kMaxBacklog = 64u << 20;

inline const std::shared_ptr<const std::vector<uint8_t>>& stream() {
    static const auto bytes = std::make_shared<const std::vector<uint8_t>>(
        test::makeEvt3Mix(test::Evt3Mix::kRealistic, kStreamWords, 42, false).bytes());
    return bytes;
}

// Each loop of the mix steps the clock back, which the decoder rightly warns about.
inline void quietLog() { Logger::Instance().setLogLevel(LOG_ERROR); }

// The decoder alone over the stream for about this long: bytes per second.
inline double decodeOnlyRate(double seconds) {
    const auto& raw = *stream();
    EVT3Decoder decoder(1280, 720);
    decoder.event_callback_ = [](Event2D*, Event2D*) {};
    uint64_t bytes = 0;
    const auto begin = Clock::now();
    double elapsed = 0;
    while (elapsed < seconds) {
        for (size_t at = 0; at + kBufferSize <= raw.size(); at += kBufferSize) {
            uint8_t* first = const_cast<uint8_t*>(raw.data()) + at;
            decoder.decode(first, first + kBufferSize);
            bytes += kBufferSize;
        }
        elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    }
    return static_cast<double>(bytes) / elapsed;
}

// One simulated camera and an open link to it.
class SimCamera {
public:
    SimCamera() {
        sim::reset();
        device_ = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "BENCH0001"));
        data_ = std::make_unique<sim::DataEndpoint>(device_->id(), 0x82);
        auto context = std::make_shared<LibUsbContext>();
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context->ctx(), &list);
        if (count > 0) {
            libusb_device_descriptor descriptor{};
            libusb_get_device_descriptor(list[0], &descriptor);
            link_ = std::make_shared<UsbInterface>(std::make_shared<UsbDevice>(context, list[0], descriptor));
        }
        if (count >= 0) libusb_free_device_list(list, 1);
        if (link_ && !link_->open()) link_.reset();
    }

    bool ok() const { return link_ != nullptr; }
    const std::shared_ptr<UsbInterface>& link() const { return link_; }

    // A streaming camera whose pipeline reads this camera's data endpoint as a real camera's does.
    std::shared_ptr<test::TestEventCamera> makeCamera() {
        auto camera = std::make_shared<test::TestEventCamera>();
        auto link = link_;
        camera->make_source_ = [link] {
            return std::make_unique<UsbDataTransfer>(link, kBufferSize, 10, EP_DATA_IN_0);
        };
        return camera;
    }

    // Streams the looped mix into a started camera for `duration`, then lets the
    // last bytes arrive. `processed` must count what the pipeline thread takes
    // (a raw-buffer callback). Answers the seconds of streaming; `produced` the bytes sent.
    double run(std::chrono::milliseconds duration, const std::atomic<uint64_t>& processed, uint64_t& produced,
               uint64_t& processed_in_time) {
        data_->reset();
        sim::ByteSource looped = sim::bufferSource(stream(), true);
        uint64_t sent = 0;  // read under the simulated camera's lock only
        const uint64_t start_count = processed.load();
        const auto begin = Clock::now();
        auto generator = data_->startGenerator(
            [&](uint8_t* out, size_t n) -> size_t {
                if (sent - (processed.load(std::memory_order_relaxed) - start_count) > kMaxBacklog) {
                    return sim::kNoDataYet;
                }
                const size_t k = looped(out, n);
                sent += k;
                return k;
            },
            0);
        std::this_thread::sleep_for(duration);
        generator->stop();
        produced = generator->bytesProduced();
        // The last partial transfer arrives with its timeout; it is not part of the rate.
        processed_in_time = processed.load() - start_count;
        const auto end = Clock::now();
        for (int i = 0; i < 300 && processed.load() - start_count < produced; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::chrono::duration<double>(end - begin).count();
    }

private:
    std::shared_ptr<sim::Device> device_;
    std::unique_ptr<sim::DataEndpoint> data_;
    std::shared_ptr<UsbInterface> link_;
};

inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

}  // namespace quorvix::bench
