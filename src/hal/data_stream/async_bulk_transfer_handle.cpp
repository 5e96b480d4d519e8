#include <quorvix/hal/data_stream/async_bulk_transfer_handle.h>

#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/common/usb_interface.h>

#include <sys/time.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace quorvix {

namespace {

// completed_ is written by completion callbacks on whichever thread handles
// libusb events, and read by the threads that wait.
int32_t loadFlag(const int32_t* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }
void storeFlag(int32_t* flag, int32_t value) { __atomic_store_n(flag, value, __ATOMIC_RELEASE); }

// Buffers of transfers abandoned in flight stay reachable here until the
// process ends, since libusb may still write into them.
void keepForever(AsyncBulkTransferHandle::BufferPtr buffer) {
    static std::mutex mutex;
    static auto* kept = new std::vector<AsyncBulkTransferHandle::BufferPtr>();
    std::lock_guard<std::mutex> lock(mutex);
    kept->push_back(std::move(buffer));
}

// libusb answers LIBUSB_ERROR_INTERRUPTED when a signal with a handler reaches
// the thread waiting in its poll, SA_RESTART or not (a profiler's SIGPROF, an
// application's SIGCHLD or SIGALRM). The transfer has not failed and its
// completion is still to come, so the waits go on: only a transfer's own status
// ends a stream, and a stop hit by a signal still waits for every transfer.
bool interruptedBySignal(int result) { return result == LIBUSB_ERROR_INTERRUPTED; }

}  // namespace

std::unique_ptr<AsyncBulkTransferHandle> UsbInterface::createAsyncBulkHandle() {
    return std::make_unique<AsyncBulkTransferHandle>();
}

AsyncBulkTransferHandle::AsyncBulkTransferHandle() : transfer_(libusb_alloc_transfer(0)) {
    if (!transfer_) throw std::runtime_error("Failed to allocate libusb transfer");
}

AsyncBulkTransferHandle::~AsyncBulkTransferHandle() {
    if (!transfer_) return;
    cancel();
    releaseTransfer();
}

void AsyncBulkTransferHandle::releaseTransfer() {
    if (!transfer_) return;
    if (inFlight()) {
        transfer_->user_data = nullptr;  // the completion then touches no handle
        keepForever(std::move(buffer_));
        Logger::Instance().error(__FILE__, __LINE__, "USB transfer destroyed in flight: left allocated, not freed");
    } else {
        libusb_free_transfer(transfer_);
    }
    transfer_ = nullptr;
}

AsyncBulkTransferHandle::AsyncBulkTransferHandle(AsyncBulkTransferHandle&& other) noexcept
    : transfer_(std::exchange(other.transfer_, nullptr)),
      buffer_(std::move(other.buffer_)),
      completed_(loadFlag(&other.completed_)),
      submit_failed_(std::exchange(other.submit_failed_, false)),
      submit_error_(std::exchange(other.submit_error_, 0)) {
    if (transfer_) transfer_->user_data = this;
    storeFlag(&other.completed_, 1);
}

AsyncBulkTransferHandle& AsyncBulkTransferHandle::operator=(AsyncBulkTransferHandle&& other) noexcept {
    if (this == &other) return *this;
    cancel();
    releaseTransfer();
    transfer_ = std::exchange(other.transfer_, nullptr);
    buffer_ = std::move(other.buffer_);
    other.buffer_.reset();
    storeFlag(&completed_, loadFlag(&other.completed_));
    submit_failed_ = std::exchange(other.submit_failed_, false);
    submit_error_ = std::exchange(other.submit_error_, 0);
    if (transfer_) transfer_->user_data = this;
    storeFlag(&other.completed_, 1);
    return *this;
}

void AsyncBulkTransferHandle::prepare(UsbInterface* usb, BufferPtr buffer, uint8_t endpoint, uint32_t timeout_ms) {
    buffer_ = std::move(buffer);
    transfer_->endpoint = endpoint;
    uint8_t* data = buffer_ ? buffer_->data() : nullptr;
    const int length = buffer_ ? static_cast<int>(buffer_->size()) : 0;
    usb->fillDataBulkTransfer(transfer_, data, length, &AsyncBulkTransferHandle::asyncBulkCallback, this,
                              timeout_ms);
}

