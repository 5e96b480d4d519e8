/*
 * Checks how UsbInterface finds USB cameras on a simulated libusb bus and builds links to them.
 * Each test fills the bus with sim::addDevice and may arm a fault on a device or on libusb itself.
 * It then calls findUsbCameras, findUsbCamera, createUsbInterface or createUsbFusionInterface and
 * compares three things: the returned CameraDescription values, the text a LogCapture gathers
 * between its construction and stop(), and the simulator's counts of open contexts and handles.
 * Tests that loop over cases call sim::reset first, so each case starts on an empty bus.
 * Parameterised suites cover how serial answers are rendered, serial requests that fail and
 * devices that are skipped.
 */
#include <quorvix/hal/common/usb_interface.h>

#include "support/log_capture.h"
#include "support/sim_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

namespace quorvix {
namespace {

using test::contains;
using test::LogCapture;

// The identifier pairs of the five models, in the order the camera service asks.
const std::vector<std::pair<uint16_t, uint16_t>> kSupported = {
    {0x04B4, 0x00F5}, {0x04B4, 0x00C4}, {0x04B5, 0x0001}, {0x04B4, 0x00F4}, {0x04B4, 0x0101}};

class DiscoveryTest : public test::SimTest {};

// Seven devices are added, two of them foreign. The 0x04B4/0x00F6 device carries the vendor id of
// several cameras, but its pair is not in kSupported, so it is left out. Only the DEZ3 reports a
// firmware version; the other cameras leave it empty.
TEST_F(DiscoveryTest, FindsTheFiveModelsAmongOtherDevicesInBusOrder) {
    sim::addDevice(sim::foreignSpec(0x046D, 0xC52B));
    sim::addDevice(sim::cameraSpec(sim::Model::ZarvoVisionS1, "ZV0000000001"));
    sim::addDevice(sim::cameraSpec(sim::Model::Dez3, "DZ0000000002"));
    sim::addDevice(sim::foreignSpec(0x04B4, 0x00F6));  // the maker's, not a supported model
    sim::addDevice(sim::cameraSpec(sim::Model::Halo, "HL0000000003"));
    sim::addDevice(sim::cameraSpec(sim::Model::Evk5, "E50000000004"));
    sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "E40000000005"));

    const auto cameras = UsbInterface::findUsbCameras(kSupported);
    struct Expected {
        const char* serial;
        const char* product;
        const char* manufacturer;
        uint16_t vid, pid;
        const char* firmware;
    };
    // The expected order is the order the devices were added. The EVK4 comes last although its
    // pair is first in kSupported, so the result follows bus order, not list order.
    const std::vector<Expected> expected = {
        {"ZV0000000001", "Zarvo Vision S1", "Quorvix", 0x04B4, 0x0101, ""},
        {"DZ0000000002", "DEZ3", "Deduvoder", 0x04B4, 0x00F4, "1.2.3"},
        {"HL0000000003", "Halo", "Nivara", 0x04B5, 0x0001, ""},
        {"E50000000004", "EVK5", "Deduvoder", 0x04B4, 0x00C4, ""},
        {"E40000000005", "EVK4", "Deduvoder", 0x04B4, 0x00F5, ""},
    };
    ASSERT_EQ(cameras.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cameras[i].serial, expected[i].serial);
        EXPECT_EQ(cameras[i].product, expected[i].product);
        EXPECT_EQ(cameras[i].manufacturer, expected[i].manufacturer);
        EXPECT_EQ(cameras[i].vid, expected[i].vid);
        EXPECT_EQ(cameras[i].pid, expected[i].pid);
        EXPECT_EQ(cameras[i].interface_type, InterfaceType::USB);
        EXPECT_EQ(cameras[i].firmware_version, expected[i].firmware);
    }
    // Once the list is returned, the simulator must count no libusb context and no device handle
    // still open, although five cameras were examined.
    EXPECT_EQ(sim::counters().contexts, 0);
    EXPECT_EQ(sim::counters().handles, 0);
}

