#pragma once

// A small moving scene for the simulated camera: a bright bar turning about
// the centre of the 1280 x 720 array, drawn as the EVT 3.0 events a sensor
// would send, at a chosen event rate, with optional trigger edges.
//
//   sim::Scene scene;
//   scene.events_per_second = 1e6;
//   auto player = sim::playScene(device->id(), scene);  // plays until destroyed
//
// The scene follows the device's sensor as a real one does: nothing while the
// time base is off, and timestamps in microseconds since the host last
// enabled it (bit 0 of 0x9008), paced by the wall clock. The bar's leading
// edge fires ON events (polarity 1), its trailing edge OFF events; the
// density along the bar grows with the distance from the centre, as the
// speed of the edge does.

#include "sim/sim_data_endpoint.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvix::sim {

struct Scene {
    double events_per_second = 2e6;
    double turns_per_second = 0.5;  // clockwise on the screen (y grows downwards)
    uint16_t bar_length = 600;      // pixels, centred at (640, 360)
    uint16_t bar_width = 24;        // pixels between the two edges
    uint32_t trigger_period_us = 0;  // 0: none; else a rising edge at every multiple, a falling one half way
    uint64_t seed = 1;
};

// Where the sensor's clock stands: epoch changes each time the time base is
// enabled anew (the clock restarts from 0); empty while it is off.
struct SensorTime {
    uint64_t epoch = 0;
    uint64_t us = 0;
};
using SensorClock = std::function<std::optional<SensorTime>()>;

// What a scene sent and lost, in steps of kSceneStepUs of sensor time: a step
// counts as sent once its last byte has gone to the endpoint.
struct SceneStats {
    uint64_t streams = 0;         // times the sensor's clock started
    uint64_t events_sent = 0;     // over all streams
    uint64_t bytes_sent = 0;
    uint64_t events_dropped = 0;  // lost in the sensor's FIFO while the host did not read
    uint64_t us_dropped = 0;      // sensor time whose events were lost so
    uint64_t steps_encoded = 0;   // steps the device encoded into its FIFO, over all streams
    // The latest stream's: the timestamps of its first and last event sent
    // (both 0 when it sent none), and its events sent and lost.
    uint64_t first_us = 0, last_us = 0;
    uint64_t stream_events_sent = 0, stream_events_dropped = 0;
    // The latest stream's spans of sensor time whose events were lost, first
    // and last microsecond, in order. The scene sends exactly its rate, each
    // microsecond rounded down (sceneEventsIn), so a host's count over any
    // span can be checked exactly against these.
    std::vector<std::pair<uint64_t, uint64_t>> stream_gaps_us;
};
// The events a scene of this rate draws in the microseconds first to last of a stream.
uint64_t sceneEventsIn(double events_per_second, uint64_t first_us, uint64_t last_us);
constexpr uint64_t kSceneStepUs = 1000;
// What the sensor's FIFO holds for a host that does not read, in sensor time.
constexpr uint64_t kSceneBacklogUs = 200000;

// The scene as a byte source for DataEndpoint::startGenerator at rate 0: each
// call encodes the events due up to the clock's time and answers kNoDataYet
// when none are. A restart of the clock starts a new stream from time 0. A
// host that stops reading for long loses the oldest events, as a sensor's
// FIFO does. With stats, the source keeps them there (under the caller's lock).
ByteSource sceneSource(const Scene& scene, SensorClock clock, std::shared_ptr<SceneStats> stats = nullptr);

// The clock of a simulated device's sensor, read from its register writes.
SensorClock deviceSensorClock(int device_id);

// Plays the scene on a device's data endpoint while its sensor streams: a
// thread of the device encodes it on the sensor's clock into the sensor's FIFO
// (kSceneBacklogUs), never holding up the host's threads.
// Throws std::logic_error for a device that is not on the bus.
std::unique_ptr<Generator> playScene(int device_id, const Scene& scene = {}, uint8_t endpoint = 0x82);
// The counts of the scene last played on the device; empty if none was.
std::optional<SceneStats> sceneStats(int device_id);

}  // namespace quorvix::sim
