/*
 * Tests the USB device wrapper against a simulated libusb bus. Each test adds a simulated device
 * with sim::addDevice and gets a wrapper with deviceAt(0). It then checks both the wrapper's
 * results and the simulated device's state: claimed interfaces, open handles, alt settings and
 * kernel driver binding. Fault hooks on the simulated device inject errors into open, claim,
 * config, control and string reads. LogCapture collects the text the wrapper logs, so messages can
 * be asserted. Parameterized suites cover interface layouts and open failures.
 */
#include <quorvix/hal/common/usb_device.h>

#include "support/log_capture.h"
#include "support/sim_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quorvix {
namespace {

using test::contains;
using test::LogCapture;

// Adds nothing to SimTest; it only gives the plain tests below a fixture name.
class UsbDeviceTest : public test::SimTest {};

TEST_F(UsbDeviceTest, OpenAndCloseStateMachine) {
    auto sim_device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "SERIAL0001"));
    auto device = deviceAt(0);
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->isOpen());
    EXPECT_EQ(device->open(), 0);
    EXPECT_TRUE(device->isOpen());
    // open claims interface 0 by itself, before any initInterface.
    EXPECT_EQ(sim_device->claimedInterfaces(), std::vector<int>{0});
    // A second open on an open device returns 0 and does not add a handle, as the next check
    // shows.
    EXPECT_EQ(device->open(), 0);
    EXPECT_EQ(sim_device->openHandles(), 1);
    EXPECT_EQ(device->getDescription().idProduct, 0x00F5);

    device->close();
    EXPECT_FALSE(device->isOpen());
    // close releases the claimed interfaces and clears the handle, and a second close is harmless.
    EXPECT_EQ(device->handle(), nullptr);
    EXPECT_TRUE(sim_device->claimedInterfaces().empty());
    device->close();
    // No initInterface has run yet, so the info still holds interface 0 and no data endpoints.
    EXPECT_EQ(device->getInfo().interface_number, 0);
    EXPECT_TRUE(device->getInfo().data_in_endpoints.empty());

    // After reopening, initInterface fills the command endpoints from the camera interface.
    EXPECT_EQ(device->open(), 0);
    EXPECT_EQ(device->initInterface(), 0);
    EXPECT_EQ(device->getInfo().command_out_endpoint, 0x01);
}

// Builds an alt setting with only the subclass and endpoints set; every other field keeps its
// AltSettingSpec default.
sim::AltSettingSpec setting(uint8_t subclass, std::vector<sim::EndpointSpec> endpoints) {
    sim::AltSettingSpec alt;
    alt.interface_subclass = subclass;
    alt.endpoints = std::move(endpoints);
    return alt;
}

// Fields are endpoint address (high bit set means IN), USB transfer type (2 bulk, 3 interrupt),
// max packet size and role.
const sim::EndpointSpec kBulkIn81{0x81, 2, 1024, sim::EndpointRole::CommandIn};
const sim::EndpointSpec kBulkOut01{0x01, 2, 1024, sim::EndpointRole::CommandOut};
const sim::EndpointSpec kBulkIn82{0x82, 2, 1024, sim::EndpointRole::DataIn};
const sim::EndpointSpec kBulkIn83{0x83, 2, 1024, sim::EndpointRole::DataIn};
const sim::EndpointSpec kIntIn84{0x84, 3, 64, sim::EndpointRole::None};
const sim::EndpointSpec kBulkIn85{0x85, 2, 1024, sim::EndpointRole::CommandIn};
const sim::EndpointSpec kBulkOut05{0x05, 2, 1024, sim::EndpointRole::CommandOut};
const sim::EndpointSpec kBulkIn86{0x86, 2, 1024, sim::EndpointRole::DataIn};

// An interface of a different class whose single endpoint is an interrupt IN. The layout cases
// expect the search to pass over it and never claim it.
sim::InterfaceSpec other(uint8_t number) {
    sim::AltSettingSpec alt;
    alt.interface_class = 0x0E;
    alt.interface_subclass = 1;
    alt.endpoints = {kIntIn84};
    return {number, {alt}, false};
}

// Expected results of initInterface for one layout. Zero command endpoints and an empty data list
// mean no interface qualified, and initInterface still returns 0 in that case.
struct LayoutCase {
    const char* name;
    std::vector<sim::InterfaceSpec> interfaces;
    uint8_t interface_number;
    uint8_t command_in;
    uint8_t command_out;
    std::vector<uint8_t> data;
    std::vector<int> claimed;
};

