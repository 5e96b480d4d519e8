#pragma once

#include <cstdint>

namespace quorvix {

// The Deduvoder DEZ3 camera model. Discovery reads the firmware version of the
// devices that carry its identifiers.
class DeduvoderDez3Camera {
public:
    static constexpr uint16_t vendor_id = 0x04B4;
    static constexpr uint16_t product_id = 0x00F4;
};

}  // namespace quorvix