bool AsyncBulkTransferHandle::submit(UsbInterface* usb) {
    // Cleared first, so a completion that comes in at once is not lost.
    storeFlag(&completed_, 0);
    const int result = usb->submitTransfer(transfer_);
    submit_error_ = result < 0 ? result : 0;
    if (result >= 0) {
        submit_failed_ = false;
        return true;
    }
    if (result != LIBUSB_ERROR_BUSY) {
        // libusb keeps the last completion's status and length; they must not be taken for this one.
        submit_failed_ = true;
        storeFlag(&completed_, 1);
    }
    if (result == LIBUSB_ERROR_NO_MEM) return false;
    Logger::Instance().error(__FILE__, __LINE__, "Submit transfer error: %s", libusb_error_name(result));
    return false;
}

void AsyncBulkTransferHandle::cancel() {
    if (!transfer_ || loadFlag(&completed_) != 0) return;
    const int result = libusb_cancel_transfer(transfer_);
    if (result != 0 && result != LIBUSB_ERROR_NOT_FOUND) {
        Logger::Instance().error(__FILE__, __LINE__, "Cancel transfer error: %s", libusb_error_name(result));
    }
}

void AsyncBulkTransferHandle::waitCompletion(UsbInterface* usb) {
    while (loadFlag(&completed_) == 0) {
        libusb_context* context = usb->ctx();
        // Without a device there is no context to wait on (null would be libusb's default one).
        const int result = context ? libusb_handle_events_completed(context, &completed_) : LIBUSB_ERROR_NO_DEVICE;
        if (interruptedBySignal(result)) continue;
        if (result != 0) {
            Logger::Instance().error(__FILE__, __LINE__, "Error in handle events completed: %s",
                                     libusb_error_name(result));
            return;
        }
    }
}

bool AsyncBulkTransferHandle::waitCompletionFor(UsbInterface* usb, std::chrono::milliseconds max_wait) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + max_wait;
    for (;;) {
        if (loadFlag(&completed_) != 0) return true;
        libusb_context* context = usb->ctx();
        const auto left = std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count());
        timeval wait{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
        const int result =
            context ? libusb_handle_events_timeout_completed(context, &wait, &completed_) : LIBUSB_ERROR_NO_DEVICE;
        if (result == 0) return true;
        if (interruptedBySignal(result)) {
            if (Clock::now() < deadline) continue;  // the rest of the wait is still the caller's
            return true;
        }
        Logger::Instance().error(__FILE__, __LINE__, "Error in handle events completed: %s",
                                 libusb_error_name(result));
        return false;
    }
}

TransferStatus AsyncBulkTransferHandle::status() const {
    if (loadFlag(&completed_) == 0) return TransferStatus::IN_PROGRESS;
    if (!transfer_ || submit_failed_) return TransferStatus::ERROR;
    switch (transfer_->status) {
        case LIBUSB_TRANSFER_TIMED_OUT:
            return transfer_->actual_length > 0 ? TransferStatus::COMPLETED : TransferStatus::TIMED_OUT;
        case LIBUSB_TRANSFER_CANCELLED: return TransferStatus::CANCELLED;
        case LIBUSB_TRANSFER_COMPLETED: return TransferStatus::COMPLETED;
        default: return TransferStatus::ERROR;
    }
}

AsyncBulkTransferHandle::BufferPtr AsyncBulkTransferHandle::getBuffer() {
    if (buffer_) buffer_->resize(static_cast<size_t>(actualLength()));
    return buffer_;
}

int64_t AsyncBulkTransferHandle::actualLength() const {
    if (!transfer_ || submit_failed_ || transfer_->actual_length < 0) return 0;
    return transfer_->actual_length;
}

bool AsyncBulkTransferHandle::inFlight() const { return loadFlag(&completed_) == 0; }

void LIBUSB_CALL AsyncBulkTransferHandle::asyncBulkCallback(libusb_transfer* transfer) {
    auto* handle = static_cast<AsyncBulkTransferHandle*>(transfer->user_data);
    if (handle) storeFlag(&handle->completed_, 1);
}

}  // namespace quorvix
