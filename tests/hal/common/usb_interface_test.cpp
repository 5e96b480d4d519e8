/*
 * Exercises UsbInterface against a simulated libusb camera, covering register access by bulk
 * frames and by vendor control requests, calibration transfers, endpoint flushing, asynchronous
 * bulk setup, unplug and reopen. Each fixture test starts with one simulated camera, opens a link
 * to it, injects faults into the simulated device before a call, and checks the result against the
 * device's access, frame and control logs and the simulation's counters. LogCapture collects log
 * output between its creation and stop() so the reported reason can be matched. Several tests run
 * calls from two threads or race close against use, and expect no violation recorded by the
 * simulation.
 */
#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/common/usb_interface.h>

#include <quorvix/hal/data_stream/usb_data_transfer.h>

#include "sim/sim_data_endpoint.h"
#include "support/hang_guard.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"
#include "support/sim_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quorvix {
namespace {

using test::contains;
using test::LogCapture;

// Runs f on a thread of its own; a hang would keep the whole run waiting, so
// past the bound the process ends with the reason.
void endsWithin(std::chrono::seconds bound, const char* what, std::function<void()> f) {
    // The packaged_task moves any exception thrown by f into the future, so it reaches the calling
    // thread through done.get() after the join.
    std::packaged_task<void()> task(std::move(f));
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(bound) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not end within %lld s\n", what, static_cast<long long>(bound.count()));
        // _Exit ends the process without running destructors, so the still-joinable runner thread
        // is never destroyed and the hung call cannot block the exit.
        std::_Exit(1);
    }
    runner.join();
    // Rethrows here whatever f threw on the runner thread.
    done.get();
}

class UsbInterfaceTest : public test::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        // deviceAt(0) refers to this camera unless a test resets the simulation and adds another
        // device.
        camera_ = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "SERIAL0001"));
    }
    void TearDown() override {
        // Drops the fixture's reference to the link before the simulation is torn down; tests'
        // local copies are already gone at this point.
        link_.reset();
        SimTest::TearDown();
    }
    std::shared_ptr<UsbInterface> openLink() {
        // The link is kept in link_ so it lives until TearDown; EXPECT rather than ASSERT lets the
        // test go on and report later checks after a failed open.
        link_ = std::make_shared<UsbInterface>(deviceAt(0));
        EXPECT_TRUE(link_->open());
        return link_;
    }

    std::shared_ptr<sim::Device> camera_;
    std::shared_ptr<UsbInterface> link_;
};

TEST_F(UsbInterfaceTest, LinkWithoutDevice) {
    CameraDescription description;
    description.serial = "S";
    description.interface_type = InterfaceType::MIPI;
    // A link built from a description alone has no USB handle, so open fails and every access must
    // fail without touching the device.
    UsbInterface link(description);
    LogCapture log;
    EXPECT_FALSE(link.open());
    EXPECT_TRUE(contains(log.stop(), "UsbInterface: usb_handle_ is null"));
    EXPECT_FALSE(link.isOpen());
    EXPECT_FALSE(link.isConnected());
    link.close();
    uint32_t value = 7;
    std::vector<uint8_t> data{1};
    // A second capture swallows the errors the failing calls log; their text is not checked.
    LogCapture quiet;
    EXPECT_FALSE(link.readRegister(0x14, value));
    EXPECT_FALSE(link.writeRegister(0x14, 1));
    EXPECT_FALSE(link.readRegisterWithControlTransfer(0x14, value));
    EXPECT_FALSE(link.readCalibrationData(data));
    EXPECT_EQ(link.fwGetVersion(), "unknown");
    link.flushEndpointBuffer(0x82);
    quiet.stop();
    // The failed reads leave value at its sentinel 7, while readCalibrationData empties its vector
    // even when it fails.
    EXPECT_EQ(value, 7u);
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(link.getEpCommAddress().empty());
    EXPECT_EQ(link.description().serial, "S");
}

TEST_F(UsbInterfaceTest, OpenTwiceTouchesNothing) {
    auto link = openLink();
    EXPECT_EQ(link->getEpCommAddress(), std::vector<uint8_t>{0x82});
    camera_->clearRequestLogs();
    // A second open on an open link answers true without issuing any control request or opening a
    // second handle.
    EXPECT_TRUE(link->open());
    EXPECT_TRUE(camera_->controlLog().empty());
    EXPECT_EQ(camera_->openHandles(), 1);
}

