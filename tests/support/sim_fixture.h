#pragma once

// Base fixture of the tests that talk to the simulated camera: an empty bus at
// the start, and at the end no violation and nothing left alive.
#include <quorvix/hal/common/lib_usb_context.h>
#include <quorvix/hal/common/usb_device.h>

#include "sim/usb_sim.h"

#include <gtest/gtest.h>

#include <memory>

namespace quorvix::test {

class SimTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sim::reset()) << "a libusb context outlived the previous test"; }
    void TearDown() override { EXPECT_EQ(sim::checkClean(), ""); }

    // The device at this position of a fresh device list, in a context of its own.
    static std::shared_ptr<UsbDevice> deviceAt(std::size_t position) {
        auto context = std::make_shared<LibUsbContext>();
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context->ctx(), &list);
        std::shared_ptr<UsbDevice> device;
        if (count > 0 && position < static_cast<std::size_t>(count)) {
            libusb_device_descriptor descriptor{};
            libusb_get_device_descriptor(list[position], &descriptor);
            device = std::make_shared<UsbDevice>(context, list[position], descriptor);
        }
        if (count >= 0) libusb_free_device_list(list, 1);
        return device;
    }
};

}  // namespace quorvix::test
