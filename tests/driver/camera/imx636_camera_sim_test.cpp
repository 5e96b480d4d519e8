// The IMX636 camera end to end over the simulated camera, found and opened by
// the camera service. One brought-up camera (about 2.5 s) is shared by the
// suite; every test leaves it initialised.
#include <quorvix/driver/camera/base/ev_camera_service.h>
#include <quorvix/driver/camera/base/imx636_camera.h>
#include <quorvix/driver/file_reader/raw_file_reader.h>
#include <quorvix/hal/tools/tool_info.h>

#include "driver/camera/imx636_camera_suite.h"
#include "driver/camera/sim_camera_support.h"
#include "hal/sensor/bringup_expectations.h"
#include "sim/sim_data_endpoint.h"
#include "sim/sim_scene.h"
#include "sim/usb_sim.h"
#include "support/log_capture.h"
#include "support/raw_recording.h"

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <unistd.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvix {
namespace {

using namespace std::chrono_literals;
using test::contains;
using test::LogCapture;

constexpr uint32_t kReadRegisterCommand = 0x00010102;

class Imx636CameraOverSim : public test::Imx636CameraSuite<Imx636CameraOverSim> {
public:
    static constexpr const char* kSerial = "EVK4-0001";
    // Discovery sees the supported cameras among devices it must pass over.
    static std::shared_ptr<sim::Device> addDevices() {
        sim::addDevice(sim::foreignSpec(0x04B4, 0x00F6));
        sim::addDevice(sim::cameraSpec(sim::Model::Halo, "HALO-0003"));
        std::shared_ptr<sim::Device> device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, kSerial));
        sim::addDevice(sim::foreignSpec(0x1234, 0x0001));
        sim::addDevice(sim::cameraSpec(sim::Model::Dez3, "DEZ3-0004"));
        sim::addDevice(sim::cameraSpec(sim::Model::ZarvoVisionS1, "ZRV0-0005"));
        sim::addDevice(sim::cameraSpec(sim::Model::Evk5, "EVK5-0002"));
        return device;
    }

protected:
    static Imx636Camera& imx636() { return dynamic_cast<Imx636Camera&>(*camera_); }

    // Streams bytes that the camera sends after start; the last piece ends with a short packet.
    static void send(const std::vector<uint8_t>& bytes) { sim::DataEndpoint(device_->id()).push(bytes, true); }
};

std::vector<test::Exchange> exchangesOf(const std::vector<sim::RegisterAccess>& log) {
    std::vector<test::Exchange> result;
    for (const auto& a : log) result.push_back({a.kind == sim::AccessKind::Write, a.address, a.value, 0});
    return result;
}

bool sameTriggers(const std::vector<EventTriggerIn>& a, const std::vector<EventTriggerIn>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const EventTriggerIn& x, const EventTriggerIn& y) {
        return x.timestamp == y.timestamp && x.polarity == y.polarity && x.id == y.id;
    });
}

// Walked in the order of their types.
std::vector<std::string> allToolNames() {
    std::vector<std::string> names;
    for (const test::Imx636ToolRow& row : test::kImx636Tools) names.push_back(row.name);
    return names;
}

std::vector<std::string> toolNames(const ICamera& camera) {
    std::vector<std::string> names;
    for (const ToolInfo& info : camera.getToolsInfo()) names.push_back(info.tool_name);
    return names;
}