TEST_F(UsbInterfaceTest, OpenFailsWhenTheCameraInterfaceCannotBeClaimed) {
    // Reset removes the fixture's camera, so the new layout below becomes device 0.
    ASSERT_TRUE(sim::reset());
    sim::DeviceSpec layout = sim::cameraSpec(sim::Model::Evk4, "SERIAL0001");
    sim::InterfaceSpec hid = sim::foreignSpec(1, 1).interfaces[0];
    // A foreign interface sits at number 0 and the camera interface at number 2, so the link must
    // find and claim interface 2 by its kind, not by position.
    layout.interfaces = {hid, sim::cameraInterface(2)};
    camera_ = sim::addDevice(layout);
    camera_->setClaimError(2, LIBUSB_ERROR_BUSY);
    UsbInterface link(deviceAt(0));
    LogCapture log;
    EXPECT_FALSE(link.open());
    EXPECT_TRUE(contains(log.stop(), "UsbInterface: initInterface failed: Error claiming interface"));
    EXPECT_FALSE(link.isOpen());
    // The failed claim must also release the handle that open took.
    EXPECT_EQ(camera_->openHandles(), 0);
    camera_->setClaimError(2, 0);
    // The same link object can open again once the claim error is cleared, and then holds both
    // interfaces.
    EXPECT_TRUE(link.open());
    EXPECT_EQ(camera_->claimedInterfaces(), (std::vector<int>{0, 2}));
}

TEST_F(UsbInterfaceTest, OpenFailureIsReported) {
    UsbInterface link(deviceAt(0));
    camera_->setOpenError(LIBUSB_ERROR_ACCESS);
    LogCapture log;
    EXPECT_FALSE(link.open());
    // The open error is logged with libusb's name for the code.
    EXPECT_TRUE(contains(log.stop(), "UsbInterface: open failed: LIBUSB_ERROR_ACCESS"));
}

TEST_F(UsbInterfaceTest, RegistersByFrame) {
    auto link = openLink();
    uint32_t value = 0;
    EXPECT_TRUE(link->readRegister(0x14, value));
    EXPECT_EQ(value, 0xA0401806u);  // the sensor's reset value
    EXPECT_TRUE(link->writeRegister(0x9008, 0x645));
    EXPECT_EQ(camera_->peek(0x9008), 0x645u);
    camera_->poke(0x1000, 1);
    camera_->poke(0x1004, 2);
    camera_->poke(0x1008, 3);
    uint32_t values[3] = {};
    // Reads three consecutive registers at a 4-byte stride, 0x1000 to 0x1008, in one request.
    EXPECT_TRUE(link->readRegister(0x1000, values, 3));
    EXPECT_EQ(std::vector<uint32_t>(values, values + 3), (std::vector<uint32_t>{1, 2, 3}));

    const auto log = camera_->accessLog();
    // Five accesses (one read, one write, three reads) come from only three frames, as the
    // three-register read is a single exchange.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].kind, sim::AccessKind::Read);
    EXPECT_EQ(log[0].address, 0x14u);
    EXPECT_EQ(log[1].kind, sim::AccessKind::Write);
    EXPECT_EQ(log[1].value, 0x645u);
    EXPECT_EQ(log[4].address, 0x1008u);
    for (const auto& entry : log) EXPECT_EQ(entry.path, sim::AccessPath::Frame);
    // Each request is the protocol's frame: header, device 0, address, count or value.
    const auto frames = camera_->frameLog();
    ASSERT_EQ(frames.size(), 3u);
    // frames[1] is the write's frame, compared byte for byte.
    EXPECT_EQ(frames[1], (std::vector<uint8_t>{0x02, 0x01, 0x01, 0x40, 12, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x90, 0, 0,
                                               0x45, 0x06, 0, 0}));
}

// One fault per test: arg means an error code, a byte count or a word value depending on kind, and
// line is a fragment the log must contain.
struct FrameFaultCase {
    const char* name;
    sim::FrameFaultKind kind;
    int64_t arg;
    const char* line;
};

class RegisterReadFaultTest : public UsbInterfaceTest, public testing::WithParamInterface<FrameFaultCase> {};

TEST_P(RegisterReadFaultTest, AnswersFalseAndKeepsTheValue) {
    const FrameFaultCase& c = GetParam();
    auto link = openLink();
    sim::FrameFault fault{c.kind, c.arg};
    // A Raw fault's answer is arg zero bytes, so the TooLong case answers with 1100 bytes.
    if (c.kind == sim::FrameFaultKind::Raw) fault.bytes.assign(static_cast<std::size_t>(c.arg), 0);
    camera_->injectFrameFault(fault);
    uint32_t value = 0x5A5A5A5A;
    LogCapture log;
    EXPECT_FALSE(link->readRegister(0x14, value));
    const std::string text = log.stop();
    EXPECT_TRUE(contains(text, c.line)) << text;
    // Whatever the failure, the output keeps its sentinel: readRegister stores the value only
    // after the whole answer checked out.
    EXPECT_EQ(value, 0x5A5A5A5Au);
}