class LayoutTest : public test::SimTest, public testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutTest, FindsTheCameraInterface) {
    const LayoutCase& c = GetParam();
    sim::DeviceSpec layout = sim::cameraSpec(sim::Model::Evk4, "SERIAL0001");
    layout.interfaces = c.interfaces;
    auto sim_device = sim::addDevice(layout);
    auto device = deviceAt(0);
    ASSERT_EQ(device->open(), 0);
    EXPECT_EQ(device->initInterface(), 0);
    const UsbDeviceInfo& info = device->getInfo();
    EXPECT_EQ(info.interface_number, c.interface_number);
    EXPECT_EQ(info.command_in_endpoint, c.command_in);
    EXPECT_EQ(info.command_out_endpoint, c.command_out);
    EXPECT_EQ(info.data_in_endpoints, c.data);
    EXPECT_EQ(sim_device->claimedInterfaces(), c.claimed);
    // Even when the endpoints came from alt setting 1 (OnlyAltOneMatches), the chosen interface is
    // expected to end on alt setting 0.
    EXPECT_EQ(sim_device->currentAltSetting(c.interface_number), 0);
    device->close();
    // Closing must release every claim, including the camera interface claimed by initInterface.
    EXPECT_TRUE(sim_device->claimedInterfaces().empty());
}

