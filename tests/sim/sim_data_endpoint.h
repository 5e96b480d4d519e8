#pragma once

// Test API of the simulated camera's data IN endpoints: what the device sends,
// when, and how the asynchronous transfers reading it end.
//
//   sim::DataEndpoint data(device->id());              // endpoint 0x82
//   data.preloadStale(64 * 1024);                      // drained by the host's flush
//   data.push(sim::counterBytes(0, 1000));             // now
//   data.pushAfter(std::chrono::milliseconds(520), bytes);
//   data.pause(); ... data.resume();
//   auto gen = data.startGenerator(sim::counterSource(), 50e6, 16384);  // 50 MB/s
//   auto fast = data.startGenerator(sim::bufferSource(raw, true), 0);   // as fast as transfers take it
//   data.failAt(4 << 20, LIBUSB_TRANSFER_STALL);
//
// The bytes form one stream per endpoint: stale bytes (Device::pushData) first,
// then live pushes and the generator, in order; synchronous reads take from the
// same stream, so a flush drains a running stream too.
// They fill the endpoint's submitted transfers strictly in submission order:
// only the oldest transfer receives bytes, and it completes when full, when a
// push ends with a short packet or a zero-length packet, or at its deadline
// (TIMED_OUT with the bytes so far). Completions are observed only inside
// libusb event handling, on the calling thread, as in libusb.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quorvix::sim {

// Writes up to n bytes of a stream into out and answers how many; 0 ends it,
// kNoDataYet means nothing now, ask again shortly (on-demand generators only).
using ByteSource = std::function<size_t(uint8_t* out, size_t n)>;
constexpr size_t kNoDataYet = static_cast<size_t>(-1);

// Consecutive unsigned 32-bit little-endian values from first on, for ordering tests.
ByteSource counterSource(uint32_t first = 0);
// The bytes of a buffer, once or looped for ever.
ByteSource bufferSource(std::shared_ptr<const std::vector<uint8_t>> bytes, bool loop);
// count counter values from first, as bytes.
std::vector<uint8_t> counterBytes(uint32_t first, size_t count);
// The byte value of preloaded stale data.
constexpr uint8_t kStaleByte = 0xEE;
// What the device's FIFO holds for the host by default before it drops data.
constexpr size_t kDefaultFifoCapacity = 8u << 20;

struct DataEndpointStats {
    uint64_t bytes_produced = 0;     // pushed or generated, stale bytes excluded
    uint64_t bytes_transferred = 0;  // copied into asynchronous transfers
    uint64_t stale_transferred = 0;  // stale bytes that reached a transfer
    uint64_t submissions = 0;        // accepted submissions
    uint64_t submit_failures = 0;    // refused by an injected failure
    uint64_t completions = 0;        // by any status
    uint64_t timeouts = 0;           // TIMED_OUT completions (with or without bytes)
    uint64_t cancellations = 0;
    uint64_t memory_refusals = 0;    // submissions refused with NO_MEM (transfer memory limit)
    uint64_t bytes_dropped = 0;      // lost because the device's FIFO was full
    int max_queued = 0;              // most transfers submitted at once
    size_t pending = 0;              // produced bytes not yet in a transfer
};

// A generator thread (or, at rate 0, the endpoint itself on demand) feeding
// the endpoint. Stops when destroyed or when its source ends.
class Generator {
public:
    virtual ~Generator() = default;
    virtual void stop() = 0;
    virtual uint64_t bytesProduced() const = 0;
};

class DataEndpoint {
public:
    // Throws std::logic_error for a device that is not on the bus.
    explicit DataEndpoint(int device_id, uint8_t endpoint = 0x82);

    // Live bytes. short_packet: the device ends the transfer that receives the
    // last byte with a short packet, so it completes at once, not full.
    void push(std::vector<uint8_t> bytes, bool short_packet = false);
    void pushAt(std::chrono::steady_clock::time_point when, std::vector<uint8_t> bytes, bool short_packet = false);
    void pushAfter(std::chrono::milliseconds delay, std::vector<uint8_t> bytes, bool short_packet = false);
    // A zero-length packet: ends the transfer being filled, with 0 bytes if it has none.
    void zeroLengthPacket();
    // Stale bytes (kStaleByte) waiting in the endpoint before the stream starts.
    void preloadStale(size_t count);
    // While paused nothing reaches a transfer; pushes and the generator queue up.
    void pause();
    void resume();

    // bytes_per_second 0: the source fills every transfer as soon as it is
    // submitted. Otherwise a thread pushes chunk-byte pieces at that rate.
    std::unique_ptr<Generator> startGenerator(ByteSource source, double bytes_per_second, size_t chunk = 16384);

    // When the stream has put at_byte bytes into transfers, the transfer being
    // filled ends with this libusb transfer status (ERROR, STALL, OVERFLOW, NO_DEVICE).
    void failAt(uint64_t at_byte, int transfer_status);
    // The transfer being filled, or the next one submitted, ends with the status now.
    void failNow(int transfer_status);
    // After skip accepted submissions on this endpoint, times submissions
    // (negative: all) fail with the libusb error code; status and length stay.
    void failSubmissions(int error_code, int skip = 0, int times = 1);
    // The next times cancellations of transfers in flight fail with the code.
    void failCancellations(int error_code, int times = 1);
    // Bytes the device holds while no transfer takes them (kDefaultFifoCapacity);
    // past it, the newest are dropped (stats().bytes_dropped).
    void setFifoCapacity(size_t bytes);

    // Drops the bytes not yet transferred, the armed faults and the statistics, and resumes;
    // fault positions count from here.
    void reset();

    DataEndpointStats stats() const;
    int queued() const;  // transfers submitted and not completed
    // The timeout of every accepted submission, in order.
    std::vector<unsigned> submittedTimeouts() const;

private:
    int device_id_;
    uint8_t endpoint_;
};

// The bound on the memory of all transfers in flight (16 MiB by default, as
// the kernel's; 0: none); a submission past it answers LIBUSB_ERROR_NO_MEM. sim::reset restores it.
void setTransferMemoryLimit(uint64_t bytes);

// After skip calls, times calls of libusb event handling (any context) answer
// the error code at once (negative times: every call).
void failEventHandling(int error_code, int skip = 0, int times = 1);
// Event-handling waits that a signal ended, answered LIBUSB_ERROR_INTERRUPTED as libusb does.
uint64_t eventHandlingInterruptions();
// Event-handling waits that something ended before their time: a completion, a
// submission, a cancellation (a device that only fills transfers wakes nobody).
uint64_t eventHandlingWakeups();

}  // namespace quorvix::sim