// The name generator uses each case's name field, so a failing case shows as, for example,
// Faults/RegisterReadFaultTest.AnswersFalseAndKeepsTheValue/SendFails.
INSTANTIATE_TEST_SUITE_P(
    Faults, RegisterReadFaultTest,
    testing::Values(
        FrameFaultCase{"SendFails", sim::FrameFaultKind::SendError, LIBUSB_ERROR_PIPE,
                       "transferFrame: bulk send failed: LIBUSB_ERROR_PIPE"},
        FrameFaultCase{"NoAnswer", sim::FrameFaultKind::NoAnswer, 0,
                       "transferFrame: bulk recv failed: LIBUSB_ERROR_TIMEOUT (sent=0)"},
        FrameFaultCase{"ZeroLength", sim::FrameFaultKind::ZeroLength, 0,
                       "transferFrame: bulk recv failed: LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED (sent=0)"},
        FrameFaultCase{"ReceiveFails", sim::FrameFaultKind::RecvError, LIBUSB_ERROR_IO,
                       "transferFrame: bulk recv failed: LIBUSB_ERROR_IO (sent=0)"},
        FrameFaultCase{"TooLong", sim::FrameFaultKind::Raw, 1100,
                       "transferFrame: bulk recv failed: LIBUSB_ERROR_OVERFLOW (sent=1024)"},
        FrameFaultCase{"SizeWord", sim::FrameFaultKind::SizeWord, 8, "size mismatch; expected 8, got 12"},
        FrameFaultCase{"FourBytes", sim::FrameFaultKind::Truncate, 4, "size mismatch; expected 0, got -4"},
        FrameFaultCase{"NotImplemented", sim::FrameFaultKind::NotImplemented, 0, "command not implemented"},
        FrameFaultCase{"Failed", sim::FrameFaultKind::CommandFailed, 0, "command failed"},
        FrameFaultCase{"OtherCommand", sim::FrameFaultKind::Property, 0x79,
                       "property mismatch; expected 65794, got 121"},
        FrameFaultCase{"OtherAddress", sim::FrameFaultKind::AddressEcho, 0x18, "Address mismatch"},
        FrameFaultCase{"NoValue", sim::FrameFaultKind::PayloadBytes, 8, "Not enough data in answer"},
        FrameFaultCase{"ShortPayload", sim::FrameFaultKind::PayloadBytes, 4, "Not enough data in answer"},
        FrameFaultCase{"UnplugMidExchange", sim::FrameFaultKind::UnplugAfterSend, 0,
                       "transferFrame: bulk recv failed: LIBUSB_ERROR_NO_DEVICE (sent=0)"}),
    [](const testing::TestParamInfo<FrameFaultCase>& info) { return std::string(info.param.name); });

TEST_F(UsbInterfaceTest, MultipleReadChecks) {
    auto link = openLink();
    uint32_t values[3] = {9, 9, 9};
    struct Case {
        sim::FrameFaultKind kind;
        int64_t arg;
        const char* line;
    };
    for (const Case& c : {Case{sim::FrameFaultKind::DeviceWord, 1, "Device mismatch"},
                          Case{sim::FrameFaultKind::AddressEcho, 4, "Address mismatch"},
                          Case{sim::FrameFaultKind::PayloadBytes, 16, "Not enough data in answer"},
                          Case{sim::FrameFaultKind::PayloadBytes, 4, "Not enough data in answer"}}) {
        // A fault is injected before each call; the successful read at the end shows none of them
        // stays in force.
        camera_->injectFrameFault({c.kind, c.arg});
        LogCapture log;
        EXPECT_FALSE(link->readRegister(0x1000, values, 3)) << c.line;
        EXPECT_TRUE(contains(log.stop(), c.line)) << c.line;
    }
    // None of the four failed multi-reads stored anything in values.
    EXPECT_EQ(values[0], 9u);
    camera_->clearRequestLogs();
    // A negative count is refused before any frame is sent.
    EXPECT_FALSE(link->readRegister(0x1000, values, -1));
    EXPECT_TRUE(camera_->frameLog().empty());
    // The answer of 3 registers carries 20 payload bytes.
    camera_->injectFrameFault({sim::FrameFaultKind::PayloadBytes, 20});
    // Of the answers to this read, 16 and 4 payload bytes were too few, while 20 are accepted.
    EXPECT_TRUE(link->readRegister(0x1000, values, 3));
}

TEST_F(UsbInterfaceTest, LateAnswerNeverMeetsTheNextRequest) {
    auto link = openLink();
    camera_->poke(0x20, 0x1111);
    // The late answer arrives only after the link's receive has timed out.
    camera_->injectFrameFault({sim::FrameFaultKind::LateAnswer});
    uint32_t value = 0;
    LogCapture log;
    EXPECT_FALSE(link->readRegister(0x20, value));
    EXPECT_TRUE(contains(log.stop(), "transferFrame: bulk recv failed: LIBUSB_ERROR_TIMEOUT (sent=0)"));
    // The same register again: the device's current value, not the late answer's.
    camera_->poke(0x20, 0x2222);
    // Reading the same register again must return the device's new value, so the stale answer left
    // over from the timed-out exchange must not be taken as this read's answer.
    EXPECT_TRUE(link->readRegister(0x20, value));
    EXPECT_EQ(value, 0x2222u);
    // A write after a late answer is reported as the device took it.
    camera_->injectFrameFault({sim::FrameFaultKind::LateAnswer});
    LogCapture quiet;
    EXPECT_FALSE(link->writeRegister(0x24, 1));
    quiet.stop();
    // A later write and its read-back both succeed, so the late answer did not shift the pairing
    // of later requests and answers.
    EXPECT_TRUE(link->writeRegister(0x28, 5));
    EXPECT_EQ(camera_->peek(0x28), 5u);
    EXPECT_TRUE(link->readRegister(0x28, value));
    EXPECT_EQ(value, 5u);
}

