/*
 * Gathers what event and trigger callbacks deliver on the camera's threads, under one mutex, so
 * the test thread can read it at any time. The getters return copies: a test reads a snapshot
 * while callbacks keep appending. sameEvents compares two such snapshots.
 */
#pragma once

// Waiting and collecting helpers for the streaming camera's tests.
#include <quorvix/base/define/event_types.h>

#include "support/eventually.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvix::test {

// Everything an event or trigger callback received, safe to read from the test thread.
class Collected {
public:
    void events(const Event2D* first, const Event2D* last) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Appends the half-open range [first, last); equal pointers add nothing.
        events_.insert(events_.end(), first, last);
    }
    void trigger(const EventTriggerIn& edge) {
        std::lock_guard<std::mutex> lock(mutex_);
        triggers_.push_back(edge);
    }
    size_t eventCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.size();
    }
    // A copy, so the caller can walk it without holding the lock.
    std::vector<Event2D> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<EventTriggerIn> triggers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return triggers_;
    }

private:
    std::mutex mutex_;
    std::vector<Event2D> events_;
    std::vector<EventTriggerIn> triggers_;
};

// Different sizes are unequal at once. Otherwise events are compared pairwise by timestamp, x, y
// and polarity, so two empty vectors are equal.
inline bool sameEvents(const std::vector<Event2D>& a, const std::vector<Event2D>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].timestamp != b[i].timestamp || a[i].x != b[i].x || a[i].y != b[i].y ||
            a[i].polarity != b[i].polarity) {
            return false;
        }
    }
    return true;
}

}  // namespace quorvix::test
