// Sustained streaming from the simulated camera, which fills every transfer
// with a realistic EVT 3.0 mix as soon as it is submitted, through the real
// UsbDataTransfer (1 MiB x 10) and DataPipeline to a trivial callback; and,
// in the same run, the decoder alone over the same bytes for comparison.
#include <quorvix/hal/common/lib_usb_context.h>
#include <quorvix/hal/common/usb_device.h>
#include <quorvix/hal/common/usb_interface.h>
#include <quorvix/hal/data_stream/evt3_decoder.h>
#include <quorvix/hal/data_stream/usb_data_transfer.h>
#include <quorvix/hal/pipeline/data_pipeline.h>

#include <quorvix/base/logging/logger.h>

#include "sim_camera_stream.h"
#include "sim/sim_data_endpoint.h"
#include "sim/usb_sim.h"
#include "support/evt3_stream_builder.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace quorvix;
// The looped mix, the decode-only reference and the quiet log are the camera benchmarks' own.
using bench::Clock;
using bench::decodeOnlyRate;
using bench::kBufferSize;
using bench::kMaxBacklog;
using bench::quietLog;
using bench::stream;
// Wall time each BM_UsbStream iteration lets the generator produce; the rate is taken over this
// span only, not over the drain that follows it.
constexpr auto kStreamTime = std::chrono::seconds(3);

// Counts the bytes and decodes nothing: what the transport alone sustains.
class CountingDecoder : public Decoder {
public:
    uint32_t decode(std::vector<uint8_t>& raw) override { return decode(raw.data(), raw.data() + raw.size()); }
    // Adds the span's length in bytes and produces no events, so the byte-only run measures the
    // transfer and pipeline path without decoding cost.
    uint32_t decode(void* begin, void* end) override {
        bytes_ += static_cast<uint64_t>(static_cast<uint8_t*>(end) - static_cast<uint8_t*>(begin));
        return 0;
    }
    // Timestamp handling is stubbed out: every span counts as timestamped and the last timestamp
    // stays zero.
    bool decodeTimestamp(void*, void*) override { return true; }
    uint64_t getLastTimestamp() override { return 0; }
    void setLastTimestamp(uint64_t&) override {}
    // Reports the same 2-byte raw word size as EVT 3.0 data.
    uint8_t getRawEventSizeBytes() const override { return 2; }

private:
    uint64_t bytes_ = 0;
};