TEST_F(UsbInterfaceTest, DeviceWithoutCameraInterface) {
    ASSERT_TRUE(sim::reset());
    // A device with a foreign vendor and product id and no camera interface.
    camera_ = sim::addDevice(sim::foreignSpec(0x04B4, 0x00F5));
    auto link = openLink();
    // Open still succeeds and the device counts as connected, but there is no communication
    // endpoint, so a frame send fails with INVALID_PARAM.
    EXPECT_TRUE(link->getEpCommAddress().empty());
    EXPECT_TRUE(link->isConnected());
    uint32_t value = 0;
    LogCapture log;
    EXPECT_FALSE(link->readRegister(0x14, value));
    EXPECT_TRUE(contains(log.stop(), "transferFrame: bulk send failed: LIBUSB_ERROR_INVALID_PARAM"));
}

TEST_F(UsbInterfaceTest, WriteChecks) {
    auto link = openLink();
    camera_->injectFrameFault({sim::FrameFaultKind::AddressEcho, 0x10});
    LogCapture log;
    EXPECT_FALSE(link->writeRegister(0x14, 1));
    // A write whose answer echoes another address fails without logging anything, unlike the read
    // path, which logs Address mismatch.
    EXPECT_EQ(log.stop(), "");
    camera_->injectFrameFault({sim::FrameFaultKind::PayloadBytes, 4});
    LogCapture short_log;
    EXPECT_FALSE(link->writeRegister(0x14, 1));
    EXPECT_TRUE(contains(short_log.stop(), "Not enough data in answer"));
    camera_->unplug();
    LogCapture unplugged;
    EXPECT_FALSE(link->writeRegister(0x14, 1));
    // After unplug the failure already comes at the send, with NO_DEVICE.
    EXPECT_TRUE(contains(unplugged.stop(), "transferFrame: bulk send failed: LIBUSB_ERROR_NO_DEVICE"));
}

