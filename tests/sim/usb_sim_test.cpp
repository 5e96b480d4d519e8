// The simulated camera's own behaviour where the driver relies on libusb and
// the kernel: claims, references, misuse detection and the sensor's registers.
#include "sim/usb_sim.h"
#include "sim/usb_sim_c.h"

#include <libusb-1.0/libusb.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace quorvix::sim {
namespace {

// Each test starts from a bus reset to one EVK4 camera, with a live context and a device list
// holding that camera; TearDown frees both before checking the bus, so a handle, claim or device
// reference a test leaves alive fails there.
class UsbSimTest : public testing::Test {
protected:
    void SetUp() override {
        // reset() is refused while a context lives, so a context leaked by an earlier test fails
        // the assertion here.
        ASSERT_TRUE(reset());
        camera_ = addDevice(cameraSpec(Model::Evk4, "SERIAL0001"));
        ASSERT_EQ(libusb_init(&ctx_), 0);
        ASSERT_EQ(libusb_get_device_list(ctx_, &list_), 1);
    }
    void TearDown() override {
        // Guarded because SetUp may stop before the list is made; the 1 also unreferences the
        // listed devices, which checkClean would otherwise count as live.
        if (list_) libusb_free_device_list(list_, 1);
        libusb_exit(ctx_);
        // Violations are cleared first so that tests provoking misuse on purpose pass; checkClean
        // then reports only objects still alive.
        clearViolations();
        EXPECT_EQ(checkClean(), "");
    }

    // Opens the fixture's one camera; on failure the EXPECT records it and a null handle comes
    // back. The caller must close the handle before TearDown.
    libusb_device_handle* open() {
        libusb_device_handle* handle = nullptr;
        EXPECT_EQ(libusb_open(list_[0], &handle), 0);
        return handle;
    }

    std::shared_ptr<Device> camera_;
    libusb_context* ctx_ = nullptr;
    libusb_device** list_ = nullptr;
};

// Two handles on one device: a repeated claim on the holding handle succeeds, while the other
// handle gets BUSY until the first is closed.
TEST_F(UsbSimTest, ClaimsFollowTheKernel) {
    libusb_device_handle* first = open();
    libusb_device_handle* second = open();
    EXPECT_EQ(libusb_claim_interface(first, 0), 0);
    EXPECT_EQ(libusb_claim_interface(first, 0), 0);
    EXPECT_EQ(libusb_claim_interface(second, 0), LIBUSB_ERROR_BUSY);
    // Interface 5 is not in the camera layout; the second handle holds no claim to release or
    // switch, and alternate setting 1 is not in the layout, so all three answer NOT_FOUND.
    EXPECT_EQ(libusb_claim_interface(first, 5), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_release_interface(second, 0), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_set_interface_alt_setting(second, 0, 0), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_set_interface_alt_setting(first, 0, 1), LIBUSB_ERROR_NOT_FOUND);
    // A claim held elsewhere also guards the interface's endpoints.
    uint8_t byte = 0;
    int transferred = 0;
    // 0x82 is a data endpoint of interface 0, which the first handle holds; 0x8F is no endpoint of
    // the layout, and 0x80 is endpoint 0, which no bulk transfer may use. The 1 ms time-outs keep
    // a failing case short.
    EXPECT_EQ(libusb_bulk_transfer(second, 0x82, &byte, 1, &transferred, 1), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_bulk_transfer(first, 0x8F, &byte, 1, &transferred, 1), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_bulk_transfer(first, 0x80, &byte, 1, &transferred, 1), LIBUSB_ERROR_INVALID_PARAM);
    // Closing releases what the handle held.
    libusb_close(first);
    EXPECT_EQ(libusb_claim_interface(second, 0), 0);
    libusb_close(second);
    EXPECT_TRUE(violations().empty());
}

// Two kinds of misuse, a claim on a closed handle and a bulk read without a claim, each answer an
// error and record one violation, in the order they happened.
TEST_F(UsbSimTest, MisuseIsRecordedNotCrashed) {
    libusb_device_handle* handle = open();
    libusb_close(handle);
    EXPECT_EQ(libusb_claim_interface(handle, 0), LIBUSB_ERROR_INVALID_PARAM);
    uint8_t byte = 0;
    int transferred = 0;
    libusb_device_handle* again = open();
    EXPECT_EQ(libusb_bulk_transfer(again, 0x82, &byte, 1, &transferred, 1), LIBUSB_ERROR_TIMEOUT);
    libusb_close(again);
    const auto seen = violations();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].find("closed handle"), std::string::npos);
    EXPECT_NE(seen[1].find("without a claim"), std::string::npos);
}