// SecondEndpointIn, TwoEndpoints, OtherSubclass and InterruptDataEndpoint each break one condition
// on a single interface: the second endpoint is IN, there are only two endpoints, the subclass is
// 0x18, or the third endpoint is interrupt. Each therefore finds nothing. In
// LaterInterfaceReplaces, a later match overwrites the interface number and command endpoints, but
// data endpoints accumulate (0x82 then 0x86). In the last case, interface 0's first setting has
// three endpoints, so 0x83 is not added. Interface 1's first setting has four, so 0x84 joins the
// data list.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutTest,
    testing::Values(
        LayoutCase{"Standard", {sim::cameraInterface(0)}, 0, 0x81, 0x01, {0x82}, {0}},
        LayoutCase{"SecondDataEndpoint", {sim::cameraInterface(0, true)}, 0, 0x81, 0x01, {0x82, 0x83}, {0}},
        LayoutCase{"BehindTwoInterfaces", {other(0), other(1), sim::cameraInterface(2)}, 2, 0x81, 0x01, {0x82}, {0, 2}},
        LayoutCase{"BehindTwoInterfacesFourEndpoints",
                   {other(0), other(1), sim::cameraInterface(2, true)},
                   2, 0x81, 0x01, {0x82, 0x83}, {0, 2}},
        LayoutCase{"SecondEndpointIn", {{0, {setting(0x19, {kBulkIn81, kBulkIn83, kBulkIn82})}, false}}, 0, 0, 0, {}, {0}},
        LayoutCase{"TwoEndpoints", {{0, {setting(0x19, {kBulkIn81, kBulkOut01})}, false}}, 0, 0, 0, {}, {0}},
        LayoutCase{"OtherSubclass", {{0, {setting(0x18, {kBulkIn81, kBulkOut01, kBulkIn82})}, false}}, 0, 0, 0, {}, {0}},
        LayoutCase{"InterruptDataEndpoint", {{0, {setting(0x19, {kBulkIn81, kBulkOut01, kIntIn84})}, false}}, 0, 0, 0, {}, {0}},
        LayoutCase{"LaterInterfaceReplaces",
                   {sim::cameraInterface(0), {1, {setting(0x19, {kBulkIn85, kBulkOut05, kBulkIn86})}, false}},
                   1, 0x85, 0x05, {0x82, 0x86}, {0, 1}},
        LayoutCase{"OnlyAltOneMatches",
                   {{0, {setting(0x19, {kBulkIn81, kBulkOut01}), setting(0x19, {kBulkIn81, kBulkOut01, kBulkIn82})}, false}},
                   0, 0x81, 0x01, {0x82}, {0}},
        LayoutCase{"FourthEndpointNeedsFourInFirstSetting",
                   {{0, {setting(0x19, {kBulkIn81, kBulkOut01, kBulkIn82}),
                         setting(0x19, {kBulkIn81, kBulkOut01, kBulkIn82, kBulkIn83})}, false},
                    {1, {setting(0x18, {kBulkIn85, kBulkOut05, kBulkIn86, kIntIn84}),
                         setting(0x19, {kBulkIn85, kBulkOut05, kBulkIn86, kIntIn84})}, false}},
                   1, 0x85, 0x05, {0x82, 0x86, 0x84}, {0, 1}}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST_F(UsbDeviceTest, KernelDriverIsDetached) {
    // Runs once with a detach that succeeds and once with a detach that fails with
    // LIBUSB_ERROR_ACCESS.
    for (int detach_error : {0, int(LIBUSB_ERROR_ACCESS)}) {
        SCOPED_TRACE(detach_error);
        // Clears the simulated bus, so each pass starts with only the device added below.
        ASSERT_TRUE(sim::reset());
        sim::DeviceSpec layout = sim::cameraSpec(sim::Model::Halo, "SERIAL0001");
        layout.interfaces = {other(0), other(1), sim::cameraInterface(2)};
        auto sim_device = sim::addDevice(layout);
        // Binds a kernel driver to the camera interface (2), so initInterface must detect it and
        // try to detach it.
        sim_device->setKernelDriver(2, true, detach_error);
        auto device = deviceAt(0);
        ASSERT_EQ(device->open(), 0);
        LogCapture log;
        // Starts at 1 so that a 0 afterwards proves initInterface actually returned.
        int result = 1;
        bool thrown = false;
        try {
            result = device->initInterface();
        } catch (const std::runtime_error&) {
            thrown = true;
        }
        const std::string text = log.stop();
        EXPECT_TRUE(contains(text, "Kernel Driver Active on interface 2 of 1")) << text;
        EXPECT_EQ(contains(text, "Kernel Driver Detached from interface 2 of 1"), detach_error == 0) << text;
        // With the kernel driver still bound, the claim fails as on Linux.
        EXPECT_EQ(thrown, detach_error != 0);
        if (detach_error == 0) {
            EXPECT_EQ(result, 0);
            EXPECT_FALSE(sim_device->kernelDriverBound(2));
        }
        // Drops the wrapper before the next pass resets the simulated bus.
        device.reset();
    }
}

TEST_F(UsbDeviceTest, FailedClaimOfTheCameraInterfaceThrows) {
    sim::DeviceSpec layout = sim::cameraSpec(sim::Model::Evk4, "SERIAL0001");
    layout.interfaces = {other(0), other(1), sim::cameraInterface(2)};
    auto sim_device = sim::addDevice(layout);
    // Only interface 2 fails to claim, so open, which claims interface 0, still succeeds. The
    // failure surfaces in initInterface as an exception with a fixed message.
    sim_device->setClaimError(2, LIBUSB_ERROR_BUSY);
    auto device = deviceAt(0);
    ASSERT_EQ(device->open(), 0);
    try {
        device->initInterface();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error claiming interface");
    }
}

TEST_F(UsbDeviceTest, ClaimsAreExclusiveAcrossContexts) {
    auto sim_device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "SERIAL0001"));
    auto first = deviceAt(0);
    // A second wrapper on the same simulated device, so both contend for interface 0.
    auto second = deviceAt(0);
    ASSERT_EQ(first->open(), 0);
    LogCapture log;
    EXPECT_EQ(second->open(), LIBUSB_ERROR_BUSY);
    const std::string text = log.stop();
    EXPECT_TRUE(contains(text, "libusb_claim_interface failed: LIBUSB_ERROR_BUSY")) << text;
    EXPECT_FALSE(second->isOpen());
    // The failed open leaves no handle behind; only the first wrapper's handle counts.
    EXPECT_EQ(sim_device->openHandles(), 1);
    first->close();
    // Once the first wrapper releases interface 0, the second can claim it.
    EXPECT_EQ(second->open(), 0);
}

// inject sets up the fault on the simulated device, result is open's expected return, and line is
// a substring expected in the log.
struct OpenFailureCase {
    const char* name;
    std::function<void(sim::Device&)> inject;
    int result;
    const char* line;
};

