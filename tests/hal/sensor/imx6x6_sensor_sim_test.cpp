// The sensor over the register controller, the USB device link and the simulated
// camera. One real bring-up (about 2.5 s) is shared by the suite.
#include <quorvix/hal/common/usb_interface.h>
#include <quorvix/hal/sensor/imx6x6_sensor.h>

#include "hal/register/imx636_register_table.inc"
#include "hal/sensor/bringup_expectations.h"
#include "support/log_capture.h"
#include "support/sim_fixture.h"

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <iterator>
#include <memory>
#include <vector>

namespace quorvix {
namespace {

using test::Exchange;

// Frame faults built by readFault match frames that carry this command and the given address.
constexpr uint32_t kReadRegisterCommand = 0x00010102;

// arg carries the parameter of the fault kind, which is a libusb error code, a byte count or an
// echoed value, as the cases below use it.
sim::FrameFault readFault(sim::FrameFaultKind kind, int64_t arg, uint32_t address) {
    sim::FrameFault fault{kind};
    fault.arg = arg;
    fault.command = kReadRegisterCommand;
    fault.address = address;
    return fault;
}

std::shared_ptr<RegisterController> controllerOver(std::shared_ptr<Interface> link) {
    return std::make_shared<RegisterController>(std::move(link), Imx636RegisterInfos,
                                                static_cast<uint32_t>(std::size(Imx636RegisterInfos)), "RUVA/IMX636/");
}

// Also checks that every access went through the frame path; gaps are left at 0 because Exchange
// equality ignores them.
std::vector<Exchange> exchangesOf(const std::vector<sim::RegisterAccess>& log) {
    std::vector<Exchange> result;
    for (const auto& a : log) {
        EXPECT_EQ(a.path, sim::AccessPath::Frame) << std::hex << a.address;
        result.push_back({a.kind == sim::AccessKind::Write, a.address, a.value, 0});
    }
    return result;
}

// Each exchange comes at least its expected gap after the one before it.
void expectGaps(const std::vector<sim::RegisterAccess>& log, const std::vector<Exchange>& expected) {
    ASSERT_EQ(log.size(), expected.size());
    // Simulator times are in nanoseconds, so each expected gap in microseconds is scaled by 1000
    // in 64 bits.
    for (size_t i = 1; i < log.size(); ++i)
        EXPECT_GE(log[i].time_ns - log[i - 1].time_ns, uint64_t{expected[i].min_gap_us} * 1000) << "exchange " << i;
}

size_t probesOf(const sim::Device& camera) {
    size_t n = 0;
    // Counts standard device-to-host GET_DESCRIPTOR control requests, that is request type 0x80
    // with request 6.
    for (const sim::ControlSetup& s : camera.controlLog()) n += s.request_type == 0x80 && s.request == 6;
    return n;
}

class Imx6x6SensorOnSimulatedCamera : public test::SimTest {
protected:
    // The bus is set up once for the suite, not per test.
    void SetUp() override {}
    void TearDown() override {}

    static void SetUpTestSuite() {
        // Resets the simulated bus once for the suite and plugs in a single camera, which is then
        // reached through deviceAt(0).
        ASSERT_TRUE(sim::reset());
        camera_ = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "SENSOR0001"));
        link_ = std::make_shared<UsbInterface>(deviceAt(0));
        ASSERT_TRUE(link_->open());
        // Counts reset-value mismatches before init, so a simulator that starts from other values
        // is reported as that rather than as wrong traffic.
        for (const auto& [address, value] : test::kResetValues) reset_mismatches_ += camera_->peek(address) != value;
        // Logs are cleared after the reset check, so init_log_ and the probe count hold only
        // init's traffic.
        camera_->clearAccessLog();
        camera_->clearRequestLogs();
        sensor_ = std::make_unique<Imx6x6Sensor>();
        sensor_->register_access_ = controllerOver(link_);
        init_result_ = sensor_->init(link_);
        init_log_ = camera_->accessLog();
        init_probes_ = probesOf(*camera_);
    }
    static void TearDownTestSuite() {
        // Sensor, link and camera are released first, so checkClean runs with nothing of the suite
        // still held.
        sensor_.reset();
        link_.reset();
        camera_.reset();
        EXPECT_EQ(sim::checkClean(), "");
    }

