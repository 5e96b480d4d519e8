#pragma once

#include <quorvix/base/define/export.h>
#include <quorvix/hal/data_stream/object_pool.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvix {

// The abstract raw-buffer source: it fills buffers from its own pool and hands
// each one to a single new-buffer callback, on the thread that delivers it.
// Owned by its data pipeline. The callback mutex is held while the callback
// runs, so a callback must not call setNewBufferCallback or deliverBuffer.
class QUORVIX_EXPORT DataTransfer {
public:
    using BufferPtr = ObjectPool::BufferPtr;
    using NewBufferCallback = std::function<void(BufferPtr)>;
    using StreamEndCallback = std::function<void()>;

    DataTransfer(uint32_t buffer_size, uint64_t buffer_count);
    virtual ~DataTransfer();

    DataTransfer(const DataTransfer&) = delete;
    DataTransfer& operator=(const DataTransfer&) = delete;

    // False (logged) when the source could not start streaming; it is then idle again.
    virtual bool start() = 0;
    // Returns when the source is quiet: no delivery is in progress or follows.
    virtual void stop() = 0;
    // Discards stale data at the producer; nothing here.
    virtual void flush();

    // Replaces the callback; waits for a delivery in progress. An empty function clears it.
    void setNewBufferCallback(NewBufferCallback callback);
    // Called once when the stream ends on its own (device gone, transfer failed), not on stop.
    void setStreamEndCallback(StreamEndCallback callback);
    // Frees the pool's idle buffers beyond its first count (once stopped: a
    // backlog behind a slow consumer made them).
    void releaseSpareBuffers();

protected:
    // Null and empty buffers are dropped without taking the callback mutex.
    void deliverBuffer(BufferPtr buffer);
    // The stream ended without a stop: tells the stream-end callback.
    void endStream();
    BufferPtr createBuffer(uint64_t size);

    // 1 while the source runs; written only by exchange.
    std::atomic<int32_t> running_;
    ObjectPool buffer_pool_;

private:
    NewBufferCallback new_buffer_callback_;
    StreamEndCallback stream_end_callback_;
    std::mutex callback_mutex_;
};

}  // namespace quorvix
