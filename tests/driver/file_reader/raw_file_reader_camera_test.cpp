// Recordings of the simulated camera read back: a recording begun at once
// after start lies within the stream's first time-high period.
#include <quorvix/driver/camera/base/ev_camera_service.h>
#include <quorvix/driver/file_reader/raw_file_reader.h>

#include "hal/common/sim_fixture.h"
#include "sim/sim_scene.h"
#include "support/raw_recording.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace quorvix::test {
namespace {

constexpr const char* kSerial = "QVXSIM0022";

class RecordingReadBackTest : public SimTest {};

TEST_F(RecordingReadBackTest, ARecordingStartedAtOnceAfterStartIsServedInTimeOrderAndAgreesOnReopen) {
    ScratchDir dir;
    const std::string path = dir.file("at_once.raw");
    {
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
        while (std::filesystem::file_size(path, ec) < 300000 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(camera->stopRecording());
        EXPECT_TRUE(camera->stop());
        EXPECT_TRUE(camera->close());
    }

    std::vector<Event2D> first_open;
    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open);
        RawFileReader reader(path);
        ASSERT_TRUE(reader.open());
        uint64_t start = 0, end = 0, total = 0;
        reader.getStartTime(start);
        reader.getEndTime(end);
        reader.getEventCount(total);
        ASSERT_GT(total, 1000u);
        const std::vector<Event2D> all = *reader.readEvents(total + 1);
        ASSERT_EQ(all.size(), total);
        size_t backwards = 0;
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
        for (int guard = 0; guard < 10000 && !reader.isEndReached(); ++guard) {
            const auto batch = reader.readEventsByTimeInterval(1500);
            spans.insert(spans.end(), batch->begin(), batch->end());
        }
        EXPECT_TRUE(sameEvents(spans, all));
        for (size_t k : {size_t{0}, all.size() / 7, all.size() / 2, all.size() - 1}) {
            ASSERT_TRUE(reader.seekToEventIndex(k));
            EXPECT_TRUE(sameEvent((*reader.readEvents(1))[0], all[k])) << k;
            if (all[k].timestamp == end) continue;  // the end's key stands after every event
            ASSERT_TRUE(reader.seekToTimestamp(all[k].timestamp));
            const uint64_t at = reader.getCurrentEventIndex();
            ASSERT_LE(at, k);
            EXPECT_EQ(all[at].timestamp, all[k].timestamp) << k;
        }
    }
}

}  // namespace
}  // namespace quorvix::test
