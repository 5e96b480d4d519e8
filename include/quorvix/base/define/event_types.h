#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvix {

// The identifier a callback registration answers when it registered nothing
// (no pipeline, or refused); never the id of a registered callback.
inline constexpr uint32_t kNoCallbackId = 0xFFFFFFFFu;

// Empty base of the records that the data path hands to applications.
struct EventBase {};

// One change event. The layout is fixed (16 bytes, stride 16): Python event
// arrays map it byte for byte.
struct Event2D : EventBase {
    uint64_t timestamp = 0;  // microseconds
    uint16_t x = 0;
    uint16_t y = 0;
    uint8_t polarity = 0;
    uint8_t reserved_[3] = {0, 0, 0};

    Event2D() = default;
    Event2D(uint16_t x_, uint16_t y_, uint8_t polarity_, uint64_t timestamp_)
        : timestamp(timestamp_), x(x_), y(y_), polarity(polarity_) {}
};

static_assert(sizeof(Event2D) == 16, "Event2D must be 16 bytes");
static_assert(alignof(Event2D) == 8, "Event2D must be 8-byte aligned");
static_assert(offsetof(Event2D, timestamp) == 0, "Event2D::timestamp at byte 0");
static_assert(offsetof(Event2D, x) == 8, "Event2D::x at byte 8");
static_assert(offsetof(Event2D, y) == 10, "Event2D::y at byte 10");
static_assert(offsetof(Event2D, polarity) == 12, "Event2D::polarity at byte 12");

// One trigger-input edge: polarity 0 falling, 1 rising, 2 for a trigger the
// decoder inserts at a time requested by the application.
struct EventTriggerIn : EventBase {
    int16_t polarity = 0;
    uint64_t timestamp = 0;  // microseconds
    int16_t id = 0;          // trigger channel

    EventTriggerIn() = default;
    EventTriggerIn(int16_t id_, int16_t polarity_, uint64_t timestamp_)
        : polarity(polarity_), timestamp(timestamp_), id(id_) {}
};

// Counts of one statistics period.
struct EvCameraStatisticInfo : EventBase {
    uint64_t bandwidth_byte = 0;  // raw bytes received
    uint64_t events_count = 0;    // events decoded

    EvCameraStatisticInfo() = default;
    EvCameraStatisticInfo(uint64_t bandwidth_byte_, uint64_t events_count_)
        : bandwidth_byte(bandwidth_byte_), events_count(events_count_) {}
};

}  // namespace quorvix