TEST_F(Imx636CameraOverSim, ServiceListsExactlyTheSupportedDevicesAndKeepsTheOpenedCamera) {
    struct Expected {
        std::string serial;
        uint16_t vid, pid;
        std::string product, manufacturer, firmware;
    };
    const std::vector<Expected> expected = {
        {"DEZ3-0004", 0x04B4, 0x00F4, "DEZ3", "Deduvoder", "1.2.3"},
        {"EVK4-0001", 0x04B4, 0x00F5, "EVK4", "Deduvoder", ""},
        {"EVK5-0002", 0x04B4, 0x00C4, "EVK5", "Deduvoder", ""},
        {"HALO-0003", 0x04B5, 0x0001, "Halo", "Nivara", ""},
        {"ZRV0-0005", 0x04B4, 0x0101, "Zarvo Vision S1", "Quorvix", ""},
    };
    const std::vector<CameraDescription> listed = service_->listCameras();
    ASSERT_EQ(listed.size(), expected.size());
    for (size_t i = 0; i < listed.size(); ++i) {
        SCOPED_TRACE(expected[i].serial);
        EXPECT_EQ(listed[i].serial, expected[i].serial);
        EXPECT_EQ(listed[i].vid, expected[i].vid);
        EXPECT_EQ(listed[i].pid, expected[i].pid);
        EXPECT_EQ(listed[i].product, expected[i].product);
        EXPECT_EQ(listed[i].manufacturer, expected[i].manufacturer);
        EXPECT_EQ(listed[i].firmware_version, expected[i].firmware);
        EXPECT_EQ(listed[i].interface_type, InterfaceType::USB);
    }
    EXPECT_EQ(service_->refresh(), 5);
    // Still initialised: the same object, without a second bring-up.
    device_->clearAccessLog();
    EXPECT_EQ(service_->open("EVK4-0001").get(), camera_.get());
    EXPECT_TRUE(device_->accessLog().empty());
    EXPECT_TRUE(camera_->isConnected());
}

TEST_F(Imx636CameraOverSim, InitRanTheBringUpThenBuiltTheTools) {
    const std::vector<test::Exchange> bring_up = test::expectedInit(test::kResetValues).exchanges();
    const std::vector<test::Exchange> log = exchangesOf(init_log_);
    ASSERT_GT(log.size(), bring_up.size() + 6);
    EXPECT_EQ(std::vector<test::Exchange>(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(bring_up.size())),
              bring_up);
    // The bias tool reads its six baselines first.
    std::vector<uint32_t> tool_reads;
    for (size_t i = bring_up.size(); i < bring_up.size() + 6; ++i) {
        EXPECT_FALSE(log[i].write);
        tool_reads.push_back(log[i].address);
    }
    EXPECT_EQ(tool_reads, (std::vector<uint32_t>{0x1004, 0x100C, 0x1010, 0x1014, 0x1018, 0x1020}));

    EXPECT_EQ(toolNames(*camera_), allToolNames());
    EXPECT_EQ(camera_->getWidth(), 1280);
    EXPECT_EQ(camera_->getHeight(), 720);

    // A second init does nothing at all on the device.
    device_->clearAccessLog();
    device_->clearRequestLogs();
    EXPECT_TRUE(camera_->init());
    EXPECT_TRUE(device_->accessLog().empty());
    EXPECT_TRUE(device_->controlLog().empty());
    EXPECT_TRUE(device_->frameLog().empty());
}

TEST_F(Imx636CameraOverSim, CheckSensorReadsTheChipIdAndTheFaultBits) {
    struct Case {
        const char* name;
        uint32_t chip_id, status;
        bool fail_chip_read;
        bool healthy;
    };
    const Case cases[] = {
        {"reset values", 0xA0401806, 0x0, false, true},
        {"other status bits", 0xA0401806, 0xFFFFFFFC, false, true},
        {"fault bit 0", 0xA0401806, 0x1, false, false},
        {"fault bit 1", 0xA0401806, 0x2, false, false},
        {"another chip", 0xA0401807, 0x0, false, false},
        {"chip id unreadable", 0xA0401806, 0x0, true, false},
    };
    const uint32_t chip_id = device_->peek(0x14);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device_->poke(0x14, c.chip_id);
        device_->poke(0xF128, c.status);
        if (c.fail_chip_read) {
            sim::FrameFault fault{sim::FrameFaultKind::CommandFailed};
            fault.command = kReadRegisterCommand;
            fault.address = 0x14;
            device_->injectFrameFault(fault);
        }
        device_->clearAccessLog();
        LogCapture quiet;
        EXPECT_EQ(imx636().checkSensor(), c.healthy);
        quiet.stop();
        // Both registers are read in every case.
        std::vector<uint32_t> read;
        for (const auto& a : device_->accessLog()) read.push_back(a.address);
        EXPECT_EQ(read.back(), 0xF128u);
    }
    device_->clearFaults();
    device_->poke(0x14, chip_id);
    device_->poke(0xF128, 0);
}

