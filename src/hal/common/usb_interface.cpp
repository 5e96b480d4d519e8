// The device link's own state: opening and closing the device, and the
// asynchronous transfers of the streaming source, which close has to see end.
// Frames, vendor requests, discovery and the firmware upgrade have files of
// their own (usb_interface_*.cpp).
#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/common/usb_interface.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <unordered_map>

namespace quorvix {

namespace {

constexpr int kFlushReadSize = 16384;
constexpr int kFlushLimit = 12441599;
constexpr int kFlushIdleReads = 100;
// The sensor already streams when the flush runs: past this, what it reads is
// the live stream, not stale data, and start would only wait longer for less.
constexpr auto kFlushTime = std::chrono::milliseconds(20);
// How long close waits for cancelled transfers to come back before it refuses.
constexpr auto kCloseWait = std::chrono::seconds(2);
constexpr long kCloseEventWaitUs = 10000;

// Transfers filled by a link, with their owner's completion callback: libusb
// completes them through trackedCompletion, so the link knows which ones it
// still holds. Immortal: completions may come in while statics are destroyed.
struct TrackedTransfer {
    const void* link = nullptr;
    libusb_transfer_cb_fn callback = nullptr;
    bool in_flight = false;
};

struct TransferRegistry {
    std::mutex mutex;
    std::unordered_map<libusb_transfer*, TrackedTransfer> entries;
};

TransferRegistry& transferRegistry() {
    static auto* registry = new TransferRegistry;
    return *registry;
}

void LIBUSB_CALL trackedCompletion(libusb_transfer* transfer) {
    libusb_transfer_cb_fn callback = nullptr;
    {
        TransferRegistry& registry = transferRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto entry = registry.entries.find(transfer);
        if (entry != registry.entries.end()) {
            // Before the callback, which may submit the transfer again or free it.
            entry->second.in_flight = false;
            callback = entry->second.callback;
        }
    }
    if (callback) callback(transfer);
}

}  // namespace

UsbInterface::UsbInterface(std::shared_ptr<UsbDevice> device) : usb_handle_(std::move(device)) {}

UsbInterface::UsbInterface(const CameraDescription& description) : Interface(description) {}

UsbInterface::~UsbInterface() {
    std::unique_lock<std::shared_mutex> lock(device_mutex_);
    closeDevice();
    forgetTransfers(true);
}

bool UsbInterface::deviceOpen(const char* file, int line) const {
    if (usb_handle_ && usb_handle_->isOpen()) return true;
    Logger::Instance().error(file, line, usb_handle_ ? "USB not open." : "UsbInterface: usb_handle_ is null");
    return false;
}

bool UsbInterface::open() {
    std::unique_lock<std::shared_mutex> device_lock(device_mutex_);
    if (!usb_handle_) {
        Logger::Instance().error(__FILE__, __LINE__, "UsbInterface: usb_handle_ is null");
        return false;
    }
    if (usb_handle_->isOpen()) return true;
    const int opened = usb_handle_->open();
    if (opened != 0) {
        Logger::Instance().error(__FILE__, __LINE__, "UsbInterface: open failed: %s", libusb_error_name(opened));
        return false;
    }
    try {
        usb_handle_->initInterface();
    } catch (const std::exception& e) {
        // A camera whose interface cannot be set up is of no use open.
        Logger::Instance().warn(__FILE__, __LINE__, "UsbInterface: initInterface failed: %s", e.what());
        usb_handle_->close();
        return false;
    }
    return true;
}

void UsbInterface::close() {
    std::unique_lock<std::shared_mutex> lock(device_mutex_);
    closeDevice();
}

bool UsbInterface::closeDevice() {
    if (!usb_handle_ || !usb_handle_->isOpen()) return true;
    // libusb never completes a transfer whose device was closed under it: its
    // owner would wait for it for ever.
    if (!endTransfers()) {
        Logger::Instance().error(__FILE__, __LINE__, "UsbInterface: close refused, transfers still in flight");
        return false;
    }
    usb_handle_->close();
    forgetTransfers(false);
    return true;
}

bool UsbInterface::endTransfers() {
    TransferRegistry& registry = transferRegistry();
    const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
    for (;;) {
        bool flying = false;
        {
            // Held while cancelling: a transfer in flight cannot complete, and so
            // cannot be freed, before its cancellation is asked.
            std::lock_guard<std::mutex> lock(registry.mutex);
            for (auto& entry : registry.entries) {
                if (entry.second.link != this || !entry.second.in_flight) continue;
                flying = true;
                libusb_cancel_transfer(entry.first);  // NOT_FOUND once it is already ending
            }
        }
        if (!flying) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The owner's thread may be handling events too; either of us runs the callbacks.
        struct timeval wait = {0, kCloseEventWaitUs};
        usb_handle_->handleSubmittedTransferTimeout(&wait);
    }
}

void UsbInterface::forgetTransfers(bool destroyed) {
    TransferRegistry& registry = transferRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (auto it = registry.entries.begin(); it != registry.entries.end();) {
        if (it->second.link != this) {
            ++it;
        } else if (!it->second.in_flight) {
            it = registry.entries.erase(it);
        } else {
            if (destroyed) it->second.link = nullptr;
            ++it;
        }
    }
}

bool UsbInterface::isOpen() const {
    std::shared_lock<std::shared_mutex> lock(device_mutex_);
    return usb_handle_ && usb_handle_->isOpen();
}

bool UsbInterface::isConnected() const {
    std::shared_lock<std::shared_mutex> lock(device_mutex_);
    return usb_handle_ && usb_handle_->isOpen() && usb_handle_->checkConnectionStatus() >= 0;
}

bool UsbInterface::isBusy(std::shared_ptr<UsbDevice> device) {
    if (!device || device->claimInterface(0) != 0) {
        Logger::Instance().info(__FILE__, __LINE__, "Camera interface is busy");
        return true;
    }
    // An open device holds interface 0 from its own open: keep that claim.
    return false;
}

std::vector<uint8_t> UsbInterface::getEpCommAddress() const {
    std::shared_lock<std::shared_mutex> lock(device_mutex_);
    if (!usb_handle_ || !usb_handle_->isOpen()) return {};
    return usb_handle_->getInfo().data_in_endpoints;
}

void UsbInterface::flushEndpointBuffer(uint8_t endpoint) {
    std::shared_lock<std::shared_mutex> device_lock(device_mutex_);
    if (!deviceOpen(__FILE__, __LINE__)) return;
    Logger::Instance().debug(__FILE__, __LINE__, "Data Transfer: Try to flush");
    std::vector<uint8_t> buffer(kFlushReadSize);
    int total = 0;
    int idle_reads = 0;  // reads in a row that brought nothing
    const auto deadline = std::chrono::steady_clock::now() + kFlushTime;
    for (;;) {
        int transferred = 0;
        const int result = usb_handle_->bulkTransfer(endpoint, buffer.data(), kFlushReadSize, &transferred, 1);
        transferred = std::max(0, transferred);
        idle_reads = transferred > 0 ? 0 : idle_reads + 1;
        if (result == 0 && transferred > 0) {
            Logger::Instance().debug(__FILE__, __LINE__, "Flushed %d bytes from endpoint: %02x\n", transferred,
                                     endpoint);
        }
        total += transferred;
        if (total > kFlushLimit) break;
        if (result != 0 && result != LIBUSB_ERROR_OVERFLOW) break;
        // A device that answers nothing but empty packets must not hold the start for ever.
        if (idle_reads >= kFlushIdleReads) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    Logger::Instance().debug(__FILE__, __LINE__, "Total of {%d} bytes flushed", total);
}

UsbTransferPtr UsbInterface::createAsyncBulkTransfer() {
    UsbTransferPtr transfer(libusb_alloc_transfer(0));
    if (!transfer) Logger::Instance().error(__FILE__, __LINE__, "libusb_alloc_transfer Failed");
    return transfer;
}

void UsbInterface::fillDataBulkTransfer(libusb_transfer* transfer, uint8_t* buffer, int length,
                                        libusb_transfer_cb_fn callback, void* user_data, uint32_t timeout_ms) {
    std::shared_lock<std::shared_mutex> device_lock(device_mutex_);
    if (!transfer || !deviceOpen(__FILE__, __LINE__)) return;
    usb_handle_->fillBulkTransfer(transfer, buffer, length, &trackedCompletion, user_data, timeout_ms);
    transfer->flags &= static_cast<uint8_t>(~(LIBUSB_TRANSFER_FREE_BUFFER | LIBUSB_TRANSFER_FREE_TRANSFER));
    TransferRegistry& registry = transferRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    TrackedTransfer& tracked = registry.entries[transfer];
    tracked.link = this;
    tracked.callback = callback;
}

int UsbInterface::submitTransfer(libusb_transfer* transfer) {
    std::shared_lock<std::shared_mutex> device_lock(device_mutex_);
    if (!deviceOpen(__FILE__, __LINE__)) return LIBUSB_ERROR_NO_DEVICE;
    TransferRegistry& registry = transferRegistry();
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto entry = registry.entries.find(transfer);
        // A transfer filled before the last close names a handle that is gone.
        if (entry == registry.entries.end() || entry->second.link != this) {
            Logger::Instance().error(__FILE__, __LINE__, "submitTransfer: transfer not filled by this link");
            return LIBUSB_ERROR_NOT_FOUND;
        }
        // Marked first: the completion may run on another thread before submit returns.
        entry->second.in_flight = true;
    }
    const int result = usb_handle_->submitTransfer(transfer);
    if (result != 0 && result != LIBUSB_ERROR_BUSY) {
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.entries[transfer].in_flight = false;
    }
    return result;
}

int UsbInterface::handleSubmittedTransferTimeout(struct timeval* timeout) {
    if (!usb_handle_) return LIBUSB_ERROR_NO_DEVICE;
    return usb_handle_->handleSubmittedTransferTimeout(timeout);
}

int UsbInterface::handleEvents() {
    struct timeval zero = {0, 0};
    return handleSubmittedTransferTimeout(&zero);
}

libusb_context* UsbInterface::ctx() const { return usb_handle_ ? usb_handle_->ctx() : nullptr; }

int UsbInterface::clearHalt(uint8_t endpoint) {
    std::shared_lock<std::shared_mutex> device_lock(device_mutex_);
    if (!deviceOpen(__FILE__, __LINE__)) return LIBUSB_ERROR_NO_DEVICE;
    return usb_handle_->clearHalt(endpoint);
}

}  // namespace quorvix
