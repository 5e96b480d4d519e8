#include <quorvix/hal/data_stream/object_pool.h>

#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvix {

ObjectPool::ObjectPool(uint64_t buffer_count, uint64_t buffer_size) : impl_(std::make_shared<Impl>()) {
    impl_->first_count_ = buffer_count;
    for (uint64_t i = 0; i < buffer_count; ++i) {
        impl_->free_buffers_.push_back(std::make_unique<Buffer>(buffer_size, 0));
    }
}

ObjectPool::BufferPtr ObjectPool::Impl::acquire(uint64_t size) {
    std::unique_ptr<Buffer> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_buffers_.empty()) free_buffers_.push_back(std::make_unique<Buffer>(size, 0));
        taken = std::move(free_buffers_.back());
        free_buffers_.pop_back();
    }
    // Wrapped outside the lock: should the control block fail to allocate, the
    // deleter runs at once and puts the buffer back.
    return BufferPtr(taken.release(), Deleter(weak_from_this()));
}

size_t ObjectPool::Impl::freeCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_buffers_.size();
}

size_t ObjectPool::Impl::releaseSpare() {
    std::deque<std::unique_ptr<Buffer>> spare;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The most recently used stay: they are the ones still in the cache.
        while (free_buffers_.size() > first_count_) {
            spare.push_back(std::move(free_buffers_.front()));
            free_buffers_.pop_front();
        }
    }
    const size_t released = spare.size();
    spare.clear();
#if defined(__GLIBC__)
    // Freed is not given back: glibc's mmap threshold rises to the size of the
    // first large block freed, so later 1 MiB buffers come from the heap, and
    // free() keeps what lies below a heap's top. malloc_trim hands every whole
    // free page of every arena back to the kernel; once per stop is cheap.
    if (released > 0) malloc_trim(0);
#endif
    return released;
}

void ObjectPool::Deleter::operator()(Buffer* buffer) const {
    std::unique_ptr<Buffer> owned(buffer);
    std::shared_ptr<Impl> pool = pool_.lock();
    if (!pool) return;
    std::lock_guard<std::mutex> lock(pool->mutex_);
    try {
        pool->free_buffers_.push_back(std::move(owned));
    } catch (const std::bad_alloc&) {
        // The buffer is freed instead.
    }
}

}  // namespace quorvix
