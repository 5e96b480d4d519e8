#include "hal/data_stream/usb_transfer_memory_share.h"

#include <algorithm>
#include <cassert>
#include <limits>

namespace quorvix {

UsbTransferMemoryShare& UsbTransferMemoryShare::instance() {
    // Never destroyed: sources may stop during static destruction.
    static auto* share = new UsbTransferMemoryShare();
    return *share;
}

void UsbTransferMemoryShare::join() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++sources_;
}

void UsbTransferMemoryShare::leave(uint64_t counted_bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    assert(sources_ > 0 && counted_bytes <= in_flight_);
    in_flight_ -= counted_bytes;
    --sources_;
    // The limit may have been raised meanwhile: the next streams learn it anew.
    if (sources_ == 0) {
        assert(in_flight_ == 0);
        limited_ = false;
        limit_ = 0;
    }
}

void UsbTransferMemoryShare::accepted(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    in_flight_ += bytes;
}

void UsbTransferMemoryShare::released(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    assert(bytes <= in_flight_);
    in_flight_ -= bytes;
}

bool UsbTransferMemoryShare::refused() {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool first = !limited_;
    limited_ = true;
    // Completions not taken yet and transfers given back but not yet reaped
    // still count here, as the kernel still counts them.
    limit_ = in_flight_;
    ++cuts_;
    return first;
}

void UsbTransferMemoryShare::grew() {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = std::max(limit_, in_flight_);
}

UsbTransferMemoryShare::Allowance UsbTransferMemoryShare::allowance() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!limited_) return {std::numeric_limits<uint64_t>::max(), cuts_};
    assert(sources_ > 0);
    return {limit_ / sources_, cuts_};
}

}  // namespace quorvix