// Decodes the shared looped stream in kBufferSize slices, as the pipeline would receive them, with
// no transport in between; its MB/s is the ceiling that the decoding stream run is compared with.
void BM_DecodeOnly(benchmark::State& state) {
    quietLog();
    const auto& raw = *stream();
    EVT3Decoder decoder(1280, 720);
    uint64_t events = 0;
    decoder.event_callback_ = [&](Event2D* first, Event2D* last) { events += static_cast<uint64_t>(last - first); };
    uint64_t bytes = 0;
    for (auto _ : state) {
        // Only whole buffers are decoded. A tail shorter than kBufferSize is skipped on every
        // pass, so `bytes` counts exactly what went through the decoder: a stream 2.5 buffers long
        // yields 2 × kBufferSize per iteration.
        for (size_t at = 0; at + kBufferSize <= raw.size(); at += kBufferSize) {
            uint8_t* first = const_cast<uint8_t*>(raw.data()) + at;
            decoder.decode(first, first + kBufferSize);
            bytes += kBufferSize;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    // kIsRate makes the library divide these totals by the elapsed time, so both counters become
    // per-second figures.
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
    state.counters["Mev/s"] = benchmark::Counter(static_cast<double>(events) / 1e6, benchmark::Counter::kIsRate);
}

// Wraps whichever device libusb lists first, and returns null when the list is empty or the call
// fails. BM_UsbStream calls it right after reset and a single addDevice.
std::shared_ptr<UsbDevice> firstDevice() {
    auto context = std::make_shared<LibUsbContext>();
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context->ctx(), &list);
    std::shared_ptr<UsbDevice> device;
    if (count > 0) {
        libusb_device_descriptor descriptor{};
        libusb_get_device_descriptor(list[0], &descriptor);
        device = std::make_shared<UsbDevice>(context, list[0], descriptor);
    }
    // A negative count means no list was allocated, so it is freed only when the call succeeded.
    if (count >= 0) libusb_free_device_list(list, 1);
    return device;
}

// state.range(0): 1 decodes with the EVT 3.0 decoder, 0 only counts bytes.
void BM_UsbStream(benchmark::State& state) {
    quietLog();
    const bool decode = state.range(0) != 0;
    const auto raw = stream();
    sim::reset();
    auto camera = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "BENCH0001"));
    sim::DataEndpoint data(camera->id(), 0x82);
    auto link = std::make_shared<UsbInterface>(firstDevice());
    if (!link->open()) {
        state.SkipWithError("no simulated camera: run with the simulated libusb");
        return;
    }
    uint64_t delivered_total = 0, delivered_total_all = 0, produced_total = 0, events_total = 0;
    double seconds_total = 0;
    // The machine's speed drifts: the decode-only reference brackets the stream.
    double reference = decode ? decodeOnlyRate(1.0) : 0;
    for (auto _ : state) {
        std::atomic<uint64_t> delivered{0};
        std::atomic<uint64_t> events{0};
        DataPipeline pipeline("event_camera_pipeline");
        pipeline.setSource(std::make_unique<UsbDataTransfer>(link, kBufferSize, 10, EP_DATA_IN_0));
        if (decode) {
            pipeline.setDecoder(std::make_unique<EVT3Decoder>(1280, 720));
        } else {
            pipeline.setDecoder(std::make_unique<CountingDecoder>());
        }
        pipeline.registerEventCallback([&](Event2D* first, Event2D* last) {
            events.fetch_add(static_cast<uint64_t>(last - first), std::memory_order_relaxed);
        });
        // Counts the raw bytes that leave the transfer stage. This is both the throughput measure
        // and the other side of the generator's backlog check.
        pipeline.registerRawBufferCallback(
            [&](const std::vector<uint8_t>& buffer) { delivered.fetch_add(buffer.size(), std::memory_order_relaxed); });
        data.reset();
        pipeline.start();
        const auto begin = Clock::now();
        sim::ByteSource looped = sim::bufferSource(raw, true);
        uint64_t sent = 0;  // read under the simulated camera's lock only
        auto generator = data.startGenerator(
            [&](uint8_t* out, size_t n) -> size_t {
                // Back-pressure: once more than kMaxBacklog bytes have been sent but not yet
                // delivered, the generator reports no data instead of producing more. The host's
                // queue therefore stays bounded, and the measured rate is what the host sustains.
                if (sent - delivered.load(std::memory_order_relaxed) > kMaxBacklog) return sim::kNoDataYet;
                const size_t k = looped(out, n);
                sent += k;
                return k;
            },
            0);
        std::this_thread::sleep_for(kStreamTime);
        generator->stop();
        // Read after stop, so it is the final total that the drain below waits for and that the
        // loss check compares against.
        const uint64_t produced = generator->bytesProduced();
        // The last partial transfer arrives with its timeout; it is not part of the rate.
        const uint64_t at_stop = delivered.load();
        const auto end = Clock::now();
        // Waits at most 300 × 10 ms = 3 s for the remaining bytes, so that the loss check compares
        // complete totals rather than in-flight ones.
        for (int i = 0; i < 300 && delivered.load() < produced; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pipeline.stop();
        // Uses `end`, taken when the generator stopped, so the drain time stays out of the rate.
        seconds_total += std::chrono::duration<double>(end - begin).count();
        delivered_total += at_stop;
        // The rate uses `at_stop`, while `lost_bytes` uses everything delivered after the drain.
        delivered_total_all += delivered.load();
        produced_total += produced;
        events_total += events.load();
        // Any shortfall left after the drain counts as loss and fails the run.
        if (delivered.load() != produced) {
            state.SkipWithError("bytes lost between the camera and the pipeline");
        }
    }
    // Averaging the reference from before the stream with one from after it cancels drift in
    // machine speed across the run.
    if (decode) reference = (reference + decodeOnlyRate(1.0)) / 2;
    link.reset();
    // For example, 1.5e9 bytes delivered in 3 s gives 500 MB/s.
    const double rate = static_cast<double>(delivered_total) / seconds_total;
    state.counters["MB/s"] = benchmark::Counter(rate / 1e6);
    state.counters["Mev/s"] = benchmark::Counter(static_cast<double>(events_total) / seconds_total / 1e6);
    state.counters["lost_bytes"] = static_cast<double>(produced_total - delivered_total_all);
    if (decode) {
        state.counters["decode_only_MB/s"] = reference / 1e6;
        // For example, 500 MB/s streamed against a 1000 MB/s decode-only reference gives 0.5.
        state.counters["ratio_to_decode"] = rate / reference;
    }
    state.counters["produced_MB"] = static_cast<double>(produced_total) / 1e6;
}

}  // namespace

// MinTime keeps the decoder busy for at least a second, which steadies the rate.
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
// Runs one 3-second stream per argument: first with decoding, then counting bytes only.
BENCHMARK(BM_UsbStream)
    ->ArgName("decode")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK_MAIN();