TEST_F(UsbInterfaceTest, RegistersByVendorRequest) {
    auto link = openLink();
    camera_->poke(0x2344, 0x11223344);
    camera_->poke(0x2348, 0x55667788);
    uint32_t value = 0;
    // The high half of the address is not sent.
    EXPECT_TRUE(link->readRegisterWithControlTransfer(0x12344, value));
    // 0x12344 read the register at 0x2344, and 0x40010 below writes 0x10: only the low 16 bits of
    // the address reach the device.
    EXPECT_EQ(value, 0x11223344u);
    uint8_t bytes[8] = {};
    EXPECT_TRUE(link->readRegisterWithControlTransfer(0x2344, bytes, 8));
    // bytes[4] is the low byte of 0x55667788 at 0x2348, so the buffer holds each word low byte
    // first.
    EXPECT_EQ(bytes[4], 0x88);
    EXPECT_TRUE(link->writeRegisterWithControlTransfer(0x40010, 0xCAFE));
    EXPECT_EQ(camera_->peek(0x10), 0xCAFEu);
    uint8_t out[8] = {1, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_TRUE(link->writeRegisterWithControlTransfer(0x20, out, 8));
    EXPECT_EQ(camera_->peek(0x24), 2u);
    for (const auto& entry : camera_->accessLog()) EXPECT_EQ(entry.path, sim::AccessPath::Vendor);
    // The last setup is the buffer write; 0x40 is a vendor-type, host-to-device request in USB's
    // setup encoding, and the address goes in the value field.
    const auto setup = camera_->controlLog().back();
    EXPECT_EQ(setup.request_type, 0x40);
    EXPECT_EQ(setup.request, 0xA1);
    EXPECT_EQ(setup.value, 0x20);
    EXPECT_EQ(setup.index, 0);

    // A value read in part is refused; a buffer read in part leaves the rest.
    camera_->injectControlFault({sim::ControlFaultKind::Short, 2, std::nullopt, 0xA0, 0, 2});
    value = 7;
    EXPECT_FALSE(link->readRegisterWithControlTransfer(0x2344, value));
    EXPECT_EQ(value, 7u);
    uint8_t partial[4] = {9, 9, 9, 9};
    // The buffer read accepts the two bytes and leaves the last two at their 9s.
    EXPECT_TRUE(link->readRegisterWithControlTransfer(0x2344, partial, 4));
    EXPECT_EQ(std::vector<uint8_t>(partial, partial + 4), (std::vector<uint8_t>{0x44, 0x33, 9, 9}));

    // The fault targets request 0xA1, the request the writes use.
    camera_->injectControlFault({sim::ControlFaultKind::Error, LIBUSB_ERROR_PIPE, std::nullopt, 0xA1});
    LogCapture log;
    EXPECT_FALSE(link->writeRegisterWithControlTransfer(0x20, 1));
    EXPECT_TRUE(contains(log.stop(), "Error in control transfer: LIBUSB_ERROR_PIPE"));
}

TEST_F(UsbInterfaceTest, CalibrationData) {
    auto link = openLink();
    std::vector<uint8_t> blob(5000);
    // Byte i holds i * 7 truncated to 8 bits, so the blob is not a repeating pattern within its
    // first 256 bytes.
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 7);
    camera_->setCalibration(blob);
    std::vector<uint8_t> data;
    EXPECT_TRUE(link->readCalibrationData(data));
    // Only the first 4096 of the 5000 bytes come back.
    EXPECT_EQ(data, std::vector<uint8_t>(blob.begin(), blob.begin() + 4096));
    camera_->setCalibration({});
    EXPECT_FALSE(link->readCalibrationData(data));
    // Empty calibration makes the read fail and leaves data empty.
    EXPECT_TRUE(data.empty());

    const test::ScratchFolder folder("calibration");
    const std::string path = folder.file("calibration.bin");
    const auto writeFile = [&](std::size_t size) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        // Byte i of the file holds i truncated to 8 bits, so byte 299 holds 43.
        for (std::size_t i = 0; i < size; ++i) file.put(static_cast<char>(i));
    };
    writeFile(300);
    LogCapture log;
    EXPECT_TRUE(link->writeCalibrationFile(path));
    EXPECT_TRUE(contains(log.stop(), "Write calibration file: " + path));
    EXPECT_EQ(camera_->calibration().size(), 300u);
    EXPECT_EQ(camera_->calibration()[299], static_cast<uint8_t>(299));

    writeFile(0);
    EXPECT_TRUE(link->writeCalibrationFile(path));
    // An empty file is still sent, as a zero-length request, and clears the device's calibration.
    EXPECT_EQ(camera_->controlLog().back().length, 0);
    EXPECT_TRUE(camera_->calibration().empty());

    // A file one control request cannot carry is refused before anything is sent.
    writeFile(65536);
    camera_->clearRequestLogs();
    LogCapture large;
    EXPECT_FALSE(link->writeCalibrationFile(path));
    EXPECT_TRUE(contains(large.stop(), "Calibration file too large: " + path));
    EXPECT_TRUE(camera_->controlLog().empty());
    writeFile(65535);
    EXPECT_TRUE(link->writeCalibrationFile(path));
    std::remove(path.c_str());

    LogCapture missing;
    EXPECT_FALSE(link->writeCalibrationFile(path));
    EXPECT_TRUE(contains(missing.stop(), "Can't open file: " + path));
    camera_->clearRequestLogs();
    LogCapture directory;
    // A directory path fails without sending any control request.
    EXPECT_FALSE(link->writeCalibrationFile(testing::TempDir()));
    directory.stop();
    EXPECT_TRUE(camera_->controlLog().empty());
}

// reads is exact, or, for a device that never runs dry, the most the caps allow:
// the flush then also ends at its time bound, after however many reads that took.
struct FlushCase {
    const char* name;
    // Sets up the endpoint's state before the flush.
    std::function<void(sim::Device&)> prepare;
    // Expected number of data reads, or the upper bound on them when endless is set.
    uint64_t reads;
    // Expected bytes flushed; for an endless case, bytes per read times the bound on reads.
    int total;
    bool endless = false;
};

// The totals that flushes logged at debug level, in order.
std::vector<long> flushedTotals(const std::string& text) {
    std::vector<long> totals;
    const std::string key = "Total of {";
    // Each search starts one past the previous match, so every occurrence of the key is found
    // once.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        // strtol parses the digits that follow the opening brace and stops at the closing one.
        totals.push_back(std::strtol(text.c_str() + at + key.size(), nullptr, 10));
    }
    return totals;
}

class FlushTest : public UsbInterfaceTest, public testing::WithParamInterface<FlushCase> {};