TEST_F(DiscoveryTest, PairListDecidesWhatIsExamined) {
    auto evk4 = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "E40000000005"));
    sim::addDevice(sim::cameraSpec(sim::Model::Evk5, "E50000000004"));
    // An empty list touches nothing, not even libusb.
    sim::setInitError(LIBUSB_ERROR_OTHER);
    EXPECT_TRUE(UsbInterface::findUsbCameras({}).empty());
    sim::setInitError(0, 0);
    EXPECT_TRUE(UsbInterface::findUsbCameras({{0x1234, 0x5678}}).empty());
    // The same pair given twice must list the EVK4 once, not once per matching pair.
    const auto twice = UsbInterface::findUsbCameras({{0x04B4, 0x00F5}, {0x04B4, 0x00F5}});
    ASSERT_EQ(twice.size(), 1u);
    EXPECT_EQ(twice[0].serial, "E40000000005");
    EXPECT_EQ(UsbInterface::findUsbCamera(0x04B4, 0x00C4).at(0).serial, "E50000000004");
    // Only one frame exchange in all: the duplicated pair examined the EVK4 once, and neither the
    // unmatched pair nor the EVK5 lookup touched it.
    EXPECT_TRUE(evk4->frameLog().size() == 1);
}

// One rendering case: the raw bytes the simulated camera sends back to the serial request, and the
// serial string discovery must make of them. The name becomes the test's suffix.
struct SerialCase {
    const char* name;
    std::vector<uint8_t> payload;
    const char* serial;
};

class SerialFormTest : public test::SimTest, public testing::WithParamInterface<SerialCase> {};

TEST_P(SerialFormTest, RendersTheAnswer) {
    // The serial given here is replaced by the payload set on the next line, so it never reaches
    // the result.
    auto camera = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "unused"));
    camera->setSerialPayload(GetParam().payload);
    const auto cameras = UsbInterface::findUsbCameras(kSupported);
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].serial, GetParam().serial);
}

// Text bytes followed by a 0 byte, so the answer is no longer printable throughout.
std::vector<uint8_t> withNul(const char* text) {
    std::vector<uint8_t> bytes = sim::textSerial(text);
    bytes.push_back(0);
    return bytes;
}

// In these cases, an answer of nine printable bytes is kept as text. Every other answer is shown
// as its first eight bytes, read as a little-endian number and printed in lower-case hex with at
// least eight digits. For EightPrintable, the bytes of "ABCD1234" read lowest first give
// 0x3433323144434241, and the Bytes case gives 0x78563412. SmallNumber is padded to "00001234",
// and TwoToThe32 needs nine digits. In TerminatedText the trailing NUL turns nine letters into the
// number made of its first eight bytes.
INSTANTIATE_TEST_SUITE_P(
    Forms, SerialFormTest,
    testing::Values(SerialCase{"NinePrintable", sim::textSerial("ABCDEFGHI"), "ABCDEFGHI"},
                    SerialCase{"EightPrintable", sim::textSerial("ABCD1234"), "3433323144434241"},
                    SerialCase{"Bytes", {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0}, "78563412"},
                    SerialCase{"SmallNumber", sim::numericSerial(0x1234), "00001234"},
                    SerialCase{"TwoToThe32", sim::numericSerial(0x100000000ull), "100000000"},
                    SerialCase{"LargestNumber", sim::numericSerial(~0ull), "ffffffffffffffff"},
                    SerialCase{"TerminatedText", withNul("ABCDEFGHI"), "4847464544434241"}),
    [](const testing::TestParamInfo<SerialCase>& info) { return std::string(info.param.name); });

// Answers of four bytes, of four letters and of no bytes all count as a failed serial request.
// There is no exception and no camera is listed; the failure is logged and the camera's handle
// ends closed.
TEST_F(DiscoveryTest, ShortSerialAnswerIsAFailedRequest) {
    for (const std::vector<uint8_t>& payload : {std::vector<uint8_t>{1, 2, 3, 4}, sim::textSerial("ABCD"),
                                                std::vector<uint8_t>{}}) {
        // Each payload gets a bus of its own, so the camera from the previous round is gone.
        ASSERT_TRUE(sim::reset());
        auto camera = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "unused"));
        camera->setSerialPayload(payload);
        LogCapture log;
        std::vector<CameraDescription> cameras;
        EXPECT_NO_THROW(cameras = UsbInterface::findUsbCameras(kSupported)) << payload.size();
        EXPECT_TRUE(cameras.empty());
        EXPECT_TRUE(contains(log.stop(), "Get serial number failed.")) << payload.size();
        EXPECT_EQ(camera->openHandles(), 0);
    }
}