// Callbacks get exactly the stream, statistics add up to it, and after stop the
// camera needs init, which keeps its link and tools and starts a new pipeline.
TEST_F(Imx636CameraOverSim, StreamsTheGroundTruthThenAgainAfterStopAndInit) {
    const test::Evt3StreamBuilder stream = test::makeEvt3Mix(test::Evt3Mix::kRealistic, 250000, 7);
    ASSERT_FALSE(stream.expectedTriggers().empty());
    const std::vector<uint8_t> raw = stream.bytes();

    std::mutex stats_mutex;
    EvCameraStatisticInfo total;
    camera_->setStatisticsCallback([&](const EvCameraStatisticInfo& info) {
        std::lock_guard<std::mutex> guard(stats_mutex);
        total.bandwidth_byte += info.bandwidth_byte;
        total.events_count += info.events_count;
    });
    test::Received first;
    first.attach(*camera_);
    ASSERT_NE(first.eventId(), 0xFFFFFFFFu);
    ASSERT_TRUE(camera_->start());
    send(raw);
    ASSERT_TRUE(first.waitForEvents(stream.expectedEvents().size()));
    EXPECT_TRUE(camera_->stop());
    camera_->setStatisticsCallback({});
    EXPECT_TRUE(test::sameEvents(first.events(), stream.expectedEvents())) << first.eventCount() << " events";
    EXPECT_TRUE(sameTriggers(first.triggers(), stream.expectedTriggers()));
    EXPECT_EQ(total.bandwidth_byte, raw.size());
    EXPECT_EQ(total.events_count, stream.expectedEvents().size());

    // Stopped: the link, its claim and the tools are still there.
    EXPECT_THROW(camera_->start(), std::runtime_error);
    EXPECT_TRUE(camera_->isConnected());
    EXPECT_EQ(device_->openHandles(), 1);
    const std::shared_ptr<CameraTool> bias = camera_->getTool(ToolType::TOOL_BIAS);
    const std::shared_ptr<CameraTool> sync = camera_->getTool(ToolType::TOOL_SYNC);

    LogCapture log;
    device_->clearAccessLog();
    ASSERT_TRUE(camera_->init());
    const std::string lines = log.stop();
    // The whole bring-up ran again, and so did every tool's constructor.
    const std::vector<sim::RegisterAccess> reinit_log = device_->accessLog();
    const size_t bring_up = test::expectedInit(test::kResetValues).exchanges().size();
    ASSERT_GT(reinit_log.size(), bring_up + 6);
    EXPECT_EQ(reinit_log[bring_up].address, 0x1004u);
    EXPECT_EQ(reinit_log[bring_up + 5].address, 0x1020u);
    EXPECT_FALSE(contains(lines, "libusb_claim_interface failed")) << lines;
    EXPECT_EQ(device_->openHandles(), 1) << "the link that still answers is kept";
    EXPECT_EQ(camera_->getTool(ToolType::TOOL_BIAS).get(), bias.get());
    EXPECT_EQ(camera_->getTool(ToolType::TOOL_SYNC).get(), sync.get());
    EXPECT_EQ(toolNames(*camera_), allToolNames());

    // The new pipeline starts with no registrations.
    test::Received second;
    second.attach(*camera_);
    EXPECT_EQ(second.eventId(), 0u);
    ASSERT_TRUE(camera_->start());
    send(raw);
    ASSERT_TRUE(second.waitForEvents(stream.expectedEvents().size()));
    EXPECT_TRUE(camera_->stop());
    EXPECT_TRUE(test::sameEvents(second.events(), stream.expectedEvents())) << second.eventCount() << " events";
    EXPECT_TRUE(sameTriggers(second.triggers(), stream.expectedTriggers()));
    EXPECT_EQ(first.eventCount(), stream.expectedEvents().size()) << "callbacks of the old pipeline ran again";
    ASSERT_TRUE(camera_->init());
}

// A scene stream from start to stop, with every event the application received.
struct SceneRun {
    std::vector<Event2D> received;
    sim::SceneStats stats;
};

