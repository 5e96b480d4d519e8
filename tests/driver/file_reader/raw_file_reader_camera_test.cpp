// Recordings of the simulated camera read back: a recording begun at once
// after start lies within the stream's first time-high period, one begun
// while the camera streams starts with the time lows of a period.
#include <quorvix/driver/camera/base/ev_camera_service.h>
#include <quorvix/driver/file_reader/raw_file_reader.h>

#include "sim/sim_scene.h"
#include "support/raw_recording.h"
#include "support/sim_fixture.h"

#include <quorvix/base/utility/ev_file_header.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace quorvix::test {
namespace {

// Serial the simulated device is added under and that the service then opens by, so each test
// reaches the camera it just created.
constexpr const char* kSerial = "QVXSIM0022";

class RecordingReadBackTest : public SimTest {};

// The recording starts right after start(), so the file holds the stream from its beginning; the
// test reads it whole, in time windows and by seeks, and does all of it twice so a second open
// must agree with the first.
TEST_F(RecordingReadBackTest, ARecordingStartedAtOnceAfterStartIsServedInTimeOrderAndAgreesOnReopen) {
    ScratchDir dir;
    const std::string path = dir.file("at_once.raw");
    {
        // The enclosing block ends camera, service, player and device before any reading, so the
        // file is complete and closed when the reader opens it.
        std::shared_ptr<sim::Device> device = sim::addDevice(sim::cameraSpec(sim::Model::ZarvoVisionS1, kSerial));
        sim::Scene scene;
        scene.events_per_second = 1e6;
        scene.trigger_period_us = 1000;
        std::unique_ptr<sim::Generator> player = sim::playScene(device->id(), scene);
        EvCameraService service;
        std::shared_ptr<ICamera> camera = service.open(kSerial);
        ASSERT_NE(camera, nullptr);
        ASSERT_TRUE(camera->start());
        ASSERT_TRUE(camera->startRecording(path));
        // Slow hosts (the sanitizers) take longer to bring the stream up.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::error_code ec;
        // Waits until the file passes 300000 bytes or the deadline comes, whichever is first; no
        // assertion follows, so a short recording shows up later at the total check.
        while (std::filesystem::file_size(path, ec) < 300000 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(camera->stopRecording());
        EXPECT_TRUE(camera->stop());
        EXPECT_TRUE(camera->close());
    }

    std::vector<Event2D> first_open;
    // Pass 0 keeps its events and pass 1 must read the same ones, so whatever the first open
    // leaves on disk, such as the index file, must not change what is read.
    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open);
        RawFileReader reader(path);
        ASSERT_TRUE(reader.open());
        uint64_t start = 0, end = 0, total = 0;
        reader.getStartTime(start);
        reader.getEndTime(end);
        reader.getEventCount(total);
        ASSERT_GT(total, 1000u);
        // Asking for one more than the count lets the size check catch a reader that serves events
        // past its stated total.
        const std::vector<Event2D> all = *reader.readEvents(total + 1);
        ASSERT_EQ(all.size(), total);
        size_t backwards = 0;
        // Counts adjacent pairs whose timestamp goes down; zero means the sequence never
        // decreases, while equal timestamps are allowed.
        for (size_t i = 1; i < all.size(); ++i) backwards += all[i].timestamp < all[i - 1].timestamp ? 1 : 0;
        EXPECT_EQ(backwards, 0u);
        EXPECT_LE(start, all.front().timestamp);
        EXPECT_LE(all.back().timestamp, end);
        if (open == 0) {
            first_open = all;
        } else {
            EXPECT_TRUE(sameEvents(all, first_open));
        }

        std::vector<Event2D> spans;
        ASSERT_TRUE(reader.seekToTimestamp(start));
        // Reads 1500-tick windows from the start until the end; joined, they must give exactly the
        // full read, and the guard of 10000 batches stops a reader that never reports its end.
        for (int guard = 0; guard < 10000 && !reader.isEndReached(); ++guard) {
            const auto batch = reader.readEventsByTimeInterval(1500);
            spans.insert(spans.end(), batch->begin(), batch->end());
        }
        EXPECT_TRUE(sameEvents(spans, all));
        // Checks the first event, one a seventh in, the middle and the last; with 7000 events
        // these are indices 0, 1000, 3500 and 6999.
        for (size_t k : {size_t{0}, all.size() / 7, all.size() / 2, all.size() - 1}) {
            ASSERT_TRUE(reader.seekToEventIndex(k));
            EXPECT_TRUE(sameEvent((*reader.readEvents(1))[0], all[k])) << k;
            // Several events can share a timestamp, so a seek by time lands on the first of them:
            // its index is at most k and its timestamp equals event k's.
            ASSERT_TRUE(reader.seekToTimestamp(all[k].timestamp));
            const uint64_t at = reader.getCurrentEventIndex();
            ASSERT_LE(at, k);
            EXPECT_EQ(all[at].timestamp, all[k].timestamp) << k;
        }
    }
}