// The extra reference keeps one device object of the second context alive past libusb_exit, which
// is the one violation; unreferencing it afterwards lets TearDown find nothing live.
TEST_F(UsbSimTest, ContextEndWithLiveDevicesIsAViolation) {
    libusb_context* other = nullptr;
    ASSERT_EQ(libusb_init(&other), 0);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(other, &list), 1);
    libusb_device* kept = libusb_ref_device(list[0]);
    libusb_free_device_list(list, 1);
    // The same physical device is a different object in each context.
    EXPECT_NE(kept, list_[0]);
    libusb_exit(other);
    ASSERT_EQ(violations().size(), 1u);
    libusb_unref_device(kept);
}

// After the unplug the claimed handle stays open but every transfer fails with NO_DEVICE, and the
// bus lists no device.
TEST_F(UsbSimTest, UnplugAndReplug) {
    libusb_device_handle* handle = open();
    ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
    camera_->unplug();
    uint8_t byte = 0;
    // A standard GET_DESCRIPTOR request for the device descriptor, reading its first byte,
    // bLength, which is 18 on a device that answers.
    EXPECT_EQ(libusb_control_transfer(handle, 0x80, 6, 0x0100, 0, &byte, 1, 1000), LIBUSB_ERROR_NO_DEVICE);
    libusb_device** list = nullptr;
    EXPECT_EQ(libusb_get_device_list(ctx_, &list), 0);
    libusb_free_device_list(list, 1);
    camera_->replug();
    // After the replug, the old handle and the old device object still fail; only a new list's new
    // object opens.
    EXPECT_EQ(libusb_control_transfer(handle, 0x80, 6, 0x0100, 0, &byte, 1, 1000), LIBUSB_ERROR_NO_DEVICE);
    libusb_device_handle* stale = nullptr;
    EXPECT_EQ(libusb_open(list_[0], &stale), LIBUSB_ERROR_NO_DEVICE);
    ASSERT_EQ(libusb_get_device_list(ctx_, &list), 1);
    EXPECT_NE(list[0], list_[0]);
    libusb_device_handle* fresh = nullptr;
    ASSERT_EQ(libusb_open(list[0], &fresh), 0);
    EXPECT_EQ(libusb_control_transfer(fresh, 0x80, 6, 0x0100, 0, &byte, 1, 1000), 1);
    EXPECT_EQ(byte, 18);
    libusb_close(fresh);
    libusb_free_device_list(list, 1);
    // The dead handle must still be closed, or TearDown counts it as alive.
    libusb_close(handle);
}

// The order starts as camera_, second, third; moving third to 0 gives third, camera_, second, and
// position 99 clamps camera_ to the end, giving third, second, camera_.
TEST_F(UsbSimTest, ListsFollowTheBusOrder) {
    auto second = addDevice(cameraSpec(Model::Halo, "SERIAL0002"));
    auto third = addDevice(foreignSpec(0x1234, 0x5678));
    moveDevice(*third, 0);
    moveDevice(*camera_, 99);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx_, &list), 3);
    std::vector<uint16_t> vendors;
    for (int i = 0; i < 3; ++i) {
        libusb_device_descriptor descriptor{};
        ASSERT_EQ(libusb_get_device_descriptor(list[i], &descriptor), 0);
        vendors.push_back(descriptor.idVendor);
    }
    EXPECT_EQ(vendors, (std::vector<uint16_t>{0x1234, 0x04B5, 0x04B4}));
    // list_ was made before the moves, and the context still hands out the same object for
    // camera_.
    EXPECT_EQ(list[2], list_[0]) << "moving keeps the device object of the context";
    libusb_free_device_list(list, 1);
}

// poke changes a register without logging it; resetRegisters puts back the power-on values.
TEST_F(UsbSimTest, RegisterFileStartsFromTheSensorResetValues) {
    EXPECT_EQ(camera_->peek(0x0014), 0xA0401806u);
    EXPECT_EQ(camera_->peek(0x7004), 0x400u);
    EXPECT_EQ(camera_->peek(0x4058), 0x00FF0000u);
    EXPECT_EQ(camera_->peek(0xF128), 0u);
    camera_->poke(0x0014, 1);
    camera_->resetRegisters();
    EXPECT_EQ(camera_->peek(0x0014), 0xA0401806u);
}

