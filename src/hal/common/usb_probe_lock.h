#pragma once

#include <cstdint>
#include <mutex>

namespace quorvix {

// Holds the process's probe lock of one camera model for its lifetime: a probe
// opens each device of its model to read the serial, and would find busy (or
// hold against the other) a device that another probe or open of the model has
// open but not yet held. Never destroyed; any thread; never across application code.
class UsbProbeLock {
public:
    UsbProbeLock(uint16_t vendor_id, uint16_t product_id);
    UsbProbeLock(const UsbProbeLock&) = delete;
    UsbProbeLock& operator=(const UsbProbeLock&) = delete;

private:
    std::lock_guard<std::mutex> lock_;
};

}  // namespace quorvix
