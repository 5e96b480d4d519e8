/*
 * Wraps a buffer pool and two callbacks. Producers take buffers from the pool with createBuffer,
 * fill them, and pass them to deliverBuffer, which hands each non-empty one to the new-buffer
 * callback. endStream signals the end through the stream-end callback. One mutex guards both
 * callbacks, so setting and invoking them never overlap.
 */
#include <quorvix/hal/data_stream/data_transfer.h>

#include <utility>

namespace quorvix {

// The pool is given the count first and the size second, the reverse of this constructor's order.
DataTransfer::DataTransfer(uint32_t buffer_size, uint64_t buffer_count)
    : running_(0), buffer_pool_(buffer_count, buffer_size) {}

DataTransfer::~DataTransfer() = default;

void DataTransfer::flush() {}

void DataTransfer::setNewBufferCallback(NewBufferCallback callback) {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    new_buffer_callback_ = std::move(callback);
}

void DataTransfer::setStreamEndCallback(StreamEndCallback callback) {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    stream_end_callback_ = std::move(callback);
}

void DataTransfer::endStream() {
    // The callback runs with callback_mutex_ held, so it must not call either setter on this
    // object.
    std::lock_guard<std::mutex> lock(callback_mutex_);
    if (stream_end_callback_) stream_end_callback_();
}

void DataTransfer::deliverBuffer(BufferPtr buffer) {
    // Null and empty buffers are dropped before locking, so the callback never sees them.
    if (!buffer || buffer->empty()) return;
    std::lock_guard<std::mutex> lock(callback_mutex_);
    if (new_buffer_callback_) new_buffer_callback_(buffer);
}

void DataTransfer::releaseSpareBuffers() { buffer_pool_.releaseSpare(); }

DataTransfer::BufferPtr DataTransfer::createBuffer(uint64_t size) { return buffer_pool_.acquire(size); }

}  // namespace quorvix
