#pragma once

#include <libusb-1.0/libusb.h>

#include <cstdint>

namespace quorvix {

// Request types of the camera's vendor requests on endpoint 0 (registers,
// calibration data, the firmware updater).
constexpr uint8_t kVendorIn = LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR;
constexpr uint8_t kVendorOut = LIBUSB_ENDPOINT_OUT | LIBUSB_REQUEST_TYPE_VENDOR;

}  // namespace quorvix