// Plays the scene: starts, runs `at_start`, waits for `events`, runs
// `before_stop`, stops and initialises again.
SceneRun runScene(ICamera& camera, int device_id, size_t events, const std::function<void()>& at_start = {},
                  const std::function<void()>& before_stop = {}) {
    sim::Scene scene;
    scene.events_per_second = 2e5;
    SceneRun run;
    test::Received received;
    std::unique_ptr<sim::Generator> player = sim::playScene(device_id, scene);
    received.attach(camera);
    EXPECT_TRUE(camera.start());
    if (at_start) at_start();
    EXPECT_TRUE(received.waitForEvents(events));
    if (before_stop) before_stop();
    EXPECT_TRUE(camera.stop());
    player.reset();
    camera.unregisterEventBatchCallback(received.eventId());
    camera.unregisterTriggerInCallback(received.triggerId());
    EXPECT_TRUE(camera.init());
    run.received = received.events();
    const std::optional<sim::SceneStats> stats = sim::sceneStats(device_id);
    EXPECT_TRUE(stats);
    if (stats) run.stats = *stats;
    return run;
}

// Each start has its transfers in flight before the sensor streams: the first
// event received is the first one the sensor sent (a FIFO that dropped the
// head sent none of it), never one the start's drain left behind.
TEST_F(Imx636CameraOverSim, EveryStartDeliversTheSensorsFirstEvent) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const SceneRun run = runScene(*camera_, device_->id(), 2000);
        ASSERT_FALSE(run.received.empty());
        EXPECT_EQ(run.stats.streams, 1u);
        EXPECT_EQ(run.received.front().timestamp, run.stats.first_us);
    }
}