TEST_P(FlushTest, DrainsAndStops) {
    const FlushCase& c = GetParam();
    auto link = openLink();
    c.prepare(*camera_);
    // Flush totals are logged at debug level, so the level is raised for the capture and set back
    // to info after it.
    Logger::Instance().setLogLevel(LOG_DEBUG);
    LogCapture log;
    link->flushEndpointBuffer(0x82);
    const std::string text = log.stop();
    Logger::Instance().setLogLevel(LOG_INFO);
    const uint64_t reads = camera_->dataReads(0x82);
    const std::vector<long> totals = flushedTotals(text);
    // Exactly one flush summary is expected per call.
    ASSERT_EQ(totals.size(), 1u) << text;
    if (c.endless) {
        EXPECT_GE(reads, 1u);
        EXPECT_LE(reads, c.reads);
        // Bytes per read is total / reads, 16384 for Endless and 0 for ZeroLengthPackets, so the
        // logged total must equal that times the reads actually made.
        EXPECT_EQ(totals[0], long(c.total / c.reads * reads)) << text;
    } else {
        EXPECT_EQ(reads, c.reads);
        EXPECT_EQ(totals[0], c.total) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, FlushTest,
    testing::Values(FlushCase{"Empty", [](sim::Device&) {}, 1, 0},
                    FlushCase{"Stale", [](sim::Device& d) { d.pushData(0x82, std::vector<uint8_t>(40000, 0xAB)); },
                              4, 40000},
                    FlushCase{"Endless", [](sim::Device& d) { d.setEndlessData(0x82, true); }, 760, 760 * 16384,
                              true},
                    FlushCase{"ZeroLengthPackets", [](sim::Device& d) { d.setZeroLengthReads(0x82, -1); }, 100, 0,
                              true},
                    FlushCase{"SomeZeroLengthPackets",
                              [](sim::Device& d) {
                                  d.setZeroLengthReads(0x82, 5);
                                  d.pushData(0x82, std::vector<uint8_t>(10, 1));
                              },
                              7, 10},
                    FlushCase{"Overflow", [](sim::Device& d) { d.setOverflowReads(0x82, 3, 512); }, 4, 1536}),
    [](const testing::TestParamInfo<FlushCase>& info) { return std::string(info.param.name); });

TEST_F(UsbInterfaceTest, UnplugAndReconnect) {
    auto link = openLink();
    EXPECT_TRUE(link->isConnected());
    camera_->unplug();
    // After unplug the link still counts as open but no longer as connected.
    EXPECT_TRUE(link->isOpen());
    EXPECT_FALSE(link->isConnected());
    uint32_t value = 0;
    LogCapture log;
    EXPECT_FALSE(link->readRegister(0x14, value));
    EXPECT_FALSE(link->readRegisterWithControlTransfer(0x14, value));
    const std::string text = log.stop();
    EXPECT_TRUE(contains(text, "transferFrame: bulk send failed: LIBUSB_ERROR_NO_DEVICE")) << text;
    EXPECT_TRUE(contains(text, "Error in control transfer: LIBUSB_ERROR_NO_DEVICE")) << text;
    link->close();
    EXPECT_FALSE(link->isOpen());
    // Close clears the list of communication endpoints.
    EXPECT_TRUE(link->getEpCommAddress().empty());
    // The old device object stays gone after a replug.
    camera_->replug();
    LogCapture reopen;
    // The link's own device object stays unusable after the replug, so open fails; a new
    // UsbInterface from deviceAt(0), kept in link_, reaches the replugged camera.
    EXPECT_FALSE(link->open());
    reopen.stop();
    link_ = std::make_shared<UsbInterface>(deviceAt(0));
    EXPECT_TRUE(link_->open());
    EXPECT_TRUE(link_->isConnected());
}

TEST_F(UsbInterfaceTest, CloseAndReopen) {
    auto link = openLink();
    link->close();
    EXPECT_FALSE(link->isConnected());
    EXPECT_TRUE(link->getEpCommAddress().empty());
    // Close releases every claimed interface; reopening brings back the 0x82 endpoint.
    EXPECT_TRUE(camera_->claimedInterfaces().empty());
    EXPECT_TRUE(link->open());
    EXPECT_EQ(link->getEpCommAddress(), std::vector<uint8_t>{0x82});
}

TEST_F(UsbInterfaceTest, FirmwareVersion) {
    auto link = openLink();
    for (const auto& c : std::vector<std::pair<uint32_t, std::string>>{
             {0x00010203, "1.2.3"}, {0x01020304, "2.3.4"}, {0xFF0A0B0C, "10.11.12"}, {0, "0.0.0"}}) {
        camera_->setFirmwareVersion(c.first);
        EXPECT_EQ(link->fwGetVersion(), c.second);
    }
    camera_->injectFrameFault({sim::FrameFaultKind::CommandFailed});
    LogCapture log;
    EXPECT_EQ(link->fwGetVersion(), "unknown");
    log.stop();
    // A failed exchange answers "unknown" and leaves its reason in lastFwError.
    EXPECT_EQ(link->lastFwError, "Get app version transfer failed");
    camera_->injectFrameFault({sim::FrameFaultKind::PayloadBytes, 3});
    // A payload of only 3 bytes throws std::range_error instead of answering "unknown".
    EXPECT_THROW(link->fwGetVersion(), std::range_error);
}

TEST_F(UsbInterfaceTest, IsBusy) {
    auto device = deviceAt(0);
    LogCapture log;
    // isBusy answers true for a device that is not open.
    EXPECT_TRUE(UsbInterface::isBusy(device));  // closed
    ASSERT_EQ(device->open(), 0);
    EXPECT_FALSE(UsbInterface::isBusy(device));
    // The claim of its own open is kept.
    EXPECT_EQ(camera_->claimedInterfaces(), std::vector<int>{0});
    auto other = deviceAt(0);
    // A second device object for the same camera cannot open it and logs that the interface is
    // busy.
    EXPECT_NE(other->open(), 0);
    const std::string text = log.stop();
    EXPECT_TRUE(contains(text, "Camera interface is busy")) << text;
}

TEST_F(UsbInterfaceTest, AsynchronousTransferCalls) {
    auto link = openLink();
    EXPECT_NE(link->ctx(), nullptr);
    {
        // The transfer is scoped to this block, so it is freed by the block's end, before the
        // allocation counters are compared.
        UsbTransferPtr transfer = link->createAsyncBulkTransfer();
        ASSERT_TRUE(transfer);
        transfer->endpoint = 0x82;
        transfer->flags = LIBUSB_TRANSFER_FREE_BUFFER | LIBUSB_TRANSFER_FREE_TRANSFER | LIBUSB_TRANSFER_SHORT_NOT_OK;
        uint8_t buffer[64];
        link->fillDataBulkTransfer(transfer.get(), buffer, 64, nullptr, this, 500);
        EXPECT_EQ(transfer->endpoint, 0x82);
        EXPECT_EQ(transfer->type, LIBUSB_TRANSFER_TYPE_BULK);
        // Filling the transfer keeps the endpoint but drops the free-buffer and free-transfer
        // flags, leaving only SHORT_NOT_OK; this matters because buffer is a stack array that
        // libusb must not free.
        EXPECT_EQ(transfer->flags, LIBUSB_TRANSFER_SHORT_NOT_OK);
        EXPECT_EQ(transfer->buffer, buffer);
        EXPECT_EQ(transfer->timeout, 500u);
        EXPECT_EQ(transfer->user_data, this);
        EXPECT_EQ(link->handleEvents(), 0);
        EXPECT_EQ(link->clearHalt(0x82), 0);
    }
    EXPECT_EQ(sim::counters().transfers_allocated, sim::counters().transfers_freed);
    // The next transfer allocation fails, so createAsyncBulkTransfer answers with an empty pointer
    // and logs.
    sim::setAllocFailure(1);
    LogCapture log;
    EXPECT_FALSE(link->createAsyncBulkTransfer());
    EXPECT_TRUE(contains(log.stop(), "libusb_alloc_transfer Failed"));
}

TEST_F(UsbInterfaceTest, ExchangesOfTwoThreadsNeverInterleave) {
    auto link = openLink();
    // Register i at 0x2000 + 4 * i holds i * 3, so every answer can be checked against its own
    // address.
    for (uint32_t i = 0; i < 64; ++i) camera_->poke(0x2000 + 4 * i, i * 3);
    // The added latency keeps each exchange open long enough for the two threads to overlap.
    sim::setExchangeLatencyUs(100);
    auto reader = [&](uint32_t first) {
        int good = 0;
        for (int round = 0; round < 50; ++round) {
            for (uint32_t i = first; i < 64; i += 2) {
                uint32_t value = 0;
                // A read counts as good only if it succeeded and returned its own register's
                // value.
                good += link->readRegister(0x2000 + 4 * i, value) && value == i * 3;
            }
        }
        return good;
    };
    int even = 0;
    std::thread other([&] { even = reader(0); });
    const int odd = reader(1);
    other.join();
    // Each thread reads 32 registers in each of 50 rounds, so 1600 good reads per thread means no
    // answer went to the other thread's request.
    EXPECT_EQ(even, 50 * 32);
    EXPECT_EQ(odd, 50 * 32);
}

TEST_F(UsbInterfaceTest, CloseWhileStreamingEndsTheStream) {
    auto link = openLink();
    sim::DataEndpoint data(camera_->id());
    auto generator = data.startGenerator(sim::counterSource(), 0);
    std::atomic<uint64_t> delivered{0};
    UsbDataTransfer source(link, 16384, 4, EP_DATA_IN_0);
    source.setNewBufferCallback([&](DataTransfer::BufferPtr buffer) { delivered += buffer->size(); });
    source.start();
    // Waits up to about two seconds for the first delivered buffer.
    for (int i = 0; i < 2000 && delivered.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(delivered.load(), 0u);
    LogCapture log;
    // Closing the link under a running stream and stopping the source must both return within the
    // bound.
    endsWithin(std::chrono::seconds(20), "close and stop while streaming", [&] {
        link->close();
        source.stop();
    });
    log.stop();
    EXPECT_FALSE(link->isOpen());
    // No transfer is left in flight after the close and stop.
    EXPECT_EQ(sim::counters().transfers_in_flight, 0);
    // The link opens again and streams again.
    ASSERT_TRUE(link->open());
    const uint64_t before = delivered.load();
    source.start();
    for (int i = 0; i < 2000 && delivered.load() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The same link and source stream again after the reopen.
    EXPECT_GT(delivered.load(), before);
    source.stop();
    generator->stop();
}

TEST_F(UsbInterfaceTest, CloseRacingDeviceAccessNeverHandsOverAClosedHandle) {
    auto link = openLink();
    sim::setExchangeLatencyUs(200);
    std::atomic<bool> running{true};
    // Calls every access method in a loop while the main thread closes and reopens the link 300
    // times.
    std::thread user([&] {
        LogCapture quiet;
        while (running) {
            uint32_t value = 0;
            link->readRegister(0x14, value);
            link->readRegisterWithControlTransfer(0x14, value);
            link->isConnected();
            link->getEpCommAddress();
        }
        quiet.stop();
    });
    for (int round = 0; round < 300; ++round) {
        link->close();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        EXPECT_TRUE(link->open());
    }
    running = false;
    user.join();
    // The simulation records any misuse of a device handle, and the test expects none.
    EXPECT_EQ(sim::violations(), std::vector<std::string>{});
}

TEST_F(UsbInterfaceTest, FlushOfARunningStreamStopsAtItsCapsAndTheStreamGoesOn) {
    auto link = openLink();
    sim::DataEndpoint data(camera_->id());
    auto generator = data.startGenerator(sim::counterSource(), 0);
    Logger::Instance().setLogLevel(LOG_DEBUG);
    LogCapture log;
    link->flushEndpointBuffer(0x82);
    const std::string text = log.stop();
    // A live generator never runs dry, so the flush ends at its cap of 760 reads.
    EXPECT_LE(camera_->dataReads(0x82), 760u);
    // The logged total equals reads × 16384, so every read of the live stream came back full.
    EXPECT_TRUE(contains(text, "Total of {" + std::to_string(camera_->dataReads(0x82) * 16384) + "} bytes flushed"))
        << text;
    // The streaming source takes up the stream right after what the flush dropped.
    std::mutex mutex;
    std::vector<uint8_t> bytes;
    UsbDataTransfer source(link, 16384, 2, EP_DATA_IN_0);
    source.setNewBufferCallback([&](DataTransfer::BufferPtr buffer) {
        std::lock_guard<std::mutex> lock(mutex);
        // Keeps only the first buffer's bytes, enough for the first 32-bit word of the stream.
        if (bytes.size() < 4) bytes.insert(bytes.end(), buffer->begin(), buffer->end());
    });
    // start flushes once more.
    LogCapture start_log;
    source.start();
    for (int i = 0; i < 5000; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (bytes.size() >= 4) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    source.stop();
    generator->stop();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(bytes.size(), 4u);
    uint32_t first = 0;
    std::memcpy(&first, bytes.data(), 4);
    const std::string start_text = start_log.stop();
    Logger::Instance().setLogLevel(LOG_INFO);
    const std::vector<long> totals = flushedTotals(text + start_text);
    ASSERT_EQ(totals.size(), 2u) << start_text;
    // The generator writes consecutive 32-bit counter words, so the first word received is the
    // number of words the two flushes dropped; for example, totals of 12451840 and 16384 bytes
    // give 12468224 / 4 = 3117056.
    EXPECT_EQ(first, uint32_t((totals[0] + totals[1]) / 4));
}

// A sensor that streams while start flushes: the flush ends after its time,
// not after the 12 MB it would otherwise take of the live stream (seconds of a
// scene, every one of them lost to the application).
TEST_F(UsbInterfaceTest, FlushOfALiveStreamEndsLongBeforeItsByteCap) {
    auto link = openLink();
    sim::DataEndpoint data(camera_->id());
    // A sensor's pace, asked on demand as the scene is: each read finds the few
    // bytes due since the last one, and no read waits for its time-out.
    const auto begin = std::chrono::steady_clock::now();
    uint64_t given = 0;
    sim::ByteSource counters = sim::counterSource();
    auto generator = data.startGenerator(
        [&, begin](uint8_t* out, size_t n) -> size_t {
            const double due_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            // Bytes due are elapsed seconds × 10e6, a pace of ten million bytes a second, rounded
            // down to a multiple of 4; after 0.05 s, 500000 bytes are due.
            const uint64_t due = static_cast<uint64_t>(due_s * 10e6) / 4 * 4;
            if (due <= given) return sim::kNoDataYet;
            // Each read takes at most what is due beyond what was already given, cut to a whole
            // number of words that fit in n.
            const size_t take = static_cast<size_t>(std::min<uint64_t>(due - given, n / 4 * 4));
            if (take == 0) return sim::kNoDataYet;
            given += take;
            return counters(out, take);
        },
        0);
    Logger::Instance().setLogLevel(LOG_DEBUG);
    LogCapture log;
    auto flush = std::async(std::launch::async, [&] { link->flushEndpointBuffer(0x82); });
    // Hang guard only; without a time bound the flush read on for 1.2 s here.
    const bool ended = flush.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Stopping the generator ends the data, so a flush that is still running finds nothing more to
    // read.
    generator->stop();
    test::readyOrEnd(flush, std::chrono::seconds(30), "the flush, once the data stopped");
    const std::string text = log.stop();
    Logger::Instance().setLogLevel(LOG_INFO);
    ASSERT_TRUE(ended);
    const std::vector<long> totals = flushedTotals(text);
    ASSERT_EQ(totals.size(), 1u) << text;
    // What the generator made while the flush ran, and the flush took it all: far below the cap.
    EXPECT_LT(totals[0], 12441599 / 2);
    // The flush still read the endpoint at least once.
    EXPECT_GT(camera_->dataReads(0x82), 0u);
}

}  // namespace
}  // namespace quorvix
