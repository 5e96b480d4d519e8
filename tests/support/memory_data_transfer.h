#pragma once

// An in-memory raw-buffer source for pipeline tests and benchmarks.
//
//   auto source = std::make_unique<MemoryDataTransfer>();
//   source->push(bytes);                       // delivers on the caller's thread
//   source->setFeed(data, size, 1 << 20, 4);   // or: a thread of its own, from start() to stop()
//
// Buffers come from the source's pool, as a camera's do.

#include <quorvix/hal/data_stream/data_transfer.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvix::test {

class MemoryDataTransfer : public DataTransfer {
public:
    explicit MemoryDataTransfer(uint32_t buffer_size = 1u << 20, uint64_t buffer_count = 10);
    ~MemoryDataTransfer() override;

    // Runs the feed thread when a feed is set; on_start_ runs first (it may throw).
    // Answers false, idle, when `refuse_start_` is set.
    bool start() override;
    void stop() override;

    // Copies bytes into a pool buffer and delivers it on the caller's thread.
    void push(const uint8_t* data, size_t size);
    void push(const std::vector<uint8_t>& bytes) { push(bytes.data(), bytes.size()); }
    // Delivers the given buffer as it is (null and empty ones included).
    void pushBuffer(BufferPtr buffer) { deliverBuffer(std::move(buffer)); }
    BufferPtr makeBuffer(uint64_t size) { return createBuffer(size); }
    // Ends the stream as a source whose device went away does.
    void endStream() { DataTransfer::endStream(); }

    // The feed: data cut into chunks of chunk_size, repeat times over, with at most
    // max_in_flight buffers out of the pool at once (0: no bound).
    // With jitter, chunk sizes vary at random (even, 2 to chunk_size bytes).
    void setFeed(const uint8_t* data, size_t size, size_t chunk_size, size_t repeat, size_t max_in_flight = 10,
                 bool jitter = false);
    // Waits until the feed has delivered everything or the source stopped.
    void waitFeedDone();

    bool isRunning() const { return running_.load() == 1; }
    size_t freeBuffers() const { return buffer_pool_.freeCount(); }
    int starts() const { return starts_.load(); }
    int stops() const { return stops_.load(); }
    uint64_t deliveredBuffers() const { return delivered_.load(); }

    std::function<void()> on_start_;
    bool refuse_start_ = false;

private:
    void feedLoop();

    const uint8_t* feed_data_ = nullptr;
    size_t feed_size_ = 0;
    size_t chunk_size_ = 0;
    size_t repeat_ = 0;
    size_t max_in_flight_ = 0;
    bool jitter_ = false;
    uint64_t pool_size_;
    std::thread thread_;
    std::mutex done_mutex_;
    std::condition_variable done_cv_;
    bool feed_done_ = false;
    std::atomic<int> starts_{0};
    std::atomic<int> stops_{0};
    std::atomic<uint64_t> delivered_{0};
};

}  // namespace quorvix::test