// The header's start is the decoder's clock as recording begins, and the data
// goes on from it: every event of the file is served, and seeks by time near
// the head and exports from its start find them.
TEST_F(RecordingReadBackTest, ARecordingStartedWhileStreamingIsReadFromItsFirstWord) {
    ScratchDir dir;
    const std::string path = dir.file("while_streaming.raw");
    {
        std::shared_ptr<sim::Device> device = sim::addDevice(sim::cameraSpec(sim::Model::ZarvoVisionS1, kSerial));
        sim::Scene scene;
        scene.events_per_second = 1e6;
        std::unique_ptr<sim::Generator> player = sim::playScene(device->id(), scene);
        EvCameraService service;
        std::shared_ptr<ICamera> camera = service.open(kSerial);
        ASSERT_NE(camera, nullptr);
        // Counted on the camera's callback thread while this thread polls it, hence atomic; each
        // batch adds last minus first events.
        std::atomic<uint64_t> received{0};
        camera->registerEventBatchCallback([&received](Event2D* first, Event2D* last) {
            received += static_cast<uint64_t>(last - first);
        });
        ASSERT_TRUE(camera->start());
        // Streaming for a while first: events arrived, whatever the host's pace.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (received < 50000 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GE(received.load(), 50000u);
        // Recording begins only after at least 50000 events have streamed, and the file wait below
        // shares the same 20-second deadline.
        ASSERT_TRUE(camera->startRecording(path));
        std::error_code ec;
        while (std::filesystem::file_size(path, ec) < 200000 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(camera->stopRecording());
        EXPECT_TRUE(camera->stop());
        EXPECT_TRUE(camera->close());
    }
    std::ifstream in(path, std::ios::binary);
    EvFileInfo info;
    ASSERT_TRUE(readEvFileHeader(in, info));
    const std::vector<uint8_t> bytes = readFile(path);
    // tellg after the header read gives the header's length, so data is everything after it,
    // decoded independently as the reference with the header's start as its clock.
    const std::vector<uint8_t> data(bytes.begin() + static_cast<ptrdiff_t>(in.tellg()), bytes.end());
    const RecordingDecode decoded = decodeRecording(data, info.start_timestamp);
    const std::vector<Event2D>& E = decoded.events;
    ASSERT_GT(E.size(), 1000u);
    // A host far behind its stream may write a start a few periods before the
    // data's: then the head up to the first time high has no time, as decoded.

    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open);
        RawFileReader reader(path);
        ASSERT_TRUE(reader.open());
        uint64_t start = 0, total = 0;
        reader.getStartTime(start);
        reader.getEventCount(total);
        EXPECT_EQ(start, decoded.start);
        ASSERT_EQ(total, E.size());
        EXPECT_TRUE(sameEvents(*reader.readEvents(total + 1), E));
        // For every seventh of the first 400 events, seeks to its timestamp and to one past it;
        // the expected index is the first event at or after t, e.g. with three events at 500 a
        // seek to 500 lands on the first, one to 501 on the event after all three.
        for (size_t k = 0; k < 400 && k < E.size(); k += 7) {
            for (uint64_t t : {E[k].timestamp, E[k].timestamp + 1}) {
                ASSERT_TRUE(reader.seekToTimestamp(t));
                const auto first = std::lower_bound(E.begin(), E.end(), t, [](const Event2D& e, uint64_t v) {
                    return e.timestamp < v;
                });
                EXPECT_EQ(reader.getCurrentEventIndex(), static_cast<uint64_t>(first - E.begin())) << t;
            }
        }
        const std::string out = dir.file("part.raw");
        // Exports the half-open range from E[5]'s timestamp to E[300]'s, so events sharing
        // E[300]'s timestamp are left out; the second pass writes part.raw again.
        ASSERT_TRUE(reader.exportEventsToRaw(E[5].timestamp, E[300].timestamp, out));
        RawFileReader part(out);
        ASSERT_TRUE(part.open());
        uint64_t count = 0;
        part.getEventCount(count);
        const auto from = std::lower_bound(E.begin(), E.end(), E[5].timestamp,
                                           [](const Event2D& e, uint64_t v) { return e.timestamp < v; });
        const auto to = std::lower_bound(E.begin(), E.end(), E[300].timestamp,
                                         [](const Event2D& e, uint64_t v) { return e.timestamp < v; });
        EXPECT_EQ(count, static_cast<uint64_t>(to - from));
        EXPECT_TRUE(sameEvents(*part.readEvents(count + 1), std::vector<Event2D>(from, to)));
    }
}

}  // namespace
}  // namespace quorvix::test
