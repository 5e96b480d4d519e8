// The simulated camera's moving scene: what it draws, at what rate, and how it
// follows the sensor's clock.
#include "sim/sim_scene.h"
#include "sim/usb_sim.h"
#include "sim/usb_sim_c.h"

#include <quorvix/hal/data_stream/evt3_decoder.h>

#include "hal/data_stream/evt3_words.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <libusb-1.0/libusb.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <vector>

// The bytes that operator new holds, process-wide (the simulator's containers
// included): unlike malloc's own counts, no allocator cache blurs them.
namespace {
std::atomic<int64_t> g_new_bytes{0};
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    g_new_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}
void operator delete(void* p) noexcept {
    if (p) g_new_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace quorvix::sim {
namespace {

constexpr double kPi = 3.14159265358979323846;

struct Decoded {
    std::vector<Event2D> events;
    std::vector<EventTriggerIn> triggers;
};

Decoded decode(std::vector<uint8_t> bytes) {
    Decoded out;
    EVT3Decoder decoder(1280, 720);
    decoder.event_callback_ = [&](Event2D* first, Event2D* last) { out.events.insert(out.events.end(), first, last); };
    decoder.trigger_callback_ = [&](const EventTriggerIn& edge) { out.triggers.push_back(edge); };
    decoder.decode(bytes);
    return out;
}

// A sensor clock the test moves by hand.
// A device claimed at the libusb level, as the driver claims it.
class ClaimedDevice {
public:
    ClaimedDevice() {
        EXPECT_EQ(libusb_init(&ctx_), 0);
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(ctx_, &list);
        EXPECT_EQ(count, 1);
        if (count >= 1) {
            EXPECT_EQ(libusb_open(list[0], &handle_), 0);
        }
        if (list) libusb_free_device_list(list, 1);
        if (handle_) {
            EXPECT_EQ(libusb_claim_interface(handle_, 0), 0);
        }
    }
    ~ClaimedDevice() {
        if (handle_) {
            libusb_release_interface(handle_, 0);
            libusb_close(handle_);
        }
        libusb_exit(ctx_);
    }
    ClaimedDevice(const ClaimedDevice&) = delete;
    ClaimedDevice& operator=(const ClaimedDevice&) = delete;

    bool ok() const { return handle_ != nullptr; }
    libusb_context* context() const { return ctx_; }
    libusb_device_handle* handle() const { return handle_; }

    // The sensor's time base register: 0x645 streams, 0x644 stops.
    void writeTimeBase(uint32_t value) {
        uint8_t data[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        EXPECT_EQ(libusb_control_transfer(handle_, 0x40, 0xA1, 0x9008, 0, data, 4, 100), 4);
    }
    // One transfer from the data endpoint: fewer bytes than asked once it timed out.
    std::vector<uint8_t> read(size_t size, unsigned timeout_ms) {
        std::vector<uint8_t> buffer(size);
        libusb_transfer* t = libusb_alloc_transfer(0);
        int done = 0;
        libusb_fill_bulk_transfer(
            t, handle_, 0x82, buffer.data(), static_cast<int>(buffer.size()),
            [](libusb_transfer* x) { __atomic_store_n(static_cast<int*>(x->user_data), 1, __ATOMIC_RELEASE); },
            &done, timeout_ms);
        EXPECT_EQ(libusb_submit_transfer(t), 0);
        while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE)) libusb_handle_events_completed(ctx_, &done);
        buffer.resize(static_cast<size_t>(t->actual_length));
        libusb_free_transfer(t);
        return buffer;
    }

private:
    libusb_context* ctx_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
};

struct ManualClock {
    std::optional<SensorTime> now;
    SensorClock clock() {
        return [this] { return now; };
    }
};

// Everything the source has for the clock's current time.
void drain(ByteSource& source, std::vector<uint8_t>& into) {
    uint8_t chunk[5000];  // not a whole number of words: words straddle reads
    for (size_t n; (n = source(chunk, sizeof chunk)) != kNoDataYet;) {
        ASSERT_NE(n, 0u) << "the scene never ends";
        into.insert(into.end(), chunk, chunk + n);
    }
}

std::vector<uint8_t> play(ByteSource& source, ManualClock& clock, uint64_t epoch, uint64_t from_us, uint64_t to_us) {
    std::vector<uint8_t> bytes;
    for (uint64_t t = from_us; t <= to_us; t += 1000) {
        clock.now = SensorTime{epoch, t};
        drain(source, bytes);
    }
    return bytes;
}

// Where an event sits relative to the bar at its own timestamp.
struct BarPosition {
    double along;   // from the centre along the bar
    double across;  // from the bar's axis, positive on the side the arm at along > 0 moves to
};

BarPosition onBar(const Scene& scene, const Event2D& e) {
    const double angle = 2 * kPi * scene.turns_per_second * static_cast<double>(e.timestamp) * 1e-6;
    const double dx = e.x - 640.0, dy = e.y - 360.0;
    return {dx * std::cos(angle) + dy * std::sin(angle), -dx * std::sin(angle) + dy * std::cos(angle)};
}

struct SceneCase {
    double rate;
    double turns;
    uint32_t trigger_period_us;
};

// The words of a stream that state what the decoder already holds (the time
// high, the row, the vector base), and where the first of them is.
struct Restated {
    size_t count = 0;
    size_t first_word = 0;
};

Restated restatedWords(const std::vector<uint8_t>& bytes) {
    Restated r;
    int64_t high = -1, row = -1, base = -1;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const uint16_t word = Evt3Raw::wordAt(&bytes[i]);
        const int64_t value = Evt3Raw::payload(word);
        int64_t* state = nullptr;
        switch (Evt3Raw::wordType(word)) {
            case Evt3Raw::kTimeHigh: state = &high; break;
            case Evt3Raw::kRowAddress: state = &row; break;
            case Evt3Raw::kVectorBase: state = &base; break;
            case Evt3Raw::kVector8: base += Evt3Raw::kVectorColumns; break;  // a group's last word
            default: break;
        }
        if (!state) continue;
        if (*state == value && r.count++ == 0) r.first_word = i / 2;
        *state = value;
    }
    return r;
}

class SceneDrawing : public testing::TestWithParam<SceneCase> {};

TEST_P(SceneDrawing, EdgesOfTheTurningBarAtTheChosenRate) {
    Scene scene;
    scene.events_per_second = GetParam().rate;
    scene.turns_per_second = GetParam().turns;
    scene.trigger_period_us = GetParam().trigger_period_us;
    ManualClock clock;
    ByteSource source = sceneSource(scene, clock.clock());
    constexpr uint64_t kEnd = 300000;
    const std::vector<uint8_t> bytes = play(source, clock, 1, 0, kEnd);
    const Decoded d = decode(bytes);
    // Steps go on from one another: nothing the decoder holds is written again.
    EXPECT_EQ(restatedWords(bytes).count, 0u);

    // One tick per microsecond, 0 to kEnd inclusive.
    const double expected = scene.events_per_second * (kEnd + 1) * 1e-6;
    EXPECT_NEAR(static_cast<double>(d.events.size()), expected, 1.0);
    size_t on = 0, wrong_place = 0, wrong_polarity = 0;
    uint64_t previous = 0;
    for (const Event2D& e : d.events) {
        ASSERT_GE(e.timestamp, previous);
        ASSERT_LE(e.timestamp, kEnd);
        previous = e.timestamp;
        const BarPosition p = onBar(scene, e);
        // Rounding to pixels moves an event by up to 0.71, the edge's jitter by 1.
        if (std::abs(p.along) > scene.bar_length / 2.0 + 1 ||
            std::abs(std::abs(p.across) - scene.bar_width / 2.0) > 2) {
            ++wrong_place;
        } else if (std::abs(p.along) > 3 && (e.polarity == 1) != (p.along * p.across > 0)) {
            ++wrong_polarity;  // ON events lead, OFF events trail
        }
        on += e.polarity;
    }
    EXPECT_EQ(wrong_place, 0u);
    EXPECT_EQ(wrong_polarity, 0u);
    EXPECT_NEAR(static_cast<double>(on) / static_cast<double>(d.events.size()), 0.5, 0.05);

    const uint32_t period = scene.trigger_period_us;
    ASSERT_EQ(d.triggers.size(), period == 0 ? 0u : 2 * (kEnd / period) + 1);
    for (size_t i = 0; i < d.triggers.size(); ++i) {
        EXPECT_EQ(d.triggers[i].timestamp, i * (period / 2));
        EXPECT_EQ(d.triggers[i].polarity, i % 2 == 0 ? 1 : 0);
        EXPECT_EQ(d.triggers[i].id, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, SceneDrawing,
                         testing::Values(SceneCase{1e6, 0.5, 0}, SceneCase{3e5, 2.0, 1000},
                                         SceneCase{5e6, 0.25, 0}, SceneCase{2e3, 0.5, 20000}));

TEST(SceneClock, SilentWhileStoppedAndAnewFromZeroAfterARestart) {
    Scene scene;
    scene.events_per_second = 1e6;
    ManualClock clock;
    ByteSource source = sceneSource(scene, clock.clock());
    uint8_t chunk[4096];
    EXPECT_EQ(source(chunk, sizeof chunk), kNoDataYet);

    const Decoded first = decode(play(source, clock, 1, 0, 50000));
    ASSERT_FALSE(first.events.empty());
    EXPECT_GE(first.events.back().timestamp, 49000u);

    clock.now.reset();  // the host stops the sensor
    EXPECT_EQ(source(chunk, sizeof chunk), kNoDataYet);

    // Started again: a new stream whose clock begins at 0.
    const Decoded second = decode(play(source, clock, 2, 0, 10000));
    ASSERT_FALSE(second.events.empty());
    EXPECT_LE(second.events.front().timestamp, 5u);
    EXPECT_LE(second.events.back().timestamp, 10000u);

    // A host that reads nothing for two seconds finds only the newest events.
    const Decoded late = decode(play(source, clock, 2, 2010000, 2010000));
    ASSERT_FALSE(late.events.empty());
    EXPECT_GE(late.events.front().timestamp, 2010000u - 200000u);
    EXPECT_NEAR(static_cast<double>(late.events.size()), 200000, 2);
}

// Its counters are what a test of a program compares the program's output with.
TEST(SceneStats, CountWhatWasSentAndWhatTheFifoLost) {
    Scene scene;
    scene.events_per_second = 1e6;
    ManualClock clock;
    auto stats = std::make_shared<SceneStats>();
    ByteSource source = sceneSource(scene, clock.clock(), stats);

    const std::vector<uint8_t> bytes = play(source, clock, 1, 0, 50000);
    const Decoded first = decode(bytes);
    ASSERT_FALSE(first.events.empty());
    EXPECT_EQ(stats->streams, 1u);
    EXPECT_EQ(stats->events_sent, first.events.size());
    EXPECT_EQ(stats->bytes_sent, bytes.size());
    EXPECT_EQ(stats->first_us, first.events.front().timestamp);
    EXPECT_EQ(stats->last_us, first.events.back().timestamp);
    EXPECT_EQ(stats->events_dropped, 0u);

    // Half a step handed out: its events are not counted until its last byte goes.
    clock.now = SensorTime{1, 51000};
    uint8_t some[16];
    ASSERT_EQ(source(some, sizeof some), sizeof some);
    EXPECT_EQ(stats->events_sent, first.events.size());

    // Two seconds unread: all but the FIFO's last 200 ms are lost, and counted.
    std::vector<uint8_t> late_bytes(some, some + sizeof some);
    drain(source, late_bytes);
    clock.now = SensorTime{1, 2050000};
    drain(source, late_bytes);
    const size_t late_events = decode(late_bytes).events.size();
    EXPECT_EQ(stats->stream_events_sent, first.events.size() + late_events);
    EXPECT_NEAR(static_cast<double>(stats->events_dropped), 2050000 - 51001 - kSceneBacklogUs, 2);
    EXPECT_NEAR(static_cast<double>(stats->events_sent + stats->events_dropped), 2050001, 2);
    EXPECT_EQ(stats->last_us, 2050000u);

    // A new stream counts anew; the totals go on.
    clock.now.reset();
    EXPECT_EQ(source(some, sizeof some), kNoDataYet);
    const uint64_t sent_before = stats->events_sent;
    const Decoded second = decode(play(source, clock, 2, 0, 10000));
    EXPECT_EQ(stats->streams, 2u);
    EXPECT_EQ(stats->stream_events_sent, second.events.size());
    EXPECT_EQ(stats->stream_events_dropped, 0u);
    EXPECT_EQ(stats->events_sent, sent_before + second.events.size());
    EXPECT_EQ(stats->first_us, second.events.front().timestamp);
}

// After a gap the scene's words still decode at their own times and count
// exactly: a decoder that last saw the clock 20 s earlier (past a wrap of the
// 12 time-high bits) is led across it.
TEST(SceneStats, AStreamReadAfterALongGapDecodesAtItsOwnTimes) {
    Scene scene;
    scene.events_per_second = 1e5;
    ManualClock clock;
    auto stats = std::make_shared<SceneStats>();
    ByteSource source = sceneSource(scene, clock.clock(), stats);
    std::vector<uint8_t> bytes = play(source, clock, 1, 0, 50000);
    const std::vector<uint8_t> late = play(source, clock, 1, 20000000, 20010000);
    bytes.insert(bytes.end(), late.begin(), late.end());
    const Decoded d = decode(bytes);
    ASSERT_FALSE(d.events.empty());
    EXPECT_EQ(d.events.size(), stats->events_sent);
    ASSERT_EQ(stats->stream_gaps_us.size(), 1u);
    const auto gap = stats->stream_gaps_us[0];
    EXPECT_EQ(gap.first, 50001u);
    EXPECT_EQ(gap.second, 20000000u - kSceneBacklogUs - 1);  // read first at 20 s
    EXPECT_EQ(stats->events_dropped, sceneEventsIn(scene.events_per_second, gap.first, gap.second));
    size_t after = 0;
    uint64_t previous = 0;
    for (const Event2D& e : d.events) {
        ASSERT_GE(e.timestamp, previous);
        previous = e.timestamp;
        ASSERT_TRUE(e.timestamp <= 50000 || (e.timestamp > gap.second && e.timestamp <= 20010000)) << e.timestamp;
        after += e.timestamp > gap.second;
    }
    EXPECT_EQ(after, sceneEventsIn(scene.events_per_second, gap.second + 1, 20010000));
}

// As a sensor does, the scene writes a time high when the period changes and
// a row or a base when it changes, so that a fault at a buffer or recording
// that starts inside a period shows; only the step after a gap its FIFO left
// restates them, and what follows decodes on the bar at its own times.
TEST(SceneStats, RestatesTheClockRowAndBaseOnlyAfterAGap) {
    Scene scene;
    scene.events_per_second = 5e6;  // ticks of several events: rows with vector groups
    scene.trigger_period_us = 3000;
    constexpr uint64_t kEnd = 260000;
    ManualClock clock;
    auto stats = std::make_shared<SceneStats>();
    ByteSource source = sceneSource(scene, clock.clock(), stats);
    std::vector<uint8_t> bytes = play(source, clock, 1, 0, 10000);
    EXPECT_EQ(restatedWords(bytes).count, 0u);
    const size_t head_words = bytes.size() / 2;
    // Nothing read for longer than the FIFO holds.
    const std::vector<uint8_t> rest = play(source, clock, 1, 10000 + kSceneBacklogUs + 30000, kEnd);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    ASSERT_EQ(stats->stream_gaps_us.size(), 1u);
    const uint64_t gap_end = stats->stream_gaps_us[0].second;
    EXPECT_EQ(stats->stream_gaps_us[0].first, 10001u);

    const Restated restated = restatedWords(bytes);
    EXPECT_GT(restated.count, 0u);
    EXPECT_EQ(restated.first_word, head_words) << "the restated words lead the step after the gap";
    const Decoded d = decode(bytes);
    EXPECT_EQ(d.events.size(), stats->events_sent);
    size_t after = 0, wrong_place = 0;
    for (const Event2D& e : d.events) {
        ASSERT_TRUE(e.timestamp <= 10000 || (e.timestamp > gap_end && e.timestamp <= kEnd)) << e.timestamp;
        after += e.timestamp > gap_end;
        const BarPosition p = onBar(scene, e);
        wrong_place += std::abs(p.along) > scene.bar_length / 2.0 + 1 ||
                       std::abs(std::abs(p.across) - scene.bar_width / 2.0) > 2;
    }
    EXPECT_EQ(after, sceneEventsIn(scene.events_per_second, gap_end + 1, kEnd));
    EXPECT_EQ(wrong_place, 0u);
}

// The scene on a device at the libusb level, clocked by the sensor's time base register.
TEST(ScenePlayer, StreamsOnlyWhileTheSensorsTimeBaseRuns) {
    ASSERT_TRUE(reset());
    auto camera = addDevice(cameraSpec(Model::Evk4, "SIMSCENE01"));
    Scene scene;
    scene.events_per_second = 1e6;
    std::unique_ptr<Generator> player = playScene(camera->id(), scene);
    std::optional<ClaimedDevice> device(std::in_place);
    ASSERT_TRUE(device->ok());

    EXPECT_TRUE(device->read(256 * 1024, 100).empty()) << "the sensor is not streaming yet";
    const auto enabled = std::chrono::steady_clock::now();
    device->writeTimeBase(0x645);
    const Decoded d = decode(device->read(256 * 1024, 2000));
    const auto elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - enabled).count();
    ASSERT_FALSE(d.events.empty());
    EXPECT_LE(d.events.front().timestamp, 1000u);
    EXPECT_LE(d.events.back().timestamp, static_cast<uint64_t>(elapsed_us));
    device->writeTimeBase(0x644);
    EXPECT_TRUE(device->read(256 * 1024, 100).empty()) << "the sensor has stopped";

    player.reset();
    device.reset();
    EXPECT_EQ(checkClean(), "");
}

// The device encodes on its own clock into the sensor's FIFO: a host that
// stops reading finds the oldest events lost, counted, and what it reads
// afterwards decodes, every event the scene sent once.
TEST(ScenePlayer, AHostThatStopsReadingLosesTheOldestCounted) {
    ASSERT_TRUE(reset());
    auto camera = addDevice(cameraSpec(Model::Evk4, "SIMSCENE03"));
    Scene scene;
    scene.events_per_second = 2e5;
    std::unique_ptr<Generator> player = playScene(camera->id(), scene);
    std::optional<ClaimedDevice> device(std::in_place);
    ASSERT_TRUE(device->ok());
    device->writeTimeBase(0x645);
    std::vector<uint8_t> bytes;
    // Reads until a transfer times out before it is full: the host has caught up.
    auto readAll = [&] {
        for (;;) {
            const std::vector<uint8_t> got = device->read(64 * 1024, 20);
            bytes.insert(bytes.end(), got.begin(), got.end());
            if (got.size() < 64 * 1024) return;
        }
    };
    readAll();
    // Until the FIFO has overflowed, by the scene's own count (the wait is a hang guard).
    for (int i = 0; i < 1000 && sceneStats(camera->id())->events_dropped == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    readAll();
    device->writeTimeBase(0x644);
    const SceneStats stats = *sceneStats(camera->id());
    const Decoded d = decode(bytes);
    ASSERT_GT(stats.events_dropped, 0u);
    ASSERT_FALSE(stats.stream_gaps_us.empty());
    ASSERT_FALSE(d.events.empty());
    EXPECT_EQ(d.events.size(), stats.events_sent);
    // What the lost spans held is what was counted lost; between the first
    // event received and the last, everything else arrived (a starved test
    // thread may also lose spans before or after those).
    const uint64_t first = d.events.front().timestamp, last = d.events.back().timestamp;
    uint64_t lost = 0, lost_between = 0;
    for (const auto& gap : stats.stream_gaps_us) {
        lost += sceneEventsIn(scene.events_per_second, gap.first, gap.second);
        lost_between += sceneEventsIn(scene.events_per_second, std::max(first, gap.first), std::min(last, gap.second));
    }
    EXPECT_EQ(lost, stats.events_dropped);
    EXPECT_EQ(d.events.size(), sceneEventsIn(scene.events_per_second, first, last) - lost_between);
    // The host found the newest events after its pause, none of the lost span.
    for (const Event2D& e : d.events) {
        for (const auto& gap : stats.stream_gaps_us) {
            ASSERT_FALSE(e.timestamp >= gap.first && e.timestamp <= gap.second) << e.timestamp;
        }
    }

    player.reset();
    device.reset();
    EXPECT_EQ(checkClean(), "");
}

// The device works a whole millisecond of its clock at a time and sleeps
// between steps; filling a transfer that does not complete wakes no host.
TEST(ScenePlayer, TheDeviceWorksInWholeStepsAndWakesTheHostOnlyForACompletion) {
    ASSERT_TRUE(reset());
    auto camera = addDevice(cameraSpec(Model::Evk4, "SIMSCENE05"));
    Scene scene;
    scene.events_per_second = 2e5;
    std::unique_ptr<Generator> player = playScene(camera->id(), scene);
    SensorClock clock = deviceSensorClock(camera->id());
    EXPECT_FALSE(clock());  // read before the stream, it follows the sensor's own start
    std::optional<ClaimedDevice> device(std::in_place);
    ASSERT_TRUE(device->ok());
    std::vector<uint8_t> buffer(8u << 20);  // more than the test's span fills
    libusb_transfer* t = libusb_alloc_transfer(0);
    int done = 0;
    libusb_fill_bulk_transfer(
        t, device->handle(), 0x82, buffer.data(), static_cast<int>(buffer.size()),
        [](libusb_transfer* x) { __atomic_store_n(static_cast<int*>(x->user_data), 1, __ATOMIC_RELEASE); }, &done, 0);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    const uint64_t wakeups = eventHandlingWakeups();
    device->writeTimeBase(0x645);
    constexpr uint64_t kSteps = 100;
    // The host waits in event handling meanwhile; the bound is a hang guard.
    for (int i = 0; i < 10000 && sceneStats(camera->id())->steps_encoded < kSteps; ++i) {
        timeval wait{0, 10000};
        libusb_handle_events_timeout_completed(device->context(), &wait, &done);
    }
    const uint64_t steps = sceneStats(camera->id())->steps_encoded;
    const std::optional<SensorTime> now = clock();
    EXPECT_EQ(eventHandlingWakeups(), wakeups) << "a feed that completes nothing wakes nobody";
    ASSERT_TRUE(now);
    EXPECT_GE(steps, kSteps);
    EXPECT_LE(steps, now->us / kSceneStepUs + 1) << "steps of a whole millisecond, each once it is due";
    EXPECT_EQ(done, 0);

    device->writeTimeBase(0x644);
    EXPECT_EQ(libusb_cancel_transfer(t), 0);
    while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE)) libusb_handle_events_completed(device->context(), &done);
    EXPECT_EQ(t->status, LIBUSB_TRANSFER_CANCELLED);
    buffer.resize(static_cast<size_t>(t->actual_length));
    libusb_free_transfer(t);
    const SceneStats stats = *sceneStats(camera->id());
    EXPECT_EQ(decode(buffer).events.size(), stats.events_sent);
    EXPECT_EQ(stats.events_dropped, 0u);

    player.reset();
    device.reset();
    EXPECT_EQ(checkClean(), "");
}

// As with libusb and the kernel, a transfer's time-out runs in the host's
// event handling: a host stalled past its transfers' deadlines, and longer
// than the sensor's FIFO holds, finds them filled in order and loses nothing.
TEST(ScenePlayer, AStalledHostsQueuedTransfersGoOnFilling) {
    ASSERT_TRUE(reset());
    auto camera = addDevice(cameraSpec(Model::Evk4, "SIMSCENE06"));
    Scene scene;
    scene.events_per_second = 2e5;
    std::unique_ptr<Generator> player = playScene(camera->id(), scene);
    std::optional<ClaimedDevice> device(std::in_place);
    ASSERT_TRUE(device->ok());
    struct Slot {
        std::vector<uint8_t> buffer = std::vector<uint8_t>(64 * 1024);
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        int done = 0;
    };
    std::vector<Slot> slots(16);
    for (Slot& slot : slots) {
        libusb_fill_bulk_transfer(
            slot.transfer, device->handle(), 0x82, slot.buffer.data(), static_cast<int>(slot.buffer.size()),
            [](libusb_transfer* x) { __atomic_store_n(static_cast<int*>(x->user_data), 1, __ATOMIC_RELEASE); },
            &slot.done, 20);
        ASSERT_EQ(libusb_submit_transfer(slot.transfer), 0);
    }
    device->writeTimeBase(0x645);
    // Stalled for longer than the FIFO holds, by the scene's count; the bound is a hang guard.
    constexpr uint64_t kStallSteps = kSceneBacklogUs / kSceneStepUs + 100;
    for (int i = 0; i < 4000 && sceneStats(camera->id())->steps_encoded < kStallSteps; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    device->writeTimeBase(0x644);
    std::vector<uint8_t> bytes;
    size_t full = 0, timed_out = 0;
    for (Slot& slot : slots) {
        while (!__atomic_load_n(&slot.done, __ATOMIC_ACQUIRE)) {
            libusb_handle_events_completed(device->context(), &slot.done);
        }
        const libusb_transfer* x = slot.transfer;
        full += x->status == LIBUSB_TRANSFER_COMPLETED && x->actual_length == x->length;
        timed_out += x->status == LIBUSB_TRANSFER_TIMED_OUT;
        bytes.insert(bytes.end(), slot.buffer.begin(), slot.buffer.begin() + x->actual_length);
        libusb_free_transfer(slot.transfer);
    }
    const SceneStats stats = *sceneStats(camera->id());
    EXPECT_GE(stats.steps_encoded, kStallSteps);
    EXPECT_EQ(stats.events_dropped, 0u) << "the transfers held what the host did not read";
    EXPECT_GE(full, 2u) << "filled past their deadlines";
    EXPECT_EQ(full + timed_out, slots.size()) << "those not full time out once the host looks";
    EXPECT_EQ(decode(bytes).events.size(), stats.events_sent);

    player.reset();
    device.reset();
    EXPECT_EQ(checkClean(), "");
}

// A streaming cycle as the driver makes one (context, open, claim, the sensor
// on, transfers resubmitted as they complete, the sensor off, cancel, close,
// exit), round after round: once the device's logs are cleared the simulator
// keeps nothing of it, so that a cycle test of the host sees the host's heap.
TEST(ScenePlayer, StreamingCyclesLeaveNothingOnceTheLogsAreCleared) {
    ASSERT_TRUE(reset());
    const int id = qvxsim_add_camera(4, "SIMSCENE04");
    ASSERT_EQ(qvxsim_play_scene(id, 1e6, 0.5, 1000), 0);
    // Measured with the scene stopped: what its player holds (its encoder's
    // buffers, its FIFO's deepest fill) is the scene's, not a record of cycles.
    auto settledBytes = [id] {
        EXPECT_EQ(qvxsim_stop_scene(id), 0);
        const int64_t bytes = g_new_bytes.load();
        EXPECT_EQ(qvxsim_play_scene(id, 1e6, 0.5, 1000), 0);
        return bytes;
    };
    struct Slot {
        std::vector<uint8_t> buffer = std::vector<uint8_t>(64 * 1024);
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        int done = 0;
    };
    auto cycle = [&] {
        {  // the device closed and its context gone before the logs are cleared
            ClaimedDevice device;
            ASSERT_TRUE(device.ok());
            libusb_context* ctx = device.context();
            libusb_device_handle* handle = device.handle();
            device.writeTimeBase(0x645);
            std::vector<Slot> slots(4);
            auto submit = [&](Slot& slot) {
                slot.done = 0;
                libusb_fill_bulk_transfer(
                    slot.transfer, handle, 0x82, slot.buffer.data(), static_cast<int>(slot.buffer.size()),
                    [](libusb_transfer* t) { __atomic_store_n(static_cast<int*>(t->user_data), 1, __ATOMIC_RELEASE); },
                    &slot.done, 20);
                ASSERT_EQ(libusb_submit_transfer(slot.transfer), 0);
            };
            for (Slot& slot : slots) submit(slot);
            for (int round = 0; round < 12; ++round) {
                Slot& slot = slots[static_cast<size_t>(round) % slots.size()];
                while (!__atomic_load_n(&slot.done, __ATOMIC_ACQUIRE)) libusb_handle_events_completed(ctx, &slot.done);
                submit(slot);
            }
            device.writeTimeBase(0x644);
            for (Slot& slot : slots) libusb_cancel_transfer(slot.transfer);
            for (Slot& slot : slots) {
                while (!__atomic_load_n(&slot.done, __ATOMIC_ACQUIRE)) libusb_handle_events_completed(ctx, &slot.done);
                libusb_free_transfer(slot.transfer);
            }
        }
        qvxsim_clear_request_logs(id);
        qvxsim_clear_access_log(id);
    };
    constexpr int kCycles = 100, kSettled = 10;  // the first cycles fill tables that stay
    int64_t settled = 0;
    for (int i = 0; i < kCycles; ++i) {
        cycle();
        if (HasFatalFailure()) return;
        if (i == kSettled) settled = settledBytes();
    }
    // A few bytes either way: the allocator may hand a block of the same size a slightly larger chunk.
    EXPECT_LT(settledBytes() - settled, 256) << "bytes held after " << kCycles - 1 - kSettled << " cycles";
    EXPECT_EQ(qvxsim_stop_scene(id), 0);
    EXPECT_EQ(checkClean(), "");
}

TEST(ScenePlayer, CApiNamesDevices) {
    ASSERT_TRUE(reset());
    const int id = qvxsim_add_camera(4, "SIMSCENE02");
    EXPECT_EQ(qvxsim_play_scene(id, 1e6, 0.5, 0), 0);
    EXPECT_EQ(qvxsim_play_scene(id, 2e6, 1.0, 500), 0);  // replaces the first
    EXPECT_EQ(qvxsim_play_scene(id + 100, 1e6, 0.5, 0), -1);
    EXPECT_EQ(qvxsim_play_scene(id, -1, 0.5, 0), -1);
    uint64_t sent = 1, dropped = 1;
    EXPECT_EQ(qvxsim_scene_stats(id, &sent, &dropped, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(sent + dropped, 0u) << "the sensor has not streamed";
    EXPECT_EQ(qvxsim_scene_stats(id + 100, &sent, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(qvxsim_stop_scene(id), 0);
    EXPECT_EQ(qvxsim_stop_scene(id), -1);
}

}  // namespace
}  // namespace quorvix::sim
