#pragma once

// What the camera benchmarks share: the simulated camera streaming a looped
// realistic EVT 3.0 mix as fast as the host takes it, the IMX636 camera over
// it as an application opens it (bring-up, USB source, decoder, the camera's
// handlers, statistics, batching and recording), and the decode-only
// reference measured in the same run.

#include <quorvix/base/logging/logger.h>
#include <quorvix/driver/camera/base/deduvoder_evk4_camera.h>
#include <quorvix/hal/common/lib_usb_context.h>
#include <quorvix/hal/common/usb_device.h>
#include <quorvix/hal/common/usb_interface.h>
#include <quorvix/hal/data_stream/evt3_decoder.h>
#include <quorvix/hal/data_stream/usb_data_transfer.h>

#include "driver/camera/base/recording_writer.h"
#include "sim/sim_data_endpoint.h"
#include "sim/usb_sim.h"
#include "support/evt3_stream_builder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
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

// The decoder over the stream for about this long, each block going to
// consume(first, last): bytes per second.
template <typename Consume>
double decodeRate(double seconds, Consume consume) {
    const auto& raw = *stream();
    EVT3Decoder decoder(1280, 720);
    decoder.event_callback_ = [&consume](Event2D* first, Event2D* last) { consume(first, last); };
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

// The decoder alone over the stream for about this long: bytes per second.
inline double decodeOnlyRate(double seconds) {
    return decodeRate(seconds, [](Event2D*, Event2D*) {});
}

// One memcpy of each block into rotating buffers of `batch_events` events, as
// large as no cache holds: what batching costs at the least.
class BlockCopier {
public:
    explicit BlockCopier(size_t batch_events)
        : batch_events_(batch_events), buffers_(4, std::vector<Event2D>(batch_events)) {}
    void operator()(const Event2D* first, const Event2D* last) {
        size_t n = static_cast<size_t>(last - first);
        while (n > 0) {
            const size_t room = std::min(n, batch_events_ - filled_);
            std::memcpy(buffers_[buffer_].data() + filled_, first, room * sizeof(Event2D));
            first += room;
            n -= room;
            filled_ += room;
            if (filled_ == batch_events_) {
                filled_ = 0;
                buffer_ = (buffer_ + 1) % buffers_.size();
            }
        }
    }

private:
    size_t batch_events_;
    std::vector<std::vector<Event2D>> buffers_;
    size_t buffer_ = 0;
    size_t filled_ = 0;
};

// The ceiling of batching: decode plus one BlockCopier copy of each block.
inline double decodeCopyRate(double seconds, size_t batch_events) {
    BlockCopier copy(batch_events);
    return decodeRate(seconds, [&](Event2D* first, Event2D* last) { copy(first, last); });
}

// The EVK4 model as an application gets it, with the benchmark's view of its
// pipeline (to count the bytes taken) and of its recording queue.
class BenchCamera : public DeduvoderEvk4Camera {
public:
    using DeduvoderEvk4Camera::DeduvoderEvk4Camera;
    DataPipeline* pipeline() const { return pipeline_.get(); }
    size_t recordQueuePeak() {
        return recorder_->queuePeak();
    }
};

// One simulated EVK4 camera on the bus (a fresh bus unless join_bus, for a second camera).
class SimCamera {
public:
    explicit SimCamera(const std::string& serial = "BENCH0001", bool join_bus = false) {
        if (!join_bus) sim::reset();
        device_ = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, serial));
        data_ = std::make_unique<sim::DataEndpoint>(device_->id(), 0x82);
        for (const CameraDescription& found : UsbInterface::findUsbCameras(
                 {{DeduvoderEvk4Camera::vendor_id, DeduvoderEvk4Camera::product_id}})) {
            if (found.serial == serial) description_ = found;
        }
    }

    bool ok() const { return !description_.serial.empty(); }
    sim::DataEndpointStats stats() const { return data_->stats(); }

    // A device link of the benchmark's own, for measuring below the camera.
    std::shared_ptr<UsbInterface> link() {
        if (link_) return link_;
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
        return link_;
    }

    // A camera brought up as the camera service's open does (init, with the sensor's waits).
    std::shared_ptr<BenchCamera> makeCamera() {
        auto camera = std::make_shared<BenchCamera>(description_);
        if (!camera->init()) return nullptr;
        return camera;
    }

    // Streams the looped mix into a started camera for `duration`, then lets the
    // last bytes arrive. `processed` must count what the pipeline thread takes
    // (a raw-buffer callback). The camera here is paced by the host: it fills
    // each transfer as it is submitted and holds back while the host's queue
    // holds kMaxBacklog, so the figure is what the host can take, and its FIFO
    // can drop nothing (`dropped` says so from the simulator's counter).
    // Answers the seconds of streaming; `produced` the bytes sent.
    double run(std::chrono::milliseconds duration, const std::atomic<uint64_t>& processed, uint64_t& produced,
               uint64_t& processed_in_time, uint64_t* dropped = nullptr) {
        startStream(processed);
        std::this_thread::sleep_for(duration);
        return finishStream(processed, produced, processed_in_time, dropped);
    }

    // The two halves of run, for streaming several cameras at once.
    void startStream(const std::atomic<uint64_t>& processed) {
        data_->reset();
        looped_ = sim::bufferSource(stream(), true);
        sent_ = 0;
        start_count_ = processed.load();
        begin_ = Clock::now();
        const std::atomic<uint64_t>* counted = &processed;
        generator_ = data_->startGenerator(
            [this, counted](uint8_t* out, size_t n) -> size_t {
                if (sent_ - (counted->load(std::memory_order_relaxed) - start_count_) > kMaxBacklog) {
                    return sim::kNoDataYet;
                }
                const size_t k = looped_(out, n);
                sent_ += k;
                return k;
            },
            0);
    }

    double finishStream(const std::atomic<uint64_t>& processed, uint64_t& produced, uint64_t& processed_in_time,
                        uint64_t* dropped = nullptr) {
        generator_->stop();
        produced = generator_->bytesProduced();
        generator_.reset();
        // The last partial transfer arrives with its timeout; it is not part of the rate.
        processed_in_time = processed.load() - start_count_;
        const auto end = Clock::now();
        for (int i = 0; i < 300 && processed.load() - start_count_ < produced; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (dropped) *dropped = data_->stats().bytes_dropped;
        return std::chrono::duration<double>(end - begin_).count();
    }

private:
    std::shared_ptr<sim::Device> device_;
    std::unique_ptr<sim::DataEndpoint> data_;
    CameraDescription description_;
    std::shared_ptr<UsbInterface> link_;
    std::unique_ptr<sim::Generator> generator_;
    sim::ByteSource looped_;
    uint64_t sent_ = 0;  // read under the simulated camera's lock only
    uint64_t start_count_ = 0;
    Clock::time_point begin_;
};

inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

}  // namespace quorvix::bench
