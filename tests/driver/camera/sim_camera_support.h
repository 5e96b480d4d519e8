#pragma once

// Helpers of the camera tests over the simulated camera: what a camera's
// callbacks received, streams cut into pieces with known boundaries, and the
// process's thread count.
#include <quorvix/base/define/event_types.h>
#include <quorvix/driver/camera/base/i_camera.h>

#include "driver/camera/camera_test_util.h"
#include "support/evt3_stream_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvix::test {

// Registers a collector's event and trigger callbacks on a camera.
class Received : public Collected {
public:
    void attach(ICamera& camera) {
        event_id_ = camera.registerEventBatchCallback([this](Event2D* first, Event2D* last) { events(first, last); });
        trigger_id_ = camera.registerTriggerInCallback([this](const EventTriggerIn& edge) { trigger(edge); });
    }
    // Hang guard only: a correct camera delivers long before the limit.
    bool waitForEvents(size_t count) {
        return eventually([&] { return eventCount() >= count; }, std::chrono::seconds(30));
    }
    uint32_t eventId() const { return event_id_; }
    uint32_t triggerId() const { return trigger_id_; }

private:
    uint32_t event_id_ = 0xFFFFFFFF;
    uint32_t trigger_id_ = 0xFFFFFFFF;
};

// A stream written piece by piece: every piece spans us_per_piece microseconds
// and carries its events, so that batch boundaries fall into known pieces.
struct PiecedStream {
    Evt3StreamBuilder builder;
    std::vector<size_t> word_ends;   // words up to the end of each piece
    std::vector<size_t> event_ends;  // events up to the end of each piece

    std::vector<uint8_t> piece(size_t p) const {
        const size_t begin = p == 0 ? 0 : word_ends[p - 1];
        return evt3Bytes({builder.words().begin() + static_cast<std::ptrdiff_t>(begin),
                          builder.words().begin() + static_cast<std::ptrdiff_t>(word_ends[p])});
    }
};

inline PiecedStream makePiecedStream(size_t pieces, uint64_t first_us, uint64_t us_per_piece) {
    constexpr int kSteps = 40;
    PiecedStream stream;
    Evt3StreamBuilder& b = stream.builder;
    for (size_t p = 0; p < pieces; ++p) {
        for (int step = 0; step < kSteps; ++step) {
            const uint64_t k = p * kSteps + static_cast<uint64_t>(step);
            b.time(first_us + p * us_per_piece + static_cast<uint64_t>(step) * us_per_piece / kSteps);
            b.vector(static_cast<uint16_t>((k * 37) % (1280 - 32)), static_cast<uint16_t>(k % 720), k % 2,
                     0x55555555u ^ static_cast<uint32_t>(k));
            b.single(static_cast<uint16_t>((k * 131) % 1280), static_cast<uint16_t>((k * 7) % 720), 1);
            if (step % 10 == 0) b.trigger(step % 20 == 0 ? 1 : 0, 0);
        }
        stream.word_ends.push_back(b.words().size());
        stream.event_ends.push_back(b.expectedEventCount());
    }
    return stream;
}

// Stops the camera and joins a thread that waits on it, also when a test fails early.
struct StopAndJoin {
    ICamera& camera;
    std::thread& thread;
    ~StopAndJoin() {
        camera.stop();
        if (thread.joinable()) thread.join();
    }
};

// Threads of this process now.
inline int threadCount() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "Threads:") {
            int threads = 0;
            status >> threads;
            return threads;
        }
        status.ignore(1 << 16, '\n');
    }
    return -1;
}

}  // namespace quorvix::test