    // Reads back only the addresses that are keys of the given map and ignores its values, so the
    // result compares directly with an expectation over those registers.
    static std::map<uint32_t, uint32_t> stateAt(const std::map<uint32_t, uint32_t>& addresses) {
        std::map<uint32_t, uint32_t> state;
        for (const auto& [address, value] : addresses) state[address] = camera_->peek(address);
        return state;
    }

    static std::shared_ptr<sim::Device> camera_;
    static std::shared_ptr<UsbInterface> link_;
    static std::unique_ptr<Imx6x6Sensor> sensor_;
    static int init_result_;
    static int reset_mismatches_;
    static std::vector<sim::RegisterAccess> init_log_;
    static size_t init_probes_;
};
std::shared_ptr<sim::Device> Imx6x6SensorOnSimulatedCamera::camera_;
std::shared_ptr<UsbInterface> Imx6x6SensorOnSimulatedCamera::link_;
std::unique_ptr<Imx6x6Sensor> Imx6x6SensorOnSimulatedCamera::sensor_;
int Imx6x6SensorOnSimulatedCamera::init_result_ = -1;
int Imx6x6SensorOnSimulatedCamera::reset_mismatches_ = 0;
std::vector<sim::RegisterAccess> Imx6x6SensorOnSimulatedCamera::init_log_;
size_t Imx6x6SensorOnSimulatedCamera::init_probes_ = 0;

TEST_F(Imx6x6SensorOnSimulatedCamera, InitTrafficAndTheStateItLeaves) {
    ASSERT_EQ(reset_mismatches_, 0) << "the simulated sensor does not start from the reset values";
    EXPECT_EQ(init_result_, 0);
    test::ExpectedTraffic expected = test::expectedInit(test::kResetValues);
    EXPECT_EQ(exchangesOf(init_log_), expected.exchanges());
    expectGaps(init_log_, expected.exchanges());
    EXPECT_EQ(init_log_.size(), 124u);
    EXPECT_EQ(init_probes_, 115u);
    EXPECT_EQ(stateAt(expected.state()), expected.state());
    EXPECT_EQ(stateAt(test::kAfterInit), test::kAfterInit);
}

TEST_F(Imx6x6SensorOnSimulatedCamera, StartThenStop) {
    // The expectation is recomputed rather than read back, since this suite keeps no after-init
    // snapshot.
    const std::map<uint32_t, uint32_t> after_init = test::expectedInit(test::kResetValues).state();
    camera_->clearAccessLog();
    ASSERT_EQ(sensor_->startStreaming(), 0);
    test::ExpectedTraffic start(after_init);
    start.sequence(test::kStartSequence);
    EXPECT_EQ(exchangesOf(camera_->accessLog()), start.exchanges());
    EXPECT_EQ(stateAt(start.state()), start.state());
    // 0x9008 gains bit 0 from start's masked write, going from 0x644 to 0x645; 0x4 gains bit 10,
    // going from 0xF0005042 to 0xF0005442.
    EXPECT_EQ(camera_->peek(0x9008), 0x645u);
    EXPECT_EQ(camera_->peek(0x0004), 0xF0005442u);

    camera_->clearAccessLog();
    ASSERT_EQ(sensor_->stopStreaming(), 0);
    test::ExpectedTraffic stop(start.state());
    stop.sequence(test::kStopSequence);
    EXPECT_EQ(exchangesOf(camera_->accessLog()), stop.exchanges());
    expectGaps(camera_->accessLog(), stop.exchanges());
    // Only 0xB000 differs from after init: 0x2F8 instead of 0x2F9.
    std::map<uint32_t, uint32_t> after_stop = after_init;
    after_stop[0xB000] = 0x2F8;
    EXPECT_EQ(stateAt(after_stop), after_stop);
}

