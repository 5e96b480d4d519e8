#include "hal/common/usb_probe_lock.h"

#include <map>
#include <utility>

namespace quorvix {

namespace {

// One mutex per model, made on first use; a map node never moves.
std::mutex& probeMutexOf(uint16_t vendor_id, uint16_t product_id) {
    static auto* registry_mutex = new std::mutex();
    static auto* mutexes = new std::map<std::pair<uint16_t, uint16_t>, std::mutex>();
    std::lock_guard<std::mutex> lock(*registry_mutex);
    return (*mutexes)[{vendor_id, product_id}];
}

}  // namespace

UsbProbeLock::UsbProbeLock(uint16_t vendor_id, uint16_t product_id) : lock_(probeMutexOf(vendor_id, product_id)) {}

}  // namespace quorvix