// A start that the device refuses (the sensor's start sequence cannot reach it,
// its time base above all, which the sensor's tests fail in every way; or its
// first transfers are refused) answers false,
// names the step, undoes what it started: no transfer left in flight, the sensor
// stopped. The next init and start stream from the sensor's first event.
TEST_F(Imx636CameraOverSim, AStartTheDeviceRefusesAnswersFalseAndIsUndone) {
    static constexpr uint32_t kTimeBase = 0x9008;
    const auto timeBaseRead = [](sim::FrameFaultKind kind, int64_t arg = 0) {
        sim::FrameFault fault{kind, arg};
        fault.command = kReadRegisterCommand;
        fault.address = kTimeBase;
        return fault;
    };
    struct Case {
        const char* name;
        std::function<void(sim::Device&, sim::DataEndpoint&)> inject;
        const char* step;
    };
    const char* const kSensorStep = "the sensor's start sequence did not reach the device";
    const auto frame = [&](sim::FrameFaultKind kind, int64_t arg = 0) {
        return [=](sim::Device& device, sim::DataEndpoint&) { device.injectFrameFault(timeBaseRead(kind, arg)); };
    };
    const std::vector<Case> cases = {
        {"send error", frame(sim::FrameFaultKind::SendError, LIBUSB_ERROR_PIPE), kSensorStep},
        {"wrong address echo", frame(sim::FrameFaultKind::AddressEcho, 0x18), kSensorStep},
        {"first transfers refused",
         [](sim::Device&, sim::DataEndpoint& data) { data.failSubmissions(LIBUSB_ERROR_IO, 0, 1); },
         "the data transfers could not be started"},
        {"unplugged on the time base", frame(sim::FrameFaultKind::UnplugAfterSend), kSensorStep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::DataEndpoint data(device_->id());
        data.reset();
        device_->clearAccessLog();
        c.inject(*device_, data);
        LogCapture log;
        EXPECT_FALSE(camera_->start());
        const std::string lines = log.stop();
        device_->clearFaults();
        EXPECT_TRUE(contains(lines, std::string("Camera ") + kSerial + ": start failed: " + c.step)) << lines;
        EXPECT_FALSE(contains(lines, "Camera started successfully")) << lines;
        EXPECT_EQ(data.queued(), 0) << "a transfer left in flight";
        EXPECT_EQ(sim::counters().transfers_in_flight, 0);
        // The sensor's output and time base are off, and were never turned on by a refused source.
        EXPECT_EQ(device_->peek(0x0004) & 0x400, 0u);
        EXPECT_EQ(device_->peek(kTimeBase) & 0x1, 0u);
        if (std::string(c.step) != kSensorStep) {
            for (const sim::RegisterAccess& a : device_->accessLog()) {
                EXPECT_FALSE(a.kind == sim::AccessKind::Write && a.address == kTimeBase) << "the sensor was started";
            }
        }
        EXPECT_THROW(camera_->start(), std::runtime_error) << "init comes first, as after a stop";
        if (!device_->attached()) device_->replug();
        ASSERT_TRUE(camera_->init());
        const SceneRun run = runScene(*camera_, device_->id(), 2000);
        ASSERT_FALSE(run.received.empty());
        EXPECT_EQ(run.received.front().timestamp, run.stats.first_us);
    }
}

// A recording started at once after start holds the stream from the sensor's
// first event, and reads back as the application received it: nothing left
// out at its head, whatever clock the header had to give.
TEST_F(Imx636CameraOverSim, ARecordingStartedAtOnceReadsBackFromTheFirstEvent) {
    const test::ScratchDir folder;
    const std::string path = folder.file("at_once.raw");
    bool recording = false;
    const SceneRun run = runScene(
        *camera_, device_->id(), 20000, [&] { recording = camera_->startRecording(path); },
        [&] { EXPECT_TRUE(camera_->stopRecording()); });
    ASSERT_TRUE(recording);
    ASSERT_FALSE(run.received.empty());
    EXPECT_EQ(run.received.front().timestamp, run.stats.first_us);

    LogCapture log;
    std::vector<Event2D> read_back;
    {
        RawFileReader reader(path);
        ASSERT_TRUE(reader.open());
        while (!reader.isEndReached()) {
            const std::shared_ptr<std::vector<Event2D>> some = reader.readEvents(100000);
            if (!some || some->empty()) break;
            read_back.insert(read_back.end(), some->begin(), some->end());
        }
    }
    const std::string lines = log.stop();
    EXPECT_FALSE(contains(lines, "left out")) << lines;
    // The stop skips the rest of the buffer being decoded, which the recording holds whole.
    ASSERT_GE(read_back.size(), 20000u);
    const size_t common = std::min(read_back.size(), run.received.size());
    const auto head = [common](const std::vector<Event2D>& events) {
        return std::vector<Event2D>(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(common));
    };
    EXPECT_TRUE(test::sameEvents(head(read_back), head(run.received)))
        << read_back.front().timestamp << " read first, " << run.stats.first_us << " sent first";
}

// The bytes the stop's one line names as left undecoded (0 without a line).
uint64_t namedByStop(const std::string& lines) {
    const size_t at = lines.find("stop left ");
    EXPECT_EQ(lines.find("stop left ", at == std::string::npos ? 0 : at + 1), std::string::npos) << "one line";
    return at == std::string::npos ? 0 : std::stoull(lines.substr(at + 10));
}

// A consumer that keeps up: the stop leaves only the tail that its transfers
// held (here the whole stream, which fills no transfer), said at the info
// level, never as a warning; still every byte is decoded or named.
TEST_F(Imx636CameraOverSim, AnOrdinaryStopSaysTheTailWithoutAWarning) {
    const std::vector<uint8_t> raw = test::makeEvt3Mix(test::Evt3Mix::kRealistic, 20000, 9).bytes();
    ASSERT_LT(raw.size(), 1u << 20);
    sim::DataEndpoint endpoint(device_->id());
    endpoint.reset();
    std::atomic<uint64_t> decoded{0};
    camera_->setStatisticsCallback([&](const EvCameraStatisticInfo& info) { decoded += info.bandwidth_byte; });
    ASSERT_TRUE(camera_->start());
    endpoint.push(raw);  // no short packet: it waits in the first transfer until its time-out
    EXPECT_TRUE(test::eventually([&] { return endpoint.stats().bytes_transferred == raw.size(); }, 30s));
    LogCapture log;
    EXPECT_TRUE(camera_->stop());
    const std::string lines = log.stop();
    camera_->setStatisticsCallback({});
    ASSERT_TRUE(camera_->init());
    EXPECT_FALSE(contains(lines, "WARN")) << lines;
    const uint64_t named = namedByStop(lines);
    // Unless a busy host let the transfer time out first, which hands the stream on whole.
    if (named > 0) {
        EXPECT_TRUE(contains(test::lineWith(lines, "stop left "), "INFO")) << lines;
    }
    EXPECT_EQ(raw.size(), decoded.load() + named) << decoded.load() << " decoded\n" << lines;
}

// Behind a slow callback a stop leaves a backlog, transfers done but not
// taken, and transfers cancelled part full: its one warning names all of it,
// so that every byte copied into a transfer is either decoded or named.
TEST_F(Imx636CameraOverSim, AStopNamesEveryByteItLeavesUndecoded) {
    sim::DataEndpoint endpoint(device_->id());
    const uint64_t transferred_before = endpoint.stats().bytes_transferred;
    std::atomic<uint64_t> decoded{0};
    camera_->setStatisticsCallback([&](const EvCameraStatisticInfo& info) { decoded += info.bandwidth_byte; });
    // The first block waits until the transfers have taken more than the
    // buffer it is in, by the simulator's count: a backlog at any pace.
    constexpr uint64_t kBacklog = 64u << 10;
    const auto transferredSince = [&] { return endpoint.stats().bytes_transferred - transferred_before; };
    std::atomic<uint64_t> blocks{0};
    std::atomic<uint64_t> target{UINT64_MAX};
    const uint32_t id = camera_->registerEventBatchCallback([&](Event2D*, Event2D*) {
        if (blocks++ != 0) return;
        target = transferredSince() + kBacklog;
        test::eventually([&] { return transferredSince() >= target.load(); }, 60s);
    });
    sim::Scene scene;
    scene.events_per_second = 2e6;
    std::unique_ptr<sim::Generator> player = sim::playScene(device_->id(), scene);
    ASSERT_TRUE(camera_->start());
    EXPECT_TRUE(test::eventually([&] { return transferredSince() >= target.load(); }, 60s))
        << blocks.load() << " blocks, " << transferredSince() << " bytes transferred";
    LogCapture log;
    EXPECT_TRUE(camera_->stop());
    const std::string lines = log.stop();
    player.reset();
    camera_->unregisterEventBatchCallback(id);
    camera_->setStatisticsCallback({});
    ASSERT_TRUE(camera_->init());

    const uint64_t named = namedByStop(lines);
    const uint64_t transferred = endpoint.stats().bytes_transferred - transferred_before;
    EXPECT_GT(named, 0u) << lines;
    EXPECT_EQ(transferred, decoded.load() + named) << decoded.load() << " decoded, " << named << " named";
}

// A stream that ends on its own (a transfer error, a stall, an overflow, the
// device gone) ends part way into a transfer: those bytes are decoded before
// the end is told, the ones after it are named by the stop, and every byte
// copied into a transfer is either decoded or named.
TEST_F(Imx636CameraOverSim, AStreamThatEndsOnItsOwnDecodesTheFailedTransfer) {
    struct Case {
        const char* name;
        int status;
    };
    for (const Case& c : {Case{"transfer error", LIBUSB_TRANSFER_ERROR}, Case{"stall", LIBUSB_TRANSFER_STALL},
                          Case{"overflow", LIBUSB_TRANSFER_OVERFLOW}, Case{"device gone", LIBUSB_TRANSFER_NO_DEVICE}}) {
        SCOPED_TRACE(c.name);
        sim::DataEndpoint endpoint(device_->id());
        endpoint.reset();  // fault positions count from here
        std::atomic<uint64_t> decoded{0};
        camera_->setStatisticsCallback([&](const EvCameraStatisticInfo& info) { decoded += info.bandwidth_byte; });
        const uint64_t at = (3u << 19) + 4444;  // in the second transfer of 1 MiB
        endpoint.failAt(at, c.status);
        sim::Scene scene;
        scene.events_per_second = 2e6;
        std::unique_ptr<sim::Generator> player = sim::playScene(device_->id(), scene);
        LogCapture log;
        ASSERT_TRUE(camera_->start());
        // The reports come once a second; the stop's last one adds what came after.
        EXPECT_TRUE(test::eventually([&] { return decoded.load() >= at; }, 60s)) << decoded.load() << " decoded";
        EXPECT_TRUE(camera_->stop());
        const std::string lines = log.stop();
        player.reset();
        camera_->setStatisticsCallback({});
        ASSERT_TRUE(camera_->init());

        EXPECT_TRUE(contains(lines, "USB transfer error: status=2")) << lines;
        EXPECT_EQ(decoded.load(), at) << "the failed transfer's bytes are decoded";
        const uint64_t transferred = endpoint.stats().bytes_transferred;
        EXPECT_EQ(transferred, decoded.load() + namedByStop(lines)) << decoded.load() << " decoded\n" << lines;
    }
}

// The expected batches of a stream: by count, or by time spans from the first
// event on; only the batches that a later event completes are handed over.
std::vector<std::vector<Event2D>> expectedBatches(const std::vector<Event2D>& events, BatchConditionType mode,
                                                  uint64_t size) {
    std::vector<std::vector<Event2D>> batches(1);
    uint64_t cut = events.front().timestamp + size;
    for (const Event2D& e : events) {
        const bool full = mode == N_EVENTS ? batches.back().size() == size : e.timestamp >= cut;
        if (full) {
            batches.emplace_back();
            cut += size;
        }
        batches.back().push_back(e);
    }
    batches.pop_back();
    return batches;
}

TEST_F(Imx636CameraOverSim, BatchesByCountAndByTimePartitionTheGroundTruth) {
    // Pieces of 680 events over 400 us: a batch boundary falls into a piece at most once.
    const test::PiecedStream stream = test::makePiecedStream(60, 1000, 400);
    struct Mode {
        const char* name;
        BatchConditionType mode;
        uint64_t size;
    };
    for (const Mode& m : {Mode{"count", N_EVENTS, 1500}, Mode{"time", N_US, 1000}}) {
        SCOPED_TRACE(m.name);
        if (m.mode == N_EVENTS) {
            camera_->setBatchEventsNum(m.size);
        } else {
            camera_->setBatchEventsTime(m.size);
        }
        const auto expected = expectedBatches(stream.builder.expectedEvents(), m.mode, m.size);
        ASSERT_GT(expected.size(), 20u);

        std::mutex mutex;
        std::vector<std::vector<Event2D>> batches;
        test::Received received;
        received.attach(*camera_);
        ASSERT_TRUE(camera_->start());
        std::thread consumer([&] {
            std::vector<Event2D> batch;
            for (;;) {
                if (!camera_->getNextBatch(batch)) return;
                std::lock_guard<std::mutex> guard(mutex);
                if (batch.empty()) return;  // woken by stop
                batches.push_back(batch);
            }
        });
        test::StopAndJoin stopper{*camera_, consumer};
        auto handed_over = [&] {
            std::lock_guard<std::mutex> guard(mutex);
            return batches.size();
        };
        // Batch b is handed over with the first event after it.
        std::vector<size_t> handed_over_at;
        size_t end = 0;
        for (const auto& batch : expected) handed_over_at.push_back(end += batch.size());
        // One piece at a time, each only once the consumer has taken the batch
        // that the piece before completed, so that no batch is replaced unread.
        for (size_t p = 0; p < stream.word_ends.size(); ++p) {
            send(stream.piece(p));
            ASSERT_TRUE(received.waitForEvents(stream.event_ends[p]));
            const size_t due = static_cast<size_t>(
                std::lower_bound(handed_over_at.begin(), handed_over_at.end(), stream.event_ends[p]) -
                handed_over_at.begin());
            for (int i = 0; i < 3000 && handed_over() < due; ++i) std::this_thread::sleep_for(1ms);
            ASSERT_EQ(handed_over(), due) << "piece " << p;
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_TRUE(camera_->stop());
        consumer.join();
        ASSERT_EQ(batches.size(), expected.size());
        for (size_t b = 0; b < expected.size(); ++b) {
            ASSERT_TRUE(test::sameEvents(batches[b], expected[b])) << "batch " << b;
        }
        ASSERT_TRUE(camera_->init());
    }
}

// After close the camera has nothing left; init builds a new link, pipeline and tools.
TEST_F(Imx636CameraOverSim, InitAfterCloseBuildsEverythingAnew) {
    const std::shared_ptr<CameraTool> old_bias = camera_->getTool(ToolType::TOOL_BIAS);
    EXPECT_TRUE(camera_->close());
    EXPECT_FALSE(camera_->isConnected());
    EXPECT_EQ(device_->openHandles(), 0);
    EXPECT_EQ(camera_->registerEventBatchCallback([](Event2D*, Event2D*) {}), 0xFFFFFFFFu);
    ASSERT_TRUE(camera_->init());
    EXPECT_TRUE(camera_->isConnected());
    EXPECT_EQ(device_->openHandles(), 1);
    ASSERT_TRUE(camera_->getTool(ToolType::TOOL_BIAS));
    EXPECT_NE(camera_->getTool(ToolType::TOOL_BIAS).get(), old_bias.get());
    EXPECT_EQ(toolNames(*camera_), allToolNames());
}

}  // namespace
}  // namespace quorvix