// kind and arg are handed to injectFrameFault. For SendError, arg is the libusb code named in the
// expected log line.
struct SerialFailureCase {
    const char* name;
    sim::FrameFaultKind kind;
    int64_t arg;
    const char* line;
};

class SerialFailureTest : public test::SimTest, public testing::WithParamInterface<SerialFailureCase> {};

// A camera whose serial cannot be read ends the whole discovery.
TEST_P(SerialFailureTest, EmptiesTheList) {
    // The fault sits on the second of three cameras. The first camera, read without trouble, is
    // dropped as well, and both handles end closed. The third camera never sees a frame, so
    // discovery stops at the failing camera.
    const SerialFailureCase& c = GetParam();
    auto first = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "E40000000005"));
    auto second = sim::addDevice(sim::cameraSpec(sim::Model::Evk5, "E50000000004"));
    auto third = sim::addDevice(sim::cameraSpec(sim::Model::Halo, "HL0000000003"));
    second->injectFrameFault({c.kind, c.arg});
    LogCapture log;
    EXPECT_TRUE(UsbInterface::findUsbCameras(kSupported).empty());
    const std::string text = log.stop();
    EXPECT_TRUE(contains(text, c.line)) << text;
    EXPECT_EQ(first->openHandles(), 0);
    EXPECT_EQ(second->openHandles(), 0);
    EXPECT_TRUE(third->frameLog().empty());
}

// ZeroLength is reported as a receive failure although libusb and the transfer both report
// success, because no byte arrived. A command that fails inside its answer logs the same line as
// the short answers above.
INSTANTIATE_TEST_SUITE_P(
    Faults, SerialFailureTest,
    testing::Values(SerialFailureCase{"SendFails", sim::FrameFaultKind::SendError, LIBUSB_ERROR_PIPE,
                                      "getSerial: bulk send failed: LIBUSB_ERROR_PIPE"},
                    SerialFailureCase{"NoAnswer", sim::FrameFaultKind::NoAnswer, 0,
                                      "getSerial: bulk recv failed: LIBUSB_ERROR_TIMEOUT (sent=0)"},
                    SerialFailureCase{"ZeroLength", sim::FrameFaultKind::ZeroLength, 0,
                                      "getSerial: bulk recv failed: LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED (sent=0)"},
                    SerialFailureCase{"Failed", sim::FrameFaultKind::CommandFailed, 0, "Get serial number failed."},
                    SerialFailureCase{"Unplugged", sim::FrameFaultKind::UnplugAfterSend, 0,
                                      "getSerial: bulk recv failed: LIBUSB_ERROR_NO_DEVICE (sent=0)"}),
    [](const testing::TestParamInfo<SerialFailureCase>& info) { return std::string(info.param.name); });

// The version word 0x01020304 is shown as "2.3.4": its lower three bytes, most significant first,
// with the top byte left out.
TEST_F(DiscoveryTest, Dez3FirmwareVersion) {
    auto dez3 = sim::addDevice(sim::cameraSpec(sim::Model::Dez3, "DZ0000000002"));
    dez3->setFirmwareVersion(0x01020304);
    EXPECT_EQ(UsbInterface::findUsbCameras(kSupported).at(0).firmware_version, "2.3.4");
    // Only the version request fails.
    sim::FrameFault fault(sim::FrameFaultKind::CommandFailed);
    // The fault is limited to one command, so the serial request still works: the camera is still
    // listed and only its firmware becomes "unknown".
    fault.command = 0x79;
    dez3->injectFrameFault(fault);
    LogCapture log;
    const auto cameras = UsbInterface::findUsbCameras(kSupported);
    log.stop();
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].firmware_version, "unknown");
    fault.kind = sim::FrameFaultKind::PayloadBytes;
    fault.arg = 2;
    dez3->injectFrameFault(fault);
    // A version answer with two payload bytes makes discovery throw std::range_error, and the
    // DEZ3's handle still ends closed.
    EXPECT_THROW(UsbInterface::findUsbCameras(kSupported), std::range_error);
    EXPECT_EQ(dez3->openHandles(), 0);
}

struct SkipCase {
    const char* name;
    std::function<void(sim::Device&)> inject;
    const char* line;
};

