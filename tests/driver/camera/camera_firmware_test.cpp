// Firmware upgrade through the camera over the simulated camera's updater. One
// brought-up camera is shared by the suite; the successful upgrade comes last.
#include <quorvix/driver/camera/base/ev_camera_service.h>

#include "driver/camera/camera_test_util.h"
#include "sim/sim_data_endpoint.h"
#include "sim/sim_updater.h"
#include "sim/usb_sim.h"
#include "support/evt3_stream_builder.h"
#include "support/log_capture.h"
#include "support/raw_recording.h"

#include <libusb-1.0/libusb.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvix {
namespace {

using test::contains;
using test::LogCapture;
using Step = sim::UpdaterStep;
using FaultKind = sim::UpdaterFaultKind;

constexpr uint32_t kNewVersion = 0x00020501;  // "2.5.1"

// A valid image: the header the link checks, and the version word the
// simulated controller runs after its reset.
std::string writeImage(const std::string& name, uint32_t size, uint8_t magic = 'C') {
    std::vector<uint8_t> image(size);
    // Filler bytes: (i * 7) % 200 stays in 0..199, so each byte is 17..216. For example, i = 30
    // gives 210 % 200 = 10, which is 0x1B. Only bytes 0, 1 and 3 and the version word are
    // overwritten; byte 2 keeps its filler.
    for (uint32_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(0x11 + (i * 7) % 200);
    // With the default 'C', this and the next byte give the "CY" header. The bad magic case passes
    // 'X' to get the refusal.
    image[0] = magic;
    image[1] = 'Y';
    image[3] = 0xB0;
    // Least significant byte first: kNewVersion lands as 0x01, 0x05, 0x02, 0x00. The device listed
    // after the reset is expected to report "2.5.1".
    for (int i = 0; i < 4; ++i) image[sim::kImageVersionOffset + i] = static_cast<uint8_t>(kNewVersion >> (8 * i));
    // In a folder of the process's own, gone when it exits.
    static const test::ScratchDir folder;
    const std::string path = folder.file(name);
    // The stream is a temporary, so it is closed and flushed before the path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
    return path;
}

class CameraFirmwareTest : public testing::Test {
protected:
    // Order matters: the simulator is reset, the device added and its updater installed before the
    // camera opens. A failed ASSERT here only leaves the members empty; SetUp then fails each
    // test.
    static void SetUpTestSuite() {
        ASSERT_TRUE(sim::reset());
        device_ = sim::addDevice(sim::cameraSpec(sim::Model::Dez3, "DEZ3FW0001"));
        updater_ = std::make_unique<sim::Updater>(sim::installUpdater(*device_));
        image_ = writeImage("good.img", 10000);
        service_ = std::make_unique<EvCameraService>();
        camera_ = service_->open("DEZ3FW0001");
    }
    // The camera is closed before the service, updater and device go. checkClean must then report
    // nothing left behind.
    static void TearDownTestSuite() {
        if (camera_) camera_->close();
        camera_.reset();
        service_.reset();
        updater_.reset();
        device_.reset();
        EXPECT_EQ(sim::checkClean(), "");
    }
    void SetUp() override { ASSERT_TRUE(camera_) << "the camera did not open"; }

    static std::shared_ptr<sim::Device> device_;
    static std::unique_ptr<sim::Updater> updater_;
    static std::unique_ptr<EvCameraService> service_;
    static std::shared_ptr<ICamera> camera_;
    static std::string image_;
};
std::shared_ptr<sim::Device> CameraFirmwareTest::device_;
std::unique_ptr<sim::Updater> CameraFirmwareTest::updater_;
std::unique_ptr<EvCameraService> CameraFirmwareTest::service_;
std::shared_ptr<ICamera> CameraFirmwareTest::camera_;
std::string CameraFirmwareTest::image_;

// All cases share one camera and updater. Each case must undo what it arranged and leave the
// camera initialised and not streaming for the next one.
TEST_F(CameraFirmwareTest, EachFailureLeavesTheCameraStoppedNotClosed) {
    struct Case {
        const char* name;
        bool streaming;
        std::function<std::string()> arrange;  // answers the image path
        const char* reason;
    };
    const std::string bad_magic = writeImage("bad_magic.img", 4096, 'X');
    const std::vector<Case> cases = {
        {"missing image", true, [] { return std::string("/nonexistent/fw.img"); }, "Cannot open file"},
        {"bad magic", true, [&] { return bad_magic; }, "Bad magic (expected 'CY')"},
        {"wrong identity", true,
         [] {
             updater_->setIdentity({'O', 'T', 'H', 'E', 'R', 'U', 'P', 0});
             return image_;
         },
         "Unexpected device identity"},
        {"erase refused", true,
         [] {
             updater_->injectFault({Step::Erase, FaultKind::Error, LIBUSB_ERROR_PIPE});
             return image_;
         },
         "Erase command failed for sector 0"},
        {"write refused", true,
         [] {
             updater_->injectFault({Step::Write, FaultKind::Error, LIBUSB_ERROR_PIPE, 1});
             return image_;
         },
         "Write failed at offset 0x1000"},
        {"read-back differs", true,
         [] {
             // The offset corrupted here is the byte the verify message is expected to name.
             updater_->corruptRead(0x1004);
             return image_;
         },
         "Verify FAILED at byte 0x1004"},
        {"initialised, not streaming", false,
         [] {
             updater_->injectFault({Step::Erase, FaultKind::Error, LIBUSB_ERROR_PIPE});
             return image_;
         },
         "Erase command failed for sector 0"},
    };
    // Before the first case the camera has only been opened. After each case the init at the end
    // restores that state.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.streaming) {
            ASSERT_TRUE(camera_->start());
        }
        const std::string path = c.arrange();
        LogCapture log;
        EXPECT_FALSE(camera_->firmwareUpgrade(path));
        const std::string lines = log.stop();
        EXPECT_TRUE(contains(lines, c.reason)) << lines;
        EXPECT_FALSE(contains(lines, "Firmware upgrade succeeded")) << lines;
        // The identity and faults are set back after every case, since a case's arrangement would
        // otherwise spill into the next one and into the success test.
        updater_->setIdentity({'D', 'D', 'V', 'R', 'U', 'P', 'D', 0});
        updater_->clearFaults();
        // A failed upgrade never resets the controller. The success test counts exactly one reset
        // over the whole suite.
        EXPECT_EQ(updater_->resets(), 0);

        // Not closed: the link answers and the tools are there.
        EXPECT_TRUE(camera_->isConnected());
        EXPECT_EQ(camera_->getToolsInfo().size(), 7u);
        if (c.streaming) {
            // Stopped: start needs a new init, which keeps the link.
            EXPECT_THROW(camera_->start(), std::runtime_error);
            ASSERT_TRUE(camera_->init());
        }
        // Start and stop prove that streaming still works. A start after a stop needs a new init,
        // hence the init that follows.
        ASSERT_TRUE(camera_->start());
        EXPECT_TRUE(camera_->stop());
        ASSERT_TRUE(camera_->init());
    }
}

