/*
 * Checks the layout, defaults and constructor argument order of the shared camera and event types,
 * both at compile time and at run time.
 */
#include <quorvix/base/define/camera_types.h>
#include <quorvix/base/define/event_types.h>

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

namespace quorvix {
namespace {

// These asserts fail the build rather than a test, pinning byte-wise copying, offset mapping and a
// few enumerator values.
static_assert(std::is_trivially_copyable_v<Event2D>, "event blocks are copied as bytes");
static_assert(std::is_standard_layout_v<Event2D>, "Event2D is mapped by offset");
static_assert(static_cast<int>(InterfaceType::MIPI) == 1);
static_assert(N_US == 2 && STARTED == 1);

TEST(SharedTypes, DefaultsAreZero) {
    // The check covers every byte of the object, padding included, not just the named fields.
    Event2D zero_bytes;
    unsigned char raw[sizeof(Event2D)];
    std::memcpy(raw, &zero_bytes, sizeof raw);
    for (unsigned char b : raw) EXPECT_EQ(b, 0);

    EventTriggerIn trigger;
    EXPECT_EQ(trigger.polarity, 0);
    EXPECT_EQ(trigger.timestamp, 0u);
    EXPECT_EQ(trigger.id, 0);

    CameraDescription description;
    EXPECT_EQ(description.interface_type, InterfaceType::USB);
    EXPECT_EQ(description.vid, 0);
}

TEST(SharedTypes, ConstructorsTakeArgumentsInTheirOwnOrder) {
    Event2D event(3, 4, 1, 99);
    EXPECT_EQ(event.x, 3);
    EXPECT_EQ(event.y, 4);
    EXPECT_EQ(event.polarity, 1);
    EXPECT_EQ(event.timestamp, 99u);

    // Arguments (id, polarity, timestamp); fields (polarity, timestamp, id).
    EventTriggerIn trigger(5, 1, 7);
    EXPECT_EQ(trigger.id, 5);
    EXPECT_EQ(trigger.polarity, 1);
    EXPECT_EQ(trigger.timestamp, 7u);

    // Arguments map to bandwidth_byte and events_count, in that order.
    EvCameraStatisticInfo stats(10, 20);
    EXPECT_EQ(stats.bandwidth_byte, 10u);
    EXPECT_EQ(stats.events_count, 20u);
}

}  // namespace
}  // namespace quorvix
