#pragma once

#include <quorvix/base/define/event_types.h>
#include <quorvix/base/define/export.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quorvix {

// The hand-over point of one batching mode: the batch being filled, the
// completed batches nobody has taken yet (oldest first, bounded), and the
// waiters for the next one. pending() and the hand-overs belong to the pipeline
// thread; everything else may be called from any thread. Batches move by
// exchanging vector storage; storage comes back through a few spares, so a
// consumer that keeps its vector costs no allocation in steady state, and
// storage keeps its earlier events, so that a batch is written once, not zeroed first.
class QUORVIX_EXPORT EventBatchSlot {
public:
    // The queue's bound: a consumer that falls this far behind loses the oldest
    // batches. Whichever is reached first counts; the newest batch is always kept.
    static constexpr size_t kMaxQueuedBatches = 1024;
    static constexpr size_t kMaxQueuedBytes = size_t{64} << 20;

    EventBatchSlot();
    EventBatchSlot(const EventBatchSlot&) = delete;
    EventBatchSlot& operator=(const EventBatchSlot&) = delete;

    // The batch being filled; pipeline thread only.
    const Event2D* pendingBegin() const { return pending_.data(); }
    const Event2D* pendingEnd() const { return pending_.data() + filled_; }
    size_t pendingSize() const { return filled_; }
    // Appends [first, last) to the pending batch with one bulk copy. Pipeline thread only.
    void append(const Event2D* first, const Event2D* last);

    // Queues the whole pending batch and wakes one waiter. Pipeline thread only.
    void handOver();
    // Queues every complete batch of `count` events at the front of the pending
    // batch, in order; the rest stays pending. A pending batch of exactly `count`
    // goes whole; otherwise each event is copied once. Pipeline thread only.
    void handOverEvery(size_t count);

    // Moves the oldest queued batch into `out`, whose storage is kept for a later
    // batch. With none queued
    // and the streaming period open it waits for the next one or the period's
    // end; otherwise it answers at once, `out` empty. False only when nothing
    // is queued and the stream has ended for good.
    bool take(std::vector<Event2D>& out);

    // A streaming period: while open, take waits for batches. endPeriod wakes
    // every waiter and answers how many batches the bound dropped in the period.
    void startPeriod();
    uint64_t endPeriod();
    // The stream ended on its own: no batch comes after the queued ones until the next period.
    void endStream();

    // Empties the pending and queued batches and releases their storage; only while nothing fills them.
    void clear();

    // Hand-overs so far, and batches waiting now.
    uint64_t handOvers();
    size_t queued();

private:
    // With mutex_ held: appends `batch` to the queue, dropping the oldest past
    // the bound; `batch` comes back empty, with spare storage when there is some.
    void push(std::vector<Event2D>& batch);
    // With mutex_ held: keeps the storage of an emptied batch for reuse, or hands it back to free.
    void recycle(std::vector<Event2D>& storage, std::vector<Event2D>& to_free);

    // The pending batch is pending_'s first filled_ events; the rest is storage
    // an earlier batch left, written over by the next appends.
    std::vector<Event2D> pending_;
    size_t filled_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    // A ring of kMaxQueuedBatches entries; a free entry holds no storage.
    std::vector<std::vector<Event2D>> ring_;
    size_t head_ = 0;
    size_t queued_ = 0;
    size_t queued_bytes_ = 0;
    std::vector<std::vector<Event2D>> spares_;
    bool streaming_ = false;
    bool ended_ = false;
    uint64_t hand_overs_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace quorvix
