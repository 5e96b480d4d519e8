#include <quorvix/driver/camera/base/event_batch_slot.h>

#include <algorithm>
#include <cstddef>

namespace quorvix {

namespace {
// A storage hint for the next pending batch: the size of the one just handed
// over, so that a consumer who keeps its vectors costs nothing and one who
// passes new ones costs one allocation per batch, not a run of doublings.
// Bounded, since a batch size is whatever the application asked for.
constexpr size_t kMaxReserve = size_t{1} << 18;
}  // namespace

void EventBatchSlot::handOver(size_t count) {
    const size_t size = pending_.size();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_.swap(pending_);
        pending_.clear();
        if (count < size) {
            pending_.insert(pending_.end(), ready_.begin() + static_cast<std::ptrdiff_t>(count), ready_.end());
            ready_.resize(count);
        }
        ++hand_overs_;
    }
    cv_.notify_one();
    const size_t hint = std::min(std::min(size, count), kMaxReserve);
    if (pending_.capacity() < hint) pending_.reserve(hint);
}

void EventBatchSlot::take(std::vector<Event2D>& out, const std::atomic<CameraStatus>& status) {
    out.clear();
    std::unique_lock<std::mutex> lock(mutex_);
    if (status.load() == STARTED) {
        const uint64_t hand_overs = hand_overs_;
        const uint64_t wake_ups = wake_ups_;
        cv_.wait(lock, [&] { return hand_overs_ != hand_overs || wake_ups_ != wake_ups; });
    }
    out.swap(ready_);
}

void EventBatchSlot::wakeAll() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++wake_ups_;
    }
    cv_.notify_all();
}

uint64_t EventBatchSlot::handOvers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hand_overs_;
}

void EventBatchSlot::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event2D>().swap(pending_);
    std::vector<Event2D>().swap(ready_);
}

}  // namespace quorvix
