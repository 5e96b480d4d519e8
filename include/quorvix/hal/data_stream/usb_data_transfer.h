#pragma once

#include <quorvix/base/define/export.h>
#include <quorvix/hal/data_stream/async_bulk_transfer_handle.h>
#include <quorvix/hal/data_stream/data_transfer.h>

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
// After a transfer error the thread ends on its own; stop still cleans up.
// A submission refused for memory (the kernel's usbfs limit, shared by every
// camera of the process) is a shortage, not an error: the transfer waits and
// is submitted again when the source's share of the memory allows.
class QUORVIX_EXPORT UsbDataTransfer : public DataTransfer {
public:
    // A transfer count of 0 is taken as 1.
    UsbDataTransfer(std::shared_ptr<UsbInterface> usb, uint32_t buffer_size, uint8_t transfer_count,
                    UsbDataTransferEndpoint endpoint);
    ~UsbDataTransfer() override;

    // Drains stale data, submits the transfers and starts the transfer thread.
    // Without a valid data endpoint it logs an error and stays idle. Throws
    // when a transfer cannot be allocated (stop then releases what was made).
    void start() override;
    // Cancels and awaits every transfer, joins the thread and frees the
    // transfers; a transfer that cannot be awaited is left allocated, not freed.
    void stop() override;
    void flush() override;

private:
    void transferLoop();
    void runLoop();
    void releaseHandles();
    // Submits handle i, or sets it aside when the memory is short.
    void submitOrPark(size_t i);
    void submitParked();
    bool withinShare() const;
    void leaveShare();

    std::shared_ptr<UsbInterface> usb_interface_;
    std::vector<std::unique_ptr<AsyncBulkTransferHandle>> handles_;
    std::thread transfer_thread_;
    // Transfer thread only, once started: handles in flight in submission order
    // (the endpoint fills them in that order), and those waiting for memory.
    std::deque<size_t> in_flight_;
    std::deque<size_t> parked_;
    std::vector<bool> counted_;  // accepted and counted in the process's transfer memory share
    bool sharing_ = false;
    uint32_t buffer_size_;
    uint32_t timeout_ms_ = 500;
    uint8_t endpoint_address_ = 0;
    uint8_t transfer_count_;
    bool has_endpoint_ = false;
};

}  // namespace quorvix