class SkippedDeviceTest : public test::SimTest, public testing::WithParamInterface<SkipCase> {};

TEST_P(SkippedDeviceTest, OtherCamerasAreStillListed) {
    sim::DeviceSpec layout = sim::cameraSpec(sim::Model::Evk4, "E40000000005");
    // A foreign interface comes first and the camera interface second, so the ClaimZero and
    // CameraInterface cases can fail a claim on either one.
    layout.interfaces = {sim::foreignSpec(1, 1).interfaces[0], sim::cameraInterface(1)};
    auto broken = sim::addDevice(layout);
    sim::addDevice(sim::cameraSpec(sim::Model::Evk5, "E50000000004"));
    // Unlike the serial faults, each of these faults skips only the broken EVK4. The EVK5 after it
    // is still listed, and the broken device's handle ends closed.
    GetParam().inject(*broken);
    LogCapture log;
    const auto cameras = UsbInterface::findUsbCameras(kSupported);
    const std::string text = log.stop();
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].serial, "E50000000004");
    EXPECT_TRUE(contains(text, GetParam().line)) << text;
    EXPECT_EQ(broken->openHandles(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SkippedDeviceTest,
    testing::Values(SkipCase{"Descriptor", [](sim::Device& d) { d.setDescriptorError(LIBUSB_ERROR_IO); },
                             "Failed to get USB device descriptor"},
                    SkipCase{"Open", [](sim::Device& d) { d.setOpenError(LIBUSB_ERROR_ACCESS); },
                             "Error opening device. Error code: LIBUSB_ERROR_ACCESS."},
                    SkipCase{"ClaimZero", [](sim::Device& d) { d.setClaimError(0, LIBUSB_ERROR_BUSY); },
                             "libusb_claim_interface failed: LIBUSB_ERROR_BUSY"},
                    SkipCase{"Config", [](sim::Device& d) { d.setConfigError(LIBUSB_ERROR_NO_MEM); },
                             "Error getting config descriptor. Error code: LIBUSB_ERROR_NO_MEM."},
                    SkipCase{"CameraInterface", [](sim::Device& d) { d.setClaimError(1, LIBUSB_ERROR_BUSY); },
                             "findUsbCamera: initInterface failed: Error claiming interface"}),
    [](const testing::TestParamInfo<SkipCase>& info) { return std::string(info.param.name); });

// A camera whose device node this user may not open (no udev rule yet) is
// named, with where the rule is and how to put it in place; only a refusal for
// access says so. The library here is a build tree's, so no rule lies beside it.
TEST_F(DiscoveryTest, AccessRefusalNamesTheDeviceAndTheUdevRule) {
    const std::string hint =
        "may not be opened by this user: as root, copy the kit's udev rule "
        "(share/quorvix_driver/udev/70-quorvix-cameras.rules under its install prefix) to /etc/udev/rules.d/, run "
        "'udevadm control --reload-rules && udevadm trigger' and plug the camera in again.";
    struct Case {
        int code;
        const char* part_line;
        bool hinted;
    };
    // Only LIBUSB_ERROR_ACCESS adds the device's name and the udev hint; BUSY and NO_DEVICE log
    // only the plain open error.
    for (const Case& c : {Case{LIBUSB_ERROR_ACCESS, "Error opening device. Error code: LIBUSB_ERROR_ACCESS.", true},
                          Case{LIBUSB_ERROR_BUSY, "Error opening device. Error code: LIBUSB_ERROR_BUSY.", false},
                          Case{LIBUSB_ERROR_NO_DEVICE, "Error opening device. Error code: LIBUSB_ERROR_NO_DEVICE.",
                               false}}) {
        SCOPED_TRACE(c.part_line);
        ASSERT_TRUE(sim::reset());
        sim::addDevice(sim::cameraSpec(sim::Model::Evk5, "E50000000004"));
        auto refused = sim::addDevice(sim::cameraSpec(sim::Model::ZarvoVisionS1, "ZV0000000001"));
        refused->setOpenError(c.code);
        // Not a camera: never opened, so never named, whatever its node allows.
        sim::addDevice(sim::foreignSpec(0x04B4, 0x00F6))->setOpenError(LIBUSB_ERROR_ACCESS);
        LogCapture log;
        const auto cameras = UsbInterface::findUsbCameras(kSupported);
        const std::string text = log.stop();
        ASSERT_EQ(cameras.size(), 1u);
        EXPECT_EQ(cameras[0].serial, "E50000000004");
        EXPECT_TRUE(contains(text, c.part_line)) << text;
        char device[64];  // the simulated bus is bus 2; an address is its device's number
        // The expected prefix pads the bus and device numbers to three digits and gives vid:pid in
        // lower-case hex. A device id of 7 would give "USB device 002/007 (04b4:0101) ".
        std::snprintf(device, sizeof device, "USB device 002/%03d (04b4:0101) ", refused->id());
        EXPECT_EQ(contains(text, std::string(device) + hint), c.hinted) << text;
        // The foreign device's pair must not appear in the log at all.
        EXPECT_EQ(contains(text, "04b4:00f6"), false) << text;
    }
}

// A failing libusb_init is thrown as std::runtime_error with the message "libusb_init failed", by
// findUsbCameras and by createUsbInterface alike.
TEST_F(DiscoveryTest, ContextAndListFailures) {
    sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "E40000000005"));
    sim::setInitError(LIBUSB_ERROR_NO_MEM);
    try {
        UsbInterface::findUsbCameras(kSupported);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "libusb_init failed");
    }
    sim::setInitError(LIBUSB_ERROR_NO_MEM);
    CameraDescription description;
    description.vid = 0x04B4;
    description.pid = 0x00F5;
    description.serial = "E40000000005";
    EXPECT_THROW(UsbInterface::createUsbInterface(description), std::runtime_error);

    // With the device list failing, neither call throws: discovery returns empty and
    // createUsbInterface returns nullptr. The log must then hold exactly two "Failed to get USB
    // device list" lines, one per call.
    sim::setDeviceListError(LIBUSB_ERROR_NO_MEM, 2);
    LogCapture log;
    EXPECT_TRUE(UsbInterface::findUsbCameras(kSupported).empty());
    EXPECT_EQ(UsbInterface::createUsbInterface(description), nullptr);
    const std::string text = log.stop();
    std::size_t lines = 0;
    // Each search restarts one character past the last match, so every occurrence is counted once.
    for (std::size_t at = text.find("Failed to get USB device list"); at != std::string::npos;
         at = text.find("Failed to get USB device list", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << text;
}

// The manufacturer index is set to 0 and string request 2 is made to fail. The camera is still
// listed with both fields empty, and only the failed request is logged.
TEST_F(DiscoveryTest, MissingStringsLeaveEmptyFields) {
    sim::DeviceSpec layout = sim::cameraSpec(sim::Model::Evk4, "E40000000005");
    layout.i_manufacturer = 0;
    auto camera = sim::addDevice(layout);
    camera->setStringError(2, LIBUSB_ERROR_PIPE);
    LogCapture log;
    const auto cameras = UsbInterface::findUsbCameras(kSupported);
    const std::string text = log.stop();
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].product, "");
    EXPECT_EQ(cameras[0].manufacturer, "");
    EXPECT_TRUE(contains(text, "Error in getStringDescriptor; LIBUSB_ERROR_PIPE")) << text;
    // Index 0 means no string: nothing is asked and nothing is reported.
    EXPECT_FALSE(contains(text, "LIBUSB_ERROR_INVALID_PARAM")) << text;
}

