#pragma once

#include <quorvix/base/define/export.h>

#include <libusb-1.0/libusb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorvix {

class UsbInterface;

// State of one asynchronous transfer, as status() reports it.
enum class TransferStatus : int32_t {
    COMPLETED = 0,    // finished, or timed out after at least one byte
    TIMED_OUT = 1,    // timed out without a byte
    ERROR = 2,        // any other end (error, stall, device gone, overflow), or a refused submission
    CANCELLED = 3,
    IN_PROGRESS = 4,  // in flight
};

// One libusb bulk transfer with the pool buffer it fills and its completion
// flag. No threads of its own: completion is seen by running libusb's event
// handling in waitCompletion. Made by UsbInterface::createAsyncBulkHandle and
// owned by the streaming source; never destroyed, moved or prepared while in flight.
class QUORVIX_EXPORT AsyncBulkTransferHandle {
public:
    using Buffer = std::vector<uint8_t>;
    using BufferPtr = std::shared_ptr<Buffer>;

    // Throws std::runtime_error when libusb cannot allocate a transfer.
    AsyncBulkTransferHandle();
    ~AsyncBulkTransferHandle();
    AsyncBulkTransferHandle(AsyncBulkTransferHandle&& other) noexcept;
    AsyncBulkTransferHandle& operator=(AsyncBulkTransferHandle&& other) noexcept;
    AsyncBulkTransferHandle(const AsyncBulkTransferHandle&) = delete;
    AsyncBulkTransferHandle& operator=(const AsyncBulkTransferHandle&) = delete;

    // The transfer asks for exactly buffer->size() bytes.
    void prepare(UsbInterface* usb, BufferPtr buffer, uint8_t endpoint, uint32_t timeout_ms);
    // False (logged) when libusb refuses; the handle then reports ERROR with no
    // data until the next accepted submission, except for a transfer already in
    // flight (BUSY), which stays in flight. A refusal for memory is not logged:
    // it is a shortage the owner reports once.
    bool submit(UsbInterface* usb);
    // The last submission was refused for lack of transfer memory (LIBUSB_ERROR_NO_MEM).
    bool refusedForMemory() const { return submit_failed_ && submit_error_ == LIBUSB_ERROR_NO_MEM; }
    // Asks libusb to cancel a transfer in flight; does not wait.
    void cancel();
    // Runs event handling on the link's context until this transfer completes
    // (its own timeout bounds the wait); an event-handling error ends it early,
    // a signal that interrupts the wait does not.
    void waitCompletion(UsbInterface* usb);
    // One round of event handling of at most max_wait (none when the transfer
    // is not in flight), so that the caller can look at other things meanwhile.
    // False when event handling failed (logged as waitCompletion does); a
    // signal that interrupts it is waited through, up to max_wait.
    bool waitCompletionFor(UsbInterface* usb, std::chrono::milliseconds max_wait);
    TransferStatus status() const;
    // The buffer cut to the received length; the handle keeps its reference.
    BufferPtr getBuffer();
    int64_t actualLength() const;
    bool inFlight() const;

    static void LIBUSB_CALL asyncBulkCallback(libusb_transfer* transfer);

private:
    // Frees the transfer, or, while libusb still owns it, leaves it and its
    // buffer allocated for good: libusb writes into both when it completes.
    void releaseTransfer();

    libusb_transfer* transfer_ = nullptr;
    BufferPtr buffer_;
    int32_t completed_ = 1;  // shared with libusb's event handling: atomic access only
    bool submit_failed_ = false;
    int submit_error_ = 0;
};

}  // namespace quorvix