// Writes go through vendor request 0xA1 and reads through 0xA0, with the address truncated to 16
// bits in wValue and the value as 4 host-order bytes.
TEST_F(UsbSimTest, FlagBitsSetByTheSensor) {
    libusb_device_handle* handle = open();
    ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
    auto write = [&](uint32_t address, uint32_t value) {
        uint8_t bytes[4];
        std::memcpy(bytes, &value, 4);
        return libusb_control_transfer(handle, 0x40, 0xA1, static_cast<uint16_t>(address), 0, bytes, 4, 1000);
    };
    auto read = [&](uint32_t address) {
        uint32_t value = 0;
        // The result is ignored, so a failed read shows up as 0.
        libusb_control_transfer(handle, 0xC0, 0xA0, static_cast<uint16_t>(address), 0,
                                reinterpret_cast<uint8_t*>(&value), 4, 1000);
        return value;
    };
    // The window-done bit follows the enable bit.
    write(0x34, 1);
    EXPECT_EQ(read(0x34), 3u);
    write(0x34, 0);
    EXPECT_EQ(read(0x34), 0u);
    write(0x34, 2);
    EXPECT_EQ(read(0x34), 0u) << "the host cannot set it";
    // The trail filter's init-done bit: set two reads after the request, never by the host.
    camera_->setFlagRule(flagRule(StatusFlag::TrailFilterInitDone, 2));
    write(0xD0C4, 0x4);
    EXPECT_EQ(read(0xD0C4), 0u);
    write(0xD0C4, 0x5);
    EXPECT_EQ(read(0xD0C4), 1u);
    EXPECT_EQ(read(0xD0C4), 1u);
    EXPECT_EQ(read(0xD0C4), 5u);
    write(0xD0C4, 0x5);  // a new request starts over
    EXPECT_EQ(read(0xD0C4), 1u);
    // Never: the host's 1 does not stick either.
    camera_->setFlagRule(flagRule(StatusFlag::RoiWindowDone, kNever));
    write(0x34, 3);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(read(0x34), 1u);
    // The anti-flicker init-done bit is set from power-on, here after one read; host writes leave it.
    EXPECT_EQ(camera_->peek(0xC0C4), 0u);
    camera_->setFlagRule(flagRule(StatusFlag::AntiFlickerInitDone, 1));
    EXPECT_EQ(read(0xC0C4), 0u);
    EXPECT_EQ(read(0xC0C4), 4u);
    write(0xC0C4, 0x1);
    EXPECT_EQ(read(0xC0C4), 5u);
    camera_->setFlagRule(flagRule(StatusFlag::AntiFlickerInitDone, kNever));
    write(0xC0C4, 0x5);
    EXPECT_EQ(read(0xC0C4), 1u);
    camera_->resetRegisters();
    EXPECT_EQ(read(0xC0C4), 4u) << "reset restores the power-on rule";
    // Every write and read above was logged through the vendor path, with times that never go
    // backwards.
    const auto log = camera_->accessLog();
    ASSERT_FALSE(log.empty());
    for (std::size_t i = 1; i < log.size(); ++i) EXPECT_LE(log[i - 1].time_ns, log[i].time_ns);
    libusb_close(handle);
}

// SetUp's camera is the first device, so the DEZ3 (model 3) makes two. Kind 9 (NotImplemented) is
// a valid fault kind and 99 is not; flag 1 is the trail filter, while flag 3 names no flag.
TEST_F(UsbSimTest, CApi) {
    const int id = qvxsim_add_camera(3, "DZ0000000002");
    ASSERT_GT(id, 0);
    EXPECT_EQ(qvxsim_device_count(), 2);
    EXPECT_EQ(qvxsim_poke(id, 0x10, 5), 0);
    uint32_t value = 0;
    EXPECT_EQ(qvxsim_peek(id, 0x10, &value), 0);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(qvxsim_peek(999, 0x10, &value), -1);
    EXPECT_EQ(qvxsim_live_contexts(), 1);
    EXPECT_EQ(qvxsim_reset(), -1);  // a context is alive
    EXPECT_EQ(qvxsim_inject_frame_fault(id, 9, 0, -1, -1, 0, 1), 0);
    EXPECT_EQ(qvxsim_inject_frame_fault(id, 99, 0, -1, -1, 0, 1), -1);
    EXPECT_EQ(qvxsim_set_flag_rule(id, 1, -1), 0);
    EXPECT_EQ(qvxsim_set_flag_rule(id, 3, 0), -1);
    EXPECT_STREQ(qvxsim_violation(0), "");
}

}  // namespace
}  // namespace quorvix::sim
