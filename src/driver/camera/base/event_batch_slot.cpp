#include <quorvix/driver/camera/base/event_batch_slot.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

namespace quorvix {

namespace {
// A storage hint for the next pending batch: the size of the one just handed
// over, so that a consumer who passes new vectors costs one allocation per
// batch, not a run of doublings. Bounded, since a batch size is whatever the
// application asked for.
constexpr size_t kMaxReserve = size_t{1} << 18;
// Emptied storages kept for the next batches: the consumer's vector and one in flight.
constexpr size_t kMaxSpares = 2;

static_assert(std::is_trivially_copyable<Event2D>::value, "batches are appended by bulk copy");

size_t bytesOf(const std::vector<Event2D>& batch) { return batch.size() * sizeof(Event2D); }
}  // namespace

EventBatchSlot::EventBatchSlot() : ring_(kMaxQueuedBatches) { spares_.reserve(kMaxSpares); }

void EventBatchSlot::append(const Event2D* first, const Event2D* last) {
    const size_t n = static_cast<size_t>(last - first);
    if (n == 0) return;
    // Only storage no batch has held yet is zeroed by resize before the copy.
    if (pending_.size() - filled_ < n) pending_.resize(filled_ + n);
    std::memcpy(pending_.data() + filled_, first, n * sizeof(Event2D));
    filled_ += n;
}

void EventBatchSlot::push(std::vector<Event2D>& batch) {
    std::vector<Event2D> to_free;
    while (queued_ > 0 &&
           (queued_ == ring_.size() || queued_bytes_ + bytesOf(batch) > kMaxQueuedBytes)) {
        std::vector<Event2D>& oldest = ring_[head_];
        queued_bytes_ -= bytesOf(oldest);
        recycle(oldest, to_free);
        head_ = (head_ + 1) % ring_.size();
        --queued_;
        ++dropped_;
    }
    std::vector<Event2D>& tail = ring_[(head_ + queued_) % ring_.size()];
    tail.swap(batch);
    ++queued_;
    queued_bytes_ += bytesOf(tail);
    // batch now holds the free entry's (absent) storage.
    if (!spares_.empty()) {
        batch.swap(spares_.back());
        spares_.pop_back();
    }
}

void EventBatchSlot::recycle(std::vector<Event2D>& storage, std::vector<Event2D>& to_free) {
    if (storage.capacity() == 0) return;
    if (spares_.size() < kMaxSpares) {
        spares_.emplace_back();
        spares_.back().swap(storage);
    } else {
        to_free.swap(storage);  // freed by the caller, after the lock
    }
}

void EventBatchSlot::handOver() {
    const size_t size = filled_;
    pending_.resize(size);  // shrinks: nothing is written
    filled_ = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        push(pending_);
        ++hand_overs_;
    }
    cv_.notify_one();
    // pending_ holds spare storage, with the events of its last batch, or none.
    const size_t hint = std::min(size, kMaxReserve);
    if (pending_.capacity() < hint) pending_.reserve(hint);
}

void EventBatchSlot::handOverEvery(size_t count) {
    const size_t size = filled_;
    if (count == 0 || size < count) return;
    // Exactly one batch (one that the last block filled): its storage goes, nothing is copied.
    if (size == count) {
        handOver();
        return;
    }
    size_t offset = 0;
    std::vector<Event2D> batch;
    for (; size - offset >= count; offset += count) {
        batch.resize(count);
        std::memcpy(batch.data(), pending_.data() + offset, count * sizeof(Event2D));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            push(batch);
            ++hand_overs_;
        }
        cv_.notify_one();
    }
    const size_t rest = size - offset;
    std::memmove(pending_.data(), pending_.data() + offset, rest * sizeof(Event2D));
    filled_ = rest;
}

bool EventBatchSlot::take(std::vector<Event2D>& out) {
    std::vector<Event2D> to_free;
    std::unique_lock<std::mutex> lock(mutex_);
    if (queued_ == 0 && streaming_) cv_.wait(lock, [this] { return queued_ > 0 || !streaming_; });
    if (queued_ == 0) {
        out.clear();
        return !ended_;
    }
    std::vector<Event2D>& oldest = ring_[head_];
    out.swap(oldest);
    queued_bytes_ -= bytesOf(out);
    recycle(oldest, to_free);
    head_ = (head_ + 1) % ring_.size();
    --queued_;
    return true;
}

void EventBatchSlot::startPeriod() {
    std::lock_guard<std::mutex> lock(mutex_);
    streaming_ = true;
    ended_ = false;
    dropped_ = 0;
}

void EventBatchSlot::endStream() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        streaming_ = false;
    }
    cv_.notify_all();
}

uint64_t EventBatchSlot::endPeriod() {
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        streaming_ = false;
        dropped = dropped_;
        dropped_ = 0;
    }
    cv_.notify_all();
    return dropped;
}

uint64_t EventBatchSlot::handOvers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hand_overs_;
}

size_t EventBatchSlot::queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_;
}

void EventBatchSlot::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event2D>().swap(pending_);
    filled_ = 0;
    for (auto& entry : ring_) std::vector<Event2D>().swap(entry);
    spares_.clear();
    head_ = 0;
    queued_ = 0;
    queued_bytes_ = 0;
    ended_ = false;
}

}  // namespace quorvix