// Two EVK4s share the wanted serial. createUsbInterface returns a link that is not yet open, and
// its description is read from the device. The caller's product and firmware version are not kept,
// so firmware_version stays empty.
TEST_F(DiscoveryTest, CreateUsbInterfaceFindsTheSerialAgain) {
    sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "E40000000001"));
    auto wanted = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "E40000000002"));
    auto twin = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "E40000000002"));
    CameraDescription description;
    description.serial = "E40000000002";
    description.vid = 0x04B4;
    description.pid = 0x00F5;
    description.product = "ignored";
    description.firmware_version = "9.9.9";
    auto link = UsbInterface::createUsbInterface(description);
    ASSERT_TRUE(link);
    EXPECT_FALSE(link->isOpen());
    EXPECT_EQ(wanted->openHandles(), 0);
    EXPECT_EQ(link->description().serial, "E40000000002");
    EXPECT_EQ(link->description().product, "EVK4");
    EXPECT_EQ(link->description().manufacturer, "Deduvoder");
    EXPECT_EQ(link->description().firmware_version, "");
    EXPECT_EQ(sim::counters().contexts, 1);  // held by the link's device
    ASSERT_TRUE(link->open());
    // The first of the two devices with that serial.
    EXPECT_EQ(wanted->openHandles(), 1);
    EXPECT_EQ(twin->openHandles(), 0);
    link.reset();
    // Dropping the link releases the one context it held.
    EXPECT_EQ(sim::counters().contexts, 0);

    // An unknown serial gives nullptr. So does a known serial under the pid of another model.
    description.serial = "NOSUCHSERIAL";
    EXPECT_EQ(UsbInterface::createUsbInterface(description), nullptr);
    description.serial = "E40000000002";
    description.pid = 0x00C4;
    EXPECT_EQ(UsbInterface::createUsbInterface(description), nullptr);
}