class OpenFailureTest : public test::SimTest, public testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailureTest, ReportsAndStaysClosed) {
    const OpenFailureCase& c = GetParam();
    auto sim_device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "SERIAL0001"));
    auto device = deviceAt(0);
    ASSERT_TRUE(device);
    c.inject(*sim_device);
    LogCapture log;
    EXPECT_EQ(device->open(), c.result);
    const std::string text = log.stop();
    EXPECT_TRUE(contains(text, c.line)) << text;
    // A handle stays open exactly when open returned 0. In the Probe case, open still returns 0,
    // because a failed connection check is only logged.
    EXPECT_EQ(device->isOpen(), c.result == 0);
    EXPECT_EQ(sim_device->openHandles(), c.result == 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OpenFailureTest,
    testing::Values(
        OpenFailureCase{"Access", [](sim::Device& d) { d.setOpenError(LIBUSB_ERROR_ACCESS); }, LIBUSB_ERROR_ACCESS,
                        "Error opening device. Error code: LIBUSB_ERROR_ACCESS."},
        OpenFailureCase{"Unplugged", [](sim::Device& d) { d.unplug(); }, LIBUSB_ERROR_NO_DEVICE,
                        "Error opening device. Error code: LIBUSB_ERROR_NO_DEVICE."},
        OpenFailureCase{"ClaimZero", [](sim::Device& d) { d.setClaimError(0, LIBUSB_ERROR_BUSY); },
                        LIBUSB_ERROR_BUSY, "libusb_claim_interface failed: LIBUSB_ERROR_BUSY"},
        OpenFailureCase{"Config", [](sim::Device& d) { d.setConfigError(LIBUSB_ERROR_IO); }, LIBUSB_ERROR_IO,
                        "Error getting config descriptor. Error code: LIBUSB_ERROR_IO."},
        OpenFailureCase{"Probe", [](sim::Device& d) { d.setProbeFails(true); }, 0, "Check connection status failed."}),
    [](const testing::TestParamInfo<OpenFailureCase>& info) { return std::string(info.param.name); });

TEST_F(UsbDeviceTest, GuardedOperationsOnAClosedDevice) {
    sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "SERIAL0001"));
    auto device = deviceAt(0);
    uint8_t byte = 0;
    // Starts at 7 so the check after the loop shows bulkTransfer zeroes it even on a closed
    // device.
    int transferred = 7;
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"claimInterface", [&] { return device->claimInterface(0); }},
        {"releaseInterface", [&] { return device->releaseInterface(0); }},
        {"kernelDriverActive", [&] { return device->kernelDriverActive(0); }},
        {"detachKernelDriver", [&] { return device->detachKernelDriver(0); }},
        {"setInterfaceAlt", [&] { return device->setInterfaceAlt(0, 0); }},
        {"clearHalt", [&] { return device->clearHalt(0x82); }},
        {"initInterface", [&] { return device->initInterface(); }},
        {"controlTransfer", [&] { return device->controlTransfer(0xC0, 0xA0, 0, 0, &byte, 1, 1000); }},
        {"bulkTransfer", [&] { return device->bulkTransfer(0x81, &byte, 1, &transferred, 1000); }},
        {"controlReadRegister16bits", [&] { return device->controlReadRegister16bits(0xA0, 0); }},
        {"submitTransfer", [&] { return device->submitTransfer(nullptr); }},
        {"checkConnectionStatus", [&] { return device->checkConnectionStatus(); }},
    };
    // Every guarded call on a closed device must return -1 and log "USB not open.".
    for (const auto& call : calls) {
        LogCapture log;
        EXPECT_EQ(call.second(), -1) << call.first;
        EXPECT_TRUE(contains(log.stop(), "USB not open.")) << call.first;
    }
    EXPECT_EQ(transferred, 0);
    LogCapture log;
    // Calls that cannot return -1 use their own failure values: all ones for the 32-bit read, and
    // an empty string for descriptors.
    EXPECT_EQ(device->controlReadRegister32bits(0xA0, 0, false), 0xFFFFFFFFu);
    EXPECT_EQ(device->getStringDescriptor(1), "");
    EXPECT_TRUE(contains(log.stop(), "USB not open."));
}

