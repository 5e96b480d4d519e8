#pragma once

#include <quorvix/base/define/export.h>
#include <quorvix/hal/data_stream/async_bulk_transfer_handle.h>
#include <quorvix/hal/data_stream/data_transfer.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

namespace quorvix {

class UsbInterface;

// Which entry of the device's data IN endpoint list a source reads.
enum UsbDataTransferEndpoint : uint8_t {
    EP_DATA_IN_0 = 0x52,
    EP_DATA_IN_1 = 0x53,
};

// The raw-buffer source of a USB camera: a fixed set of asynchronous bulk
// transfers kept in flight on one data endpoint, and a transfer thread that
// takes their completions in submission order, delivers each filled buffer and
// resubmits with a fresh pool buffer. Owned by its pipeline; start, stop and
// the destructor run on the owner's thread, deliveries on the transfer thread.
// After a transfer error the thread delivers what the failed transfer received
// and ends on its own; stop still cleans up.
// A submission refused for memory (the kernel's usbfs limit, shared by every
// camera of the process) is a shortage, not an error: the transfer waits and
// is submitted again when the source's share of the memory allows; a source
// over its share after another was refused cancels its latest transfers and
// decodes what they received; one below its count tries to grow back.
class QUORVIX_EXPORT UsbDataTransfer : public DataTransfer {
public:
    // A transfer count of 0 is taken as 1.
    UsbDataTransfer(std::shared_ptr<UsbInterface> usb, uint32_t buffer_size, uint8_t transfer_count,
                    UsbDataTransferEndpoint endpoint);
    ~UsbDataTransfer() override;

    // Drains stale data, submits the transfers and starts the transfer thread.
    // Without a valid data endpoint, or when the device refuses a first
    // submission (other than for memory, a shortage), it logs an error, releases
    // what it made and answers false. Throws when a transfer cannot be
    // allocated (stop then releases what was made).
    bool start() override;
    // Cancels and awaits every transfer, joins the thread and frees the
    // transfers; a transfer that cannot be awaited is left allocated, not freed.
    // What the transfers received and the thread had not delivered is delivered
    // here, in stream order, so that the owner can count what the stop leaves.
    void stop() override;
    void flush() override;

private:
    enum class Submission { ACCEPTED, SHORT_OF_MEMORY, FAILED };

    void transferLoop();
    void runLoop();
    // stop's work; leftovers are delivered only for a stop, not for a start after a failed run.
    void endTransfers(bool hand_on_leftovers);
    void releaseHandles(bool hand_on_leftovers);
    // Submits handle i, or sets it aside when the source keeps all it may;
    // false when the device refused it (the stream ends at its turn).
    bool submitOrPark(size_t i);
    // beyond: one more than the source may keep, a try to grow back.
    Submission submit(size_t i, bool beyond);
    void submitParked();
    // Follows the share's part; after a cut, gives back what exceeds it.
    void followShare();
    void uncount(size_t i);
    size_t live() const { return in_flight_.size() - giving_back_; }
    void leaveShare();

    std::shared_ptr<UsbInterface> usb_interface_;
    std::vector<std::unique_ptr<AsyncBulkTransferHandle>> handles_;
    std::thread transfer_thread_;
    // Transfer thread only, once started: handles in flight in submission order
    // (the endpoint fills them in that order), and those waiting for memory.
    std::deque<size_t> in_flight_;
    std::deque<size_t> parked_;
    std::vector<bool> counted_;     // accepted and counted in the process's transfer memory share
    std::vector<bool> given_back_;  // cancelled after a cut, its turn not taken yet
    size_t giving_back_ = 0;
    size_t allowed_ = 0;  // transfers the source may keep in flight
    uint64_t cuts_seen_ = 0;
    std::chrono::steady_clock::time_point next_growth_;
    bool sharing_ = false;
    uint32_t buffer_size_;
    uint32_t timeout_ms_ = 500;
    uint8_t endpoint_address_ = 0;
    uint8_t transfer_count_;
    bool has_endpoint_ = false;
};

}  // namespace quorvix
