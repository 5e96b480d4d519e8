#pragma once

#include <quorvix/base/define/export.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvix {

// A thread-safe recycling pool of byte buffers. Buffers go out under shared
// ownership and come back to the pool, last in first out, when their last
// holder lets go; a buffer released after the pool is gone is freed. Any
// thread may acquire and release; the pool's mutex is always the last lock taken.
class QUORVIX_EXPORT ObjectPool {
public:
    using Buffer = std::vector<uint8_t>;
    using BufferPtr = std::shared_ptr<Buffer>;

    class Impl;

    // The release action of every pool buffer: back to the pool if it still
    // exists. Runs on the thread that lets go of a buffer's last share: thread-safe.
    class QUORVIX_EXPORT Deleter {
    public:
        explicit Deleter(std::weak_ptr<Impl> pool) : pool_(std::move(pool)) {}
        void operator()(Buffer* buffer) const;

    private:
        std::weak_ptr<Impl> pool_;
    };

    // The pool's state, owned by the pool and watched by every buffer's Deleter,
    // so that a buffer outliving the pool is freed instead. Thread-safe: every
    // call takes its mutex, the last lock taken.
    class QUORVIX_EXPORT Impl : public std::enable_shared_from_this<Impl> {
    public:
        // A free buffer (the one released last), or a new zeroed one of size bytes
        // when none is free. A recycled buffer keeps its length and contents.
        BufferPtr acquire(uint64_t size);
        size_t freeCount() const;
        // Frees the free buffers beyond the first count; answers how many went.
        size_t releaseSpare();

    private:
        friend class ObjectPool;
        friend class Deleter;

        uint64_t first_count_ = 0;
        mutable std::mutex mutex_;
        std::deque<std::unique_ptr<Buffer>> free_buffers_;
    };

    // Starts with buffer_count zeroed buffers of buffer_size bytes.
    ObjectPool(uint64_t buffer_count, uint64_t buffer_size);

    BufferPtr acquire(uint64_t size) { return impl_->acquire(size); }
    // Buffers that nobody holds.
    size_t freeCount() const { return impl_->freeCount(); }
    // Gives the memory of the free buffers beyond the first count back to the
    // system, so that a backlog's peak does not stay resident.
    size_t releaseSpare() { return impl_->releaseSpare(); }

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quorvix
