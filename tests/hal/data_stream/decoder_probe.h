/*
 * Hooks a decoder's event and trigger callbacks and appends each delivery to plain vectors that
 * tests compare afterwards. sameEvents and sameTriggers check the sizes first, then report the
 * index of the first differing entry as a gtest assertion result. decodeWords turns 16-bit words
 * into little-endian bytes and hands them to decode.
 */
#pragma once

// Records what a decoder hands out: blocks, events and triggers, and the order
// in which blocks and triggers arrived.

#include <quorvix/hal/data_stream/evt3_decoder.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvix::test {

struct DecoderProbe {
    std::vector<Event2D> events;
    std::vector<size_t> blocks;
    std::vector<EventTriggerIn> triggers;
    // One entry per delivery: 'B' for a block, 'T' for a trigger, with the number of events delivered before it.
    std::vector<std::pair<char, size_t>> order;

    // The lambdas capture this, so the probe must outlive every decode that can call them. Passing
    // with_triggers false leaves the decoder's trigger callback as it was.
    void attach(Decoder& decoder, bool with_triggers = true) {
        decoder.event_callback_ = [this](Event2D* first, Event2D* last) {
            // Stores the count of events already delivered: blocks of 3 and then 2 events record
            // ('B',0) and then ('B',3).
            order.emplace_back('B', events.size());
            blocks.push_back(static_cast<size_t>(last - first));
            events.insert(events.end(), first, last);
        };
        if (with_triggers) {
            decoder.trigger_callback_ = [this](const EventTriggerIn& t) {
                order.emplace_back('T', events.size());
                triggers.push_back(t);
            };
        }
    }
};

// Events are equal when timestamp, x, y and polarity match; no other field is compared.
inline bool sameEvent(const Event2D& a, const Event2D& b) {
    return a.timestamp == b.timestamp && a.x == b.x && a.y == b.y && a.polarity == b.polarity;
}

inline bool sameTrigger(const EventTriggerIn& a, const EventTriggerIn& b) {
    return a.timestamp == b.timestamp && a.polarity == b.polarity && a.id == b.id;
}

// Polarity is printed through int so that a uint8_t value shows as a number rather than a
// character.
inline ::testing::AssertionResult sameEvents(const std::vector<Event2D>& got, const std::vector<Event2D>& want) {
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << got.size() << " events, expected " << want.size();
    }
    for (size_t i = 0; i < got.size(); ++i) {
        if (!sameEvent(got[i], want[i])) {
            return ::testing::AssertionFailure()
                   << "event " << i << ": (" << got[i].x << "," << got[i].y << "," << int(got[i].polarity) << ","
                   << got[i].timestamp << ") expected (" << want[i].x << "," << want[i].y << ","
                   << int(want[i].polarity) << "," << want[i].timestamp << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult sameTriggers(const std::vector<EventTriggerIn>& got,
                                               const std::vector<EventTriggerIn>& want) {
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << got.size() << " triggers, expected " << want.size();
    }
    for (size_t i = 0; i < got.size(); ++i) {
        if (!sameTrigger(got[i], want[i])) return ::testing::AssertionFailure() << "trigger " << i << " differs";
    }
    return ::testing::AssertionSuccess();
}

// Each word goes low byte first: 0x1234 becomes 0x34, 0x12. The result is whatever decode returns
// for those bytes.
inline uint32_t decodeWords(Decoder& decoder, std::vector<uint16_t> words) {
    std::vector<uint8_t> bytes(words.size() * 2);
    for (size_t i = 0; i < words.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(words[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
    return decoder.decode(bytes);
}

}  // namespace quorvix::test