// Every way the exchange of the time-base register can fail, on its read or
// on its write: the start answers failure, so the camera can say so and undo it.
TEST_F(Imx6x6SensorOnSimulatedCamera, StartWhoseTimeBaseExchangeFailsAnswersFailure) {
    struct Case {
        const char* name;
        sim::FrameFaultKind kind;
        int64_t arg;
        bool on_write;
    };
    // The cases without the write flag fail the read of 0x9008 in start's masked write. The two
    // write cases let that read through and fail the write that follows it.
    const Case cases[] = {
        {"send error", sim::FrameFaultKind::SendError, LIBUSB_ERROR_PIPE, false},
        {"receive error", sim::FrameFaultKind::RecvError, LIBUSB_ERROR_IO, false},
        {"no answer", sim::FrameFaultKind::NoAnswer, 0, false},  // the answer's 10 s time-out
        {"empty answer", sim::FrameFaultKind::ZeroLength, 0, false},
        {"overlong answer", sim::FrameFaultKind::Raw, 1100, false},
        {"wrong size word", sim::FrameFaultKind::SizeWord, 8, false},
        {"truncated answer", sim::FrameFaultKind::Truncate, 4, false},
        {"short payload", sim::FrameFaultKind::PayloadBytes, 4, false},
        {"not implemented", sim::FrameFaultKind::NotImplemented, 0, false},
        {"command failed", sim::FrameFaultKind::CommandFailed, 0, false},
        {"wrong command echo", sim::FrameFaultKind::Property, 0x79, false},
        {"wrong address echo", sim::FrameFaultKind::AddressEcho, 0x18, false},
        {"write failed", sim::FrameFaultKind::CommandFailed, 0, true},
        {"write echoes another address", sim::FrameFaultKind::AddressEcho, 0x18, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::FrameFault fault = readFault(c.kind, c.arg, 0x9008);
        // For Raw, the answer is arg zero bytes, here 1100.
        if (c.kind == sim::FrameFaultKind::Raw) fault.bytes.assign(static_cast<size_t>(c.arg), 0);
        if (c.on_write) {
            // Clearing the command means the fault no longer requires the read command, so it can
            // hit the write frame.
            fault.command.reset();
            fault.skip = 1;  // past the read of the masked write
        }
        camera_->injectFrameFault(fault);
        test::LogCapture capture;
        EXPECT_EQ(sensor_->startStreaming(), -1);
        const std::string lines = capture.stop();
        // Faults are cleared before the next case so that each case runs with only its own fault.
        camera_->clearFaults();
        EXPECT_TRUE(test::contains(lines, "Imx6x6Sensor startStreaming failed! The start sequence did not reach the device"))
            << lines;
        // A stop after each failed start must succeed, so every case begins from a stopped sensor.
        ASSERT_EQ(sensor_->stopStreaming(), 0);
    }
    // A clean start and stop after all the cases shows that none of the failures left the sensor
    // unable to stream.
    ASSERT_EQ(sensor_->startStreaming(), 0);
    ASSERT_EQ(sensor_->stopStreaming(), 0);
}

// Failures of the device, each on a fresh bus; the stop sequence (1.3 ms) stands for every sequence.
class Imx6x6SensorFaults : public test::SimTest {
protected:
    // Unlike the suite above, each test gets a fresh bus, a fresh camera and a sensor that was
    // never initialised. The controller is installed directly, so sequences run without init's 2.5
    // s.
    void SetUp() override {
        SimTest::SetUp();
        camera_ = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "SENSOR0002"));
        link_ = std::make_shared<UsbInterface>(deviceAt(0));
        ASSERT_TRUE(link_->open());
        sensor_.register_access_ = controllerOver(link_);
        camera_->clearAccessLog();
    }
    void TearDown() override {
        // The controller is dropped before the link, and both go before the bus teardown.
        sensor_.register_access_.reset();
        link_.reset();
        SimTest::TearDown();
    }
    std::vector<Exchange> log() const { return exchangesOf(camera_->accessLog()); }

    std::shared_ptr<sim::Device> camera_;
    std::shared_ptr<UsbInterface> link_;
    Imx6x6Sensor sensor_;
};

