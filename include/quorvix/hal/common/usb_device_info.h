#pragma once

#include <cstdint>
#include <vector>

namespace quorvix {

// The camera's vendor-specific interface as found on a device: its number and
// the addresses of its command and data endpoints. Empty until found.
struct UsbDeviceInfo {
    uint8_t interface_number = 0;
    uint8_t command_in_endpoint = 0;   // bulk IN, control-frame answers
    uint8_t command_out_endpoint = 0;  // bulk OUT, control-frame requests
    std::vector<uint8_t> data_in_endpoints;  // bulk IN, event stream, in the order found
};

}  // namespace quorvix
