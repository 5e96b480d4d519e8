#pragma once

#include <cstdint>
#include <mutex>

namespace quorvix {

// The kernel bounds the memory of all usbfs transfers in flight, of every
// process and on every device together (16 MiB by default). The streaming
// sources of this process share what it gives them here. Until a submission is refused for memory a source may keep
// all its transfers in flight. A refusal within a source's part is a cut: each
// source may then keep an equal part of what was in flight, and gives back its
// excess at once, so that a camera started last gets its transfers within its
// FIFO's time. A source kept below its count tries one more now and then; one
// accepted raises everyone's part. The bound is learned again once no source
// streams. Private to the library; any thread.
class UsbTransferMemoryShare {
public:
    struct Allowance {
        uint64_t bytes;  // one source may keep in flight: no bound before a refusal
        uint64_t cuts;   // refusals so far: a source that sees it change keeps no more than its part
    };

    static UsbTransferMemoryShare& instance();

    void join();
    // Forgets a source together with the bytes it still had counted.
    void leave(uint64_t counted_bytes);
    void accepted(uint64_t bytes);
    void released(uint64_t bytes);
    // A submission within the source's part refused for memory: a cut. True
    // for the first refusal while sources stream.
    bool refused();
    // A submission beyond the source's part was accepted: the kernel allows at
    // least what is in flight now.
    void grew();
    Allowance allowance() const;

private:
    UsbTransferMemoryShare() = default;

    mutable std::mutex mutex_;
    uint32_t sources_ = 0;
    uint64_t in_flight_ = 0;
    uint64_t limit_ = 0;
    uint64_t cuts_ = 0;
    bool limited_ = false;
};

}  // namespace quorvix