TEST_F(Imx6x6SensorFaults, StartBeforeInitTouchesNothing) {
    test::LogCapture capture;
    EXPECT_EQ(sensor_.startStreaming(), -1);
    EXPECT_TRUE(test::contains(capture.stop(), "Please initialize the Imx6x6Sensor first!"));
    // A start refused before init makes no register access at all.
    EXPECT_TRUE(camera_->accessLog().empty());
}

TEST_F(Imx6x6SensorFaults, LinkLostMidSequenceSkipsTheRest) {
    // The fourth probe and every one after it fail: three operations are applied.
    camera_->injectControlFault({sim::ControlFaultKind::Error, LIBUSB_ERROR_NO_DEVICE, 0x80, 6, 3, -1});
    // Setting bit 10 of 0x4 makes stop's first masked write visible: 0xF0005442 is read and
    // 0xF0005042 is written.
    camera_->poke(0x0004, 0xF0005442);
    // stopStreaming still answers 0 even though the link is lost after the third operation.
    EXPECT_EQ(sensor_.stopStreaming(), 0);
    EXPECT_EQ(log(), (std::vector<Exchange>{{false, 0x0004, 0xF0005442, 0},
                                            {true, 0x0004, 0xF0005042, 0},
                                            {true, 0x002C, 0x22C324, 0},
                                            {true, 0x9028, 0x2, 0}}));
}

TEST_F(Imx6x6SensorFaults, MaskedWriteWhoseReadFailsWritesNothing) {
    // With 0x9008 at 0x645, a masked write that went through would clear bit 0, so an unchanged
    // 0x645 shows that nothing was written.
    camera_->poke(0x9008, 0x645);
    camera_->injectFrameFault(readFault(sim::FrameFaultKind::CommandFailed, 0, 0x9008));
    test::LogCapture capture;
    EXPECT_EQ(sensor_.stopStreaming(), 0);
    capture.stop();
    EXPECT_EQ(camera_->peek(0x9008), 0x645u);
    std::vector<Exchange> got = log();
    // Five exchanges make up stop without its 0x9008 step: the read and write of 0x4, the writes
    // of 0x2C and 0x9028, and then 0xB000. The failed read is not in the access log.
    ASSERT_EQ(got.size(), 5u);
    // The sequence carries on past the failed read and ends with its last write, to 0xB000.
    EXPECT_EQ(got.back(), (Exchange{true, 0xB000, 0x2F8, 0}));
    for (const Exchange& e : got) EXPECT_NE(e.address, 0x9008u);
}

TEST_F(Imx6x6SensorFaults, ShortAnswerCountsAsAFailedRead) {
    camera_->poke(0x0004, 0xF0005442);
    // A 4-byte payload makes the read of 0x4 fail, so that masked write is dropped while the rest
    // of stop still runs.
    camera_->injectFrameFault(readFault(sim::FrameFaultKind::PayloadBytes, 4, 0x0004));
    test::LogCapture capture;
    EXPECT_EQ(sensor_.stopStreaming(), 0);
    EXPECT_TRUE(test::contains(capture.stop(), "Not enough data in answer"));
    EXPECT_EQ(camera_->peek(0x0004), 0xF0005442u);
    std::vector<Exchange> got = log();
    ASSERT_FALSE(got.empty());
    for (const Exchange& e : got) EXPECT_FALSE(e.write && e.address == 0x0004);
    EXPECT_EQ(got.back(), (Exchange{true, 0xB000, 0x2F8, 0}));
}

TEST_F(Imx6x6SensorFaults, InitOnAnUnpluggedCameraAnswersZeroAndWritesNothing) {
    // Unplugged before any traffic: init still answers 0 while no access reaches the camera, and
    // the start that follows answers -1.
    camera_->unplug();
    test::LogCapture capture;
    EXPECT_EQ(sensor_.init(link_), 0);
    EXPECT_EQ(sensor_.startStreaming(), -1) << "a start that reached no device";
    capture.stop();
    EXPECT_TRUE(camera_->accessLog().empty());
}

}  // namespace
}  // namespace quorvix