// Runs after the failure cases because it closes the shared camera; a fresh camera is opened at
// the end.
TEST_F(CameraFirmwareTest, SuccessClosesTheCameraAndTheDeviceComesBackWithTheNewFirmware) {
    // The last report comes once the upgrade has released the camera: its callback may call the camera.
    std::atomic<bool> last_report{false};
    std::vector<std::string> refused;
    const std::thread::id upgrader = std::this_thread::get_id();
    camera_->setStatisticsCallback([&](const EvCameraStatisticInfo&) {
        // Reports from the statistics thread return at once. Only a report delivered on the
        // upgrading thread, the last one, exercises the calls.
        if (std::this_thread::get_id() != upgrader) return;
        std::vector<Event2D> batch;
        camera_->registerEventBatchCallback([](Event2D*, Event2D*) {});
        // Each call that returns false is recorded; none may be refused from the last report.
        if (!camera_->getNextBatch(batch)) refused.push_back("getNextBatch");
        if (!camera_->stopRecording()) refused.push_back("stopRecording");
        if (!camera_->stop()) refused.push_back("stop");
        // Clearing the callback from inside it makes the body run at most once.
        camera_->setStatisticsCallback(nullptr);
        last_report = true;
    });
    std::atomic<uint64_t> events{0};
    camera_->registerEventBatchCallback([&](Event2D* first, Event2D* last) { events += last - first; });
    camera_->setBatchEventsNum(1000);
    ASSERT_TRUE(camera_->start());
    sim::DataEndpoint(device_->id()).push(test::makeEvt3Mix(test::Evt3Mix::kSingles, 2000, 3, false).bytes(), true);
    // The upgrade is meant to start on a camera that is actually streaming, so this waits for the
    // first delivered events.
    ASSERT_TRUE(test::eventually([&] { return events.load() > 0; }, std::chrono::seconds(30)));
    LogCapture log;
    EXPECT_TRUE(camera_->firmwareUpgrade(image_));
    const std::string lines = log.stop();
    // The statistics thread may have taken the counts first, leaving no last report.
    if (last_report.load()) {
        EXPECT_EQ(refused, std::vector<std::string>{});
    }
    EXPECT_TRUE(contains(lines, "Current firmware version: 1.2.3")) << lines;
    EXPECT_TRUE(contains(lines, "Firmware upgrade succeeded. Re-open the camera after USB re-enumeration.")) << lines;
    EXPECT_FALSE(contains(lines, "cleanup failed")) << lines;
    // One reset in total: the failure cases added none.
    EXPECT_EQ(updater_->resets(), 1);

    // After a successful upgrade the camera is closed: no link, no tools, and start throws.
    EXPECT_FALSE(camera_->isConnected());
    EXPECT_TRUE(camera_->getToolsInfo().empty());
    EXPECT_THROW(camera_->start(), std::runtime_error);

    // A closed camera has nothing to upgrade, and says nothing.
    LogCapture closed;
    EXPECT_FALSE(camera_->firmwareUpgrade(image_));
    EXPECT_EQ(closed.stop(), "");

    // The device is listed again with the version word written into the image.
    const std::vector<CameraDescription> listed = service_->listCameras();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].serial, "DEZ3FW0001");
    EXPECT_EQ(listed[0].firmware_version, "2.5.1");
    std::shared_ptr<ICamera> again = service_->open("DEZ3FW0001");
    ASSERT_TRUE(again);
    // A new object, not the closed one handed back.
    EXPECT_NE(again, camera_);
    EXPECT_TRUE(again->isConnected());
    EXPECT_EQ(again->getDescription().firmware_version, "2.5.1");
    EXPECT_TRUE(again->close());
}

}  // namespace
}  // namespace quorvix
