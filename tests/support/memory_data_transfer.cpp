/*
 * Feeds bytes into the DataTransfer base as pool buffers, either on the caller's thread through
 * push or from a thread that start launches for a set feed and stop joins. feed_done_, guarded by
 * done_mutex_, wakes waitFeedDone once the feed thread ends or the source stops.
 */
#include "support/memory_data_transfer.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace quorvix::test {

MemoryDataTransfer::MemoryDataTransfer(uint32_t buffer_size, uint64_t buffer_count)
    : DataTransfer(buffer_size, buffer_count), pool_size_(buffer_count) {}

MemoryDataTransfer::~MemoryDataTransfer() { stop(); }

bool MemoryDataTransfer::start() {
    // starts_ counts, and on_start_ runs, even for a refused start or for a start while already
    // running; a start while running launches no second thread.
    ++starts_;
    if (on_start_) on_start_();
    if (refuse_start_) return false;
    if (running_.exchange(1) == 1) return true;
    {
        std::lock_guard<std::mutex> lock(done_mutex_);
        // With no feed there is nothing to wait for, so waitFeedDone returns at once.
        feed_done_ = feed_data_ == nullptr;
    }
    if (feed_data_ != nullptr) thread_ = std::thread(&MemoryDataTransfer::feedLoop, this);
    return true;
}

void MemoryDataTransfer::stop() {
    // stops_ counts only a change from running to stopped; done is set after the join, so waiters
    // wake whichever way the feed ended.
    if (running_.exchange(0) == 1) ++stops_;
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(done_mutex_);
    feed_done_ = true;
    done_cv_.notify_all();
}

void MemoryDataTransfer::push(const uint8_t* data, size_t size) {
    BufferPtr buffer = createBuffer(0);
    buffer->resize(size);
    if (size != 0) std::memcpy(buffer->data(), data, size);
    ++delivered_;
    deliverBuffer(std::move(buffer));
}

void MemoryDataTransfer::setFeed(const uint8_t* data, size_t size, size_t chunk_size, size_t repeat,
                                 size_t max_in_flight, bool jitter) {
    jitter_ = jitter;
    feed_data_ = data;
    feed_size_ = size;
    chunk_size_ = chunk_size;
    repeat_ = repeat;
    max_in_flight_ = max_in_flight;
    if (max_in_flight_ > pool_size_) pool_size_ = max_in_flight_;
}

void MemoryDataTransfer::waitFeedDone() {
    std::unique_lock<std::mutex> lock(done_mutex_);
    done_cv_.wait(lock, [this] { return feed_done_; });
}

void MemoryDataTransfer::feedLoop() {
    // Seeded with the start count, so each run number repeats its jittered chunk sizes.
    std::mt19937 rng(static_cast<unsigned>(starts_.load()));
    for (size_t round = 0; round < repeat_ && running_.load() == 1; ++round) {
        size_t step = 0;
        for (size_t offset = 0; offset < feed_size_ && running_.load() == 1; offset += step) {
            // Jittered steps are even, from 2 to chunk_size: chunk 8 gives 2, 4, 6 or 8.
            step = jitter_ ? 2 + 2 * (rng() % std::max<size_t>(1, chunk_size_ / 2)) : chunk_size_;
            // Like a USB source with its transfers in flight: wait for the consumer to give buffers back.
            while (max_in_flight_ != 0 && buffer_pool_.freeCount() + max_in_flight_ <= pool_size_ &&
                   running_.load() == 1) {
                std::this_thread::yield();
            }
            if (running_.load() != 1) break;
            const size_t n = std::min(step, feed_size_ - offset);
            push(feed_data_ + offset, n);
        }
    }
    std::lock_guard<std::mutex> lock(done_mutex_);
    feed_done_ = true;
    done_cv_.notify_all();
}

}  // namespace quorvix::test
