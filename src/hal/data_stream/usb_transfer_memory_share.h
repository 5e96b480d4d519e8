#pragma once

#include <cstdint>
#include <mutex>

namespace quorvix {

// The kernel bounds the memory of all usbfs transfers in flight, on every
// device together (16 MiB by default). The streaming sources of this process
// share it here: until a submission is refused for memory a source may keep
// all its transfers in flight; after a refusal each may keep an equal part of
// what was in flight then, so that a camera started last is not starved. The
// bound is learned again once no source streams. Private to the library; any thread.
class UsbTransferMemoryShare {
public:
    static UsbTransferMemoryShare& instance();

    void join();
    // Forgets a source together with the bytes it still had counted.
    void leave(uint64_t counted_bytes);
    void accepted(uint64_t bytes);
    void released(uint64_t bytes);
    // A submission refused for memory. True for the first refusal while sources stream.
    bool refused();
    // Bytes one source may keep in flight: no bound before a refusal.
    uint64_t share() const;

private:
    UsbTransferMemoryShare() = default;

    mutable std::mutex mutex_;
    uint32_t sources_ = 0;
    uint64_t in_flight_ = 0;
    uint64_t limit_ = 0;
    bool limited_ = false;
};

}  // namespace quorvix
