// Event batching of the streaming camera: the pipeline thread cuts each
// decoded block into batches by count or by time span and queues them for
// the threads that wait in getNextBatch.
#include <quorvix/base/logging/logger.h>
#include <quorvix/base/utility/func_utils.h>
#include <quorvix/driver/camera/base/event_camera.h>

#include <algorithm>
#include <limits>

namespace quorvix {

namespace {

// a + b, or false when the sum would not fit.
bool addWithin(uint64_t a, uint64_t b, uint64_t& sum) {
    if (b > std::numeric_limits<uint64_t>::max() - a) return false;
    sum = a + b;
    return true;
}

}  // namespace

void EventCamera::setBatchEventsNum(uint64_t count) {
    std::lock_guard<std::mutex> lock(batch_condition_mutex_);
    batch_events_num_ = count;
    batch_condition_ = N_EVENTS;
    batch_settings_version_.fetch_add(1, std::memory_order_release);
}

void EventCamera::setBatchEventsTime(uint64_t microseconds) {
    std::lock_guard<std::mutex> lock(batch_condition_mutex_);
    batch_events_time_ = microseconds;
    batch_condition_ = N_US;
    batch_settings_version_.fetch_add(1, std::memory_order_release);
}

bool EventCamera::getNextBatch(std::vector<Event2D>& out) {
    if (refusedOnOwnThread("getNextBatch")) {
        out.clear();
        return false;
    }
    BatchConditionType mode;
    {
        std::lock_guard<std::mutex> lock(batch_condition_mutex_);
        mode = batch_condition_;
    }
    if (mode == NO_CONDITION) {
        out.clear();
        return false;
    }
    // out's storage, events and all, goes to a later batch.
    return (mode == N_EVENTS ? count_batch_ : time_batch_).take(out);
}

void EventCamera::eventStreamArrived(Event2D* first, Event2D* last) {
    if (first == last) return;
    // The whole block is cut with one reading of the settings.
    if (batch_settings_version_.load(std::memory_order_acquire) != seen_settings_version_) {
        std::lock_guard<std::mutex> lock(batch_condition_mutex_);
        seen_settings_version_ = batch_settings_version_.load(std::memory_order_relaxed);
        seen_condition_ = batch_condition_;
        seen_events_num_ = batch_events_num_;
        seen_events_time_ = batch_events_time_;
    }
    // A batch holds at least one event and spans at least one microsecond.
    if (seen_condition_ == N_EVENTS) {
        cutByCount(first, last, std::max<uint64_t>(seen_events_num_, 1));
    } else if (seen_condition_ == N_US) {
        cutByTime(first, last, std::max<uint64_t>(seen_events_time_, 1));
    }
}

void EventCamera::cutByCount(Event2D* first, Event2D* last, uint64_t count) {
    const size_t batch = static_cast<size_t>(std::min<uint64_t>(count, std::numeric_limits<size_t>::max()));
    // Full already (the count may have been lowered): every complete batch goes, in one pass.
    if (count_batch_.pendingSize() >= batch) count_batch_.handOverEvery(batch);
    size_t left = static_cast<size_t>(last - first);
    while (left > 0) {
        const size_t room = batch - count_batch_.pendingSize();
        if (room >= left) {
            count_batch_.append(first, last);
            return;
        }
        count_batch_.append(first, first + room);
        first += room;
        left -= room;
        count_batch_.handOver();
    }
}

void EventCamera::cutByTime(Event2D* first, Event2D* last, uint64_t span) {
    // The clock went back (a new time base, after a restart say): cut against
    // the pending batch, this block would only ever be appended to it, so that
    // batch goes as it is.
    if (time_batch_.pendingSize() > 0 && first->timestamp < time_batch_.pendingBegin()->timestamp) time_batch_.handOver();
    uint64_t cut = 0;
    // A cut beyond the clock's range is never reached: from there on everything stays pending.
    const Event2D* const oldest = time_batch_.pendingSize() > 0 ? time_batch_.pendingBegin() : first;
    bool reachable = addWithin(oldest->timestamp, span, cut);
    while (first != last) {
        if (!reachable || (last - 1)->timestamp < cut) {
            time_batch_.append(first, last);
            return;
        }
        Event2D* const next = binarySearchTimestamp(cut, first, last);
        time_batch_.append(first, next);
        time_batch_.handOver();
        first = next;
        // Spans without an event before the next one: a single empty batch stands
        // for the whole run, so that a gap of hours cannot flood the queue.
        const uint64_t empty_spans = (next->timestamp - cut) / span;
        if (empty_spans > 0) {
            time_batch_.handOver();
            cut += empty_spans * span;
        }
        reachable = addWithin(cut, span, cut);
    }
}

void EventCamera::endBatchPeriods() {
    const struct {
        EventBatchSlot& slot;
        const char* mode;
    } slots[] = {{count_batch_, "count"}, {time_batch_, "time"}};
    for (const auto& entry : slots) {
        const uint64_t dropped = entry.slot.endPeriod();
        if (dropped == 0) continue;
        Logger::Instance().warn(__FILE__, __LINE__,
                                "Batches by %s: %llu dropped while streaming, the consumer fell more than %zu batches "
                                "or %zu MiB behind",
                                entry.mode, static_cast<unsigned long long>(dropped),
                                EventBatchSlot::kMaxQueuedBatches, EventBatchSlot::kMaxQueuedBytes >> 20);
    }
}

void EventCamera::onStreamEnded() {
    // The pipeline runs on until its owner stops it; the waiters learn that
    // nothing follows the queued batches, so that a loop on getNextBatch ends.
    count_batch_.endStream();
    time_batch_.endStream();
    endBatchPeriods();
}

}  // namespace quorvix
