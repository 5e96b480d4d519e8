/*
 * C entry points over DataEndpoint for callers that cannot use C++. Each endpoint call builds a
 * fresh DataEndpoint for the device and endpoint, runs one operation on it and turns any
 * std::exception, including the constructor's for a device not on the bus, into -1. Byte arguments
 * are copied into vectors before they cross over, so the caller's buffer may be freed once the
 * call returns. Generators are kept in a process-wide map under increasing int ids, guarded by one
 * mutex, until qvxsim_data_stop_generator takes one out or the process exits.
 */
#include "sim/sim_data_endpoint_c.h"

#include "sim/sim_data_endpoint.h"

#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include <unistd.h>

using namespace quorvix::sim;

namespace {

// The DataEndpoint built here holds only the device id and endpoint address, so a new one per call
// is enough. 0 answers success and -1 a thrown std::exception, whether it came from the
// constructor or from f.
template <typename F>
int onEndpoint(int device, uint8_t endpoint, F&& f) {
    try {
        DataEndpoint data(device, endpoint);
        f(data);
        return 0;
    } catch (const std::exception&) {
        return -1;
    }
}

std::vector<uint8_t> copyOf(const uint8_t* bytes, int64_t length) {
    // A null pointer or a length of zero or less gives an empty vector, so nothing is read through
    // the pointer.
    if (!bytes || length <= 0) return {};
    return std::vector<uint8_t>(bytes, bytes + length);
}

// Generators still running at exit are stopped there, as a test process ends;
// a forked child never had their threads and leaves them alone.
struct Generators : std::map<int, std::unique_ptr<Generator>> {
    // Recorded when the map is constructed at static initialisation; a forked child inherits the
    // map but has its own pid.
    const pid_t owner = getpid();
    ~Generators() {
        // In the owning process the map's own destruction then destroys each Generator, which
        // stops it.
        if (getpid() == owner) return;
        // release hands each pointer up without destroying its Generator, so no stop runs in the
        // child.
        for (auto& entry : *this) entry.second.release();
    }
};

// Guards both generators and next_generator.
std::mutex generators_mutex;
Generators generators;
// Ids start at 1 and are never reused within the process, so every id is greater than 0 and cannot
// be confused with the -1 failure answer.
int next_generator = 1;

// Takes ownership of the generator and answers the id it is filed under.
int keep(std::unique_ptr<Generator> generator) {
    std::lock_guard<std::mutex> guard(generators_mutex);
    const int id = next_generator++;
    generators[id] = std::move(generator);
    return id;
}

int startOn(int device, uint8_t endpoint, ByteSource source, double rate, int chunk) {
    try {
        DataEndpoint data(device, endpoint);
        // A chunk of 0 or less falls back to 16384, the header's default; a rate of 0 selects the
        // on-demand generator. If keep throws, the generator is destroyed and the answer is -1.
        return keep(data.startGenerator(std::move(source), rate, chunk > 0 ? static_cast<size_t>(chunk) : 16384));
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace

extern "C" {

int qvxsim_data_push(int device, uint8_t endpoint, const uint8_t* bytes, int64_t length, int short_packet) {
    return onEndpoint(device, endpoint, [&](DataEndpoint& d) { d.push(copyOf(bytes, length), short_packet != 0); });
}

int qvxsim_data_push_after(int device, uint8_t endpoint, int delay_ms, const uint8_t* bytes, int64_t length,
                           int short_packet) {
    return onEndpoint(device, endpoint, [&](DataEndpoint& d) {
        d.pushAfter(std::chrono::milliseconds(delay_ms), copyOf(bytes, length), short_packet != 0);
    });
}

int qvxsim_data_zero_length_packet(int device, uint8_t endpoint) {
    return onEndpoint(device, endpoint, [](DataEndpoint& d) { d.zeroLengthPacket(); });
}

int qvxsim_data_preload_stale(int device, uint8_t endpoint, int64_t count) {
    // A negative count is refused before the device is checked, because casting it to size_t would
    // ask for an enormous preload.
    if (count < 0) return -1;
    return onEndpoint(device, endpoint, [&](DataEndpoint& d) { d.preloadStale(static_cast<size_t>(count)); });
}

int qvxsim_data_pause(int device, uint8_t endpoint) {
    return onEndpoint(device, endpoint, [](DataEndpoint& d) { d.pause(); });
}

int qvxsim_data_resume(int device, uint8_t endpoint) {
    return onEndpoint(device, endpoint, [](DataEndpoint& d) { d.resume(); });
}

int qvxsim_data_reset(int device, uint8_t endpoint) {
    return onEndpoint(device, endpoint, [](DataEndpoint& d) { d.reset(); });
}

int qvxsim_data_start_counter(int device, uint8_t endpoint, uint32_t first, double bytes_per_second, int chunk) {
    return startOn(device, endpoint, counterSource(first), bytes_per_second, chunk);
}

int qvxsim_data_start_buffer(int device, uint8_t endpoint, const uint8_t* bytes, int64_t length, int loop,
                             double bytes_per_second, int chunk) {
    // The shared immutable copy outlives the call, so a looping generator keeps reading its own
    // bytes after the caller frees the buffer.
    auto copy = std::make_shared<const std::vector<uint8_t>>(copyOf(bytes, length));
    return startOn(device, endpoint, bufferSource(copy, loop != 0), bytes_per_second, chunk);
}

// An unknown or already stopped id answers -1. After stop, the answer is the generator's final
// bytesProduced count.
int64_t qvxsim_data_stop_generator(int generator) {
    std::unique_ptr<Generator> stopped;
    {
        std::lock_guard<std::mutex> guard(generators_mutex);
        auto it = generators.find(generator);
        if (it == generators.end()) return -1;
        stopped = std::move(it->second);
        generators.erase(it);
    }
    // stop runs after the lock is released, so registry calls on other threads are not held behind
    // it; the Generator is destroyed when stopped goes out of scope.
    stopped->stop();
    return static_cast<int64_t>(stopped->bytesProduced());
}

int qvxsim_data_fail_at(int device, uint8_t endpoint, uint64_t at_byte, int transfer_status) {
    return onEndpoint(device, endpoint, [&](DataEndpoint& d) { d.failAt(at_byte, transfer_status); });
}

int qvxsim_data_fail_now(int device, uint8_t endpoint, int transfer_status) {
    return onEndpoint(device, endpoint, [&](DataEndpoint& d) { d.failNow(transfer_status); });
}

int qvxsim_data_fail_submissions(int device, uint8_t endpoint, int error_code, int skip, int times) {
    return onEndpoint(device, endpoint, [&](DataEndpoint& d) { d.failSubmissions(error_code, skip, times); });
}

int qvxsim_data_fail_cancellations(int device, uint8_t endpoint, int error_code, int times) {
    return onEndpoint(device, endpoint, [&](DataEndpoint& d) { d.failCancellations(error_code, times); });
}

void qvxsim_fail_event_handling(int error_code, int skip, int times) { failEventHandling(error_code, skip, times); }

int qvxsim_data_set_fifo_capacity(int device, uint8_t endpoint, int64_t bytes) {
    // Negative capacities are refused for the same reason as negative preload counts.
    if (bytes < 0) return -1;
    return onEndpoint(device, endpoint, [&](DataEndpoint& d) { d.setFifoCapacity(static_cast<size_t>(bytes)); });
}

void qvxsim_set_transfer_memory_limit(uint64_t bytes) { setTransferMemoryLimit(bytes); }

// Either output pointer may be null, and a null one is skipped.
int qvxsim_data_losses(int device, uint8_t endpoint, uint64_t* bytes_dropped, uint64_t* memory_refusals) {
    return onEndpoint(device, endpoint, [&](DataEndpoint& d) {
        const DataEndpointStats s = d.stats();
        if (bytes_dropped) *bytes_dropped = s.bytes_dropped;
        if (memory_refusals) *memory_refusals = s.memory_refusals;
    });
}

int qvxsim_data_stats(int device, uint8_t endpoint, uint64_t* bytes_produced, uint64_t* bytes_transferred,
                      uint64_t* stale_transferred, uint64_t* submissions, uint64_t* completions,
                      uint64_t* timeouts, uint64_t* pending) {
    return onEndpoint(device, endpoint, [&](DataEndpoint& d) {
        const DataEndpointStats s = d.stats();
        if (bytes_produced) *bytes_produced = s.bytes_produced;
        if (bytes_transferred) *bytes_transferred = s.bytes_transferred;
        if (stale_transferred) *stale_transferred = s.stale_transferred;
        if (submissions) *submissions = s.submissions;
        if (completions) *completions = s.completions;
        if (timeouts) *timeouts = s.timeouts;
        if (pending) *pending = s.pending;
    });
}

int qvxsim_data_queued(int device, uint8_t endpoint) {
    // -1 stays the answer when the endpoint call fails, so the caller cannot tell an unknown
    // device from any other failure.
    int queued = -1;
    if (onEndpoint(device, endpoint, [&](DataEndpoint& d) { queued = d.queued(); }) != 0) return -1;
    return queued;
}

int64_t qvxsim_data_cancellations(int device, uint8_t endpoint) {
    int64_t cancellations = -1;
    if (onEndpoint(device, endpoint, [&](DataEndpoint& d) {
            cancellations = static_cast<int64_t>(d.stats().cancellations);
        }) != 0) {
        return -1;
    }
    return cancellations;
}

}  // extern "C"