TEST_F(UsbDeviceTest, GenericVendorReads) {
    auto sim_device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "SERIAL0001"));
    uint16_t seen_value = 0;
    uint16_t seen_index = 0;
    // The handler records the value and index it was sent and answers with up to eight fixed
    // bytes.
    sim_device->setVendorHandler(0x55, [&](uint16_t value, uint16_t index, uint8_t* data, uint16_t length) {
        seen_value = value;
        seen_index = index;
        const uint8_t answer[8] = {0x11, 0x22, 0x33, 0x44, 0xA1, 0xB2, 0xC3, 0xD4};
        for (uint16_t i = 0; i < length && i < 8; ++i) data[i] = answer[i];
        return static_cast<int>(length);
    });
    auto device = deviceAt(0);
    ASSERT_EQ(device->open(), 0);
    // The 32-bit address is split: the low 16 bits (0x3456) go in value and the high 16 bits
    // (0x0012) in index. The first four answer bytes 11 22 33 44, read little-endian, give
    // 0x44332211.
    EXPECT_EQ(device->controlReadRegister32bits(0x55, 0x00123456, false), 0x44332211u);
    EXPECT_EQ(seen_value, 0x3456);
    EXPECT_EQ(seen_index, 0x0012);
    // With the flag set, the result 0xA1B2C3D4 is built only from answer bytes 4 to 7, in the
    // order they appear.
    EXPECT_EQ(device->controlReadRegister32bits(0x55, 0x00123456, true), 0xA1B2C3D4u);
    // The 16-bit read sends the low 16 bits (0xCDEF) as value and 0 as index. It expects 0x4433,
    // which is answer bytes 2 and 3 read little-endian.
    EXPECT_EQ(device->controlReadRegister16bits(0x55, 0xABCDEF), 0x4433);
    EXPECT_EQ(seen_value, 0xCDEF);
    EXPECT_EQ(seen_index, 0);

    // The fault targets request 0x55, and both reads that follow are expected to fail with
    // LIBUSB_ERROR_PIPE.
    sim_device->injectControlFault({sim::ControlFaultKind::Error, LIBUSB_ERROR_PIPE, std::nullopt, 0x55, 0, 2});
    LogCapture log;
    EXPECT_EQ(device->controlReadRegister32bits(0x55, 1, false), 0xFFFFFFFFu);
    EXPECT_EQ(device->controlReadRegister16bits(0x55, 1), -1);
    EXPECT_TRUE(contains(log.stop(), "Error in control transfer: LIBUSB_ERROR_PIPE"));
}

TEST_F(UsbDeviceTest, StringDescriptors) {
    sim::DeviceSpec layout = sim::cameraSpec(sim::Model::Evk4, "SERIAL0001");
    layout.strings[4] = std::string(300, 'x');
    auto sim_device = sim::addDevice(layout);
    sim_device->setStringError(1, LIBUSB_ERROR_TIMEOUT);
    auto device = deviceAt(0);
    ASSERT_EQ(device->open(), 0);
    EXPECT_EQ(device->getStringDescriptor(2), "EVK4");
    // The 300-character string comes back cut to 126 characters.
    EXPECT_EQ(device->getStringDescriptor(4), std::string(126, 'x'));
    LogCapture log;
    // Index 0, the injected timeout on index 1, and the absent index 9 each give an empty string.
    // Each logs its own error code, as checked below.
    EXPECT_EQ(device->getStringDescriptor(0), "");
    EXPECT_EQ(device->getStringDescriptor(1), "");
    EXPECT_EQ(device->getStringDescriptor(9), "");
    const std::string text = log.stop();
    EXPECT_TRUE(contains(text, "Error in getStringDescriptor; LIBUSB_ERROR_INVALID_PARAM")) << text;
    EXPECT_TRUE(contains(text, "Error in getStringDescriptor; LIBUSB_ERROR_TIMEOUT")) << text;
    EXPECT_TRUE(contains(text, "Error in getStringDescriptor; LIBUSB_ERROR_PIPE")) << text;
}

TEST_F(UsbDeviceTest, ContextStartFailureThrows) {
    // With libusb init set to fail, constructing a context must throw rather than leave an
    // unusable object.
    sim::setInitError(LIBUSB_ERROR_NO_MEM);
    try {
        LibUsbContext context;
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "libusb_init failed");
    }
}

TEST_F(UsbDeviceTest, DeviceOutlivesItsListAndHoldsTheContext) {
    sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "SERIAL0001"));
    auto device = deviceAt(0);
    // deviceAt leaves one context and one device alive in the simulator.
    EXPECT_EQ(sim::counters().contexts, 1);
    EXPECT_EQ(sim::counters().devices, 1);
    EXPECT_EQ(device->open(), 0);
    device.reset();
    // The wrapper alone keeps the context alive, so releasing it brings the context count back to
    // 0.
    EXPECT_EQ(sim::counters().contexts, 0);
}

}  // namespace
}  // namespace quorvix
