#pragma once

#include <cstdint>

namespace quorvix {

// USB identifiers of the DEZ3 kit, which the device link knows as well as its
// camera class: discovery reads the firmware version of the devices that carry them.
constexpr uint16_t kDez3VendorId = 0x04B4;
constexpr uint16_t kDez3ProductId = 0x00F4;

}  // namespace quorvix