// The camera interface is at index 1 and its claim is refused, so both factories return nullptr
// and each logs the failure under its own name. Once the claim works, the fusion link keeps the
// MIPI interface type the caller gave.
TEST_F(DiscoveryTest, CreateUsbInterfaceFailures) {
    sim::DeviceSpec layout = sim::cameraSpec(sim::Model::Halo, "HL0000000003");
    layout.interfaces = {sim::foreignSpec(1, 1).interfaces[0], sim::cameraInterface(1)};
    auto camera = sim::addDevice(layout);
    camera->setClaimError(1, LIBUSB_ERROR_BUSY);
    CameraDescription description;
    description.serial = "HL0000000003";
    description.vid = 0x04B5;
    description.pid = 0x0001;
    description.interface_type = InterfaceType::MIPI;
    LogCapture log;
    EXPECT_EQ(UsbInterface::createUsbInterface(description), nullptr);
    EXPECT_EQ(UsbInterface::createUsbFusionInterface(description), nullptr);
    const std::string text = log.stop();
    EXPECT_TRUE(contains(text, "createUsbInterface: initInterface failed: Error claiming interface")) << text;
    EXPECT_TRUE(contains(text, "createUsbFusionInterface: initInterface failed: Error claiming interface")) << text;
    camera->setClaimError(1, 0);
    auto link = UsbInterface::createUsbFusionInterface(description);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->description().interface_type, InterfaceType::MIPI);

    // An empty serial matches a device whose serial request fails.
    camera->injectFrameFault({sim::FrameFaultKind::CommandFailed});
    description.serial = "";
    LogCapture failed;
    auto unnamed = UsbInterface::createUsbInterface(description);
    const std::string failed_text = failed.stop();
    ASSERT_TRUE(unnamed) << failed_text;
    EXPECT_EQ(unnamed->description().serial, "");
}

// The EVK4 is held open by a link in this process, so discovery must list only the EVK5.
TEST_F(DiscoveryTest, DiscoveryWhileALinkIsOpenSkipsTheBusyCamera) {
    sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "E40000000005"));
    sim::addDevice(sim::cameraSpec(sim::Model::Evk5, "E50000000004"));
    CameraDescription description;
    description.serial = "E40000000005";
    description.vid = 0x04B4;
    description.pid = 0x00F5;
    auto link = UsbInterface::createUsbInterface(description);
    ASSERT_TRUE(link && link->open());
    LogCapture log;
    const auto cameras = UsbInterface::findUsbCameras(kSupported);
    const std::string text = log.stop();
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].serial, "E50000000004");
    // Held open in this process: not opened again, so no refused claim to report.
    EXPECT_FALSE(contains(text, "LIBUSB_ERROR_BUSY")) << text;
    // The open link is untouched by the discovery beside it.
    uint32_t value = 0;
    EXPECT_TRUE(link->readRegister(0x14, value));
    // The only context left open is the link's; discovery adds none.
    EXPECT_EQ(sim::counters().contexts, 1);
}

// An unplugged camera is not listed, and after a replug the same discovery finds it again.
TEST_F(DiscoveryTest, UnplugAndReplug) {
    auto camera = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "E40000000005"));
    camera->unplug();
    EXPECT_TRUE(UsbInterface::findUsbCameras(kSupported).empty());
    camera->replug();
    EXPECT_EQ(UsbInterface::findUsbCameras(kSupported).size(), 1u);
}

}  // namespace
}  // namespace quorvix
