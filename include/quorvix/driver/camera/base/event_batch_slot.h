#pragma once

#include <quorvix/base/define/camera_types.h>
#include <quorvix/base/define/event_types.h>
#include <quorvix/base/define/export.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quorvix {

// The hand-over point of one batching mode: the batch being filled, the last
// completed batch nobody has taken yet, and the waiters for the next one.
// pending() belongs to the pipeline thread; everything else may be called from
// any thread. Batches move by exchanging vector storage, never by copying.
class QUORVIX_EXPORT EventBatchSlot {
public:
    EventBatchSlot() = default;
    EventBatchSlot(const EventBatchSlot&) = delete;
    EventBatchSlot& operator=(const EventBatchSlot&) = delete;

    // The batch being filled; pipeline thread only.
    std::vector<Event2D>& pending() { return pending_; }

    // Makes the first `count` pending events (all of them when count is at least
    // the pending size) the ready batch, dropping an untaken one, and wakes one waiter.
    // Events beyond `count` stay pending. Pipeline thread only.
    void handOver(size_t count = SIZE_MAX);

    // Moves the ready batch into `out` (emptied first). While `status` is STARTED
    // it first waits for the next hand-over or wake(); otherwise no batch can come,
    // so it answers at once.
    void take(std::vector<Event2D>& out, const std::atomic<CameraStatus>& status);

    // Ends every wait in progress.
    void wakeAll();

    // Empties both batches and releases their storage; only while nothing fills them.
    void clear();

    // Hand-overs so far.
    uint64_t handOvers();

private:
    std::vector<Event2D> pending_;
    std::vector<Event2D> ready_;
    std::mutex mutex_;
    std::condition_variable cv_;
    // Both count up under mutex_, so a waiter can tell a hand-over or a wake-up
    // that came after it started from a spurious return of the wait.
    uint64_t hand_overs_ = 0;
    uint64_t wake_ups_ = 0;
};

}  // namespace quorvix
