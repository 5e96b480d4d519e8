#include <quorvix/hal/data_stream/usb_data_transfer.h>

#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/common/usb_interface.h>

#include "hal/data_stream/usb_transfer_memory_share.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace quorvix {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kPoolBuffers = 10;
// How often stop cancels and waits again for a transfer still in flight before
// it gives up on it.
constexpr int kStopWaitRounds = 5;
// With no transfer accepted there is no completion to wait for: how long the
// loop sleeps before it asks for memory again.
constexpr auto kShortageRetry = std::chrono::milliseconds(5);
// The longest the loop waits for a completion before it looks at the share: a
// stream that starts short of memory gets the others' excess within about this.
constexpr auto kShareLook = std::chrono::milliseconds(20);
// After a cut or a refused try to grow, the next try to keep one more transfer;
// after an accepted one, the next comes sooner, leaving the others time to try too.
constexpr auto kGrowthRetry = std::chrono::seconds(1);
constexpr auto kGrowthStep = std::chrono::milliseconds(100);

}  // namespace

UsbDataTransfer::UsbDataTransfer(std::shared_ptr<UsbInterface> usb, uint32_t buffer_size, uint8_t transfer_count,
                                 UsbDataTransferEndpoint endpoint)
    : DataTransfer(buffer_size, kPoolBuffers),
      usb_interface_(std::move(usb)),
      buffer_size_(buffer_size),
      transfer_count_(transfer_count == 0 ? 1 : transfer_count) {
    if (endpoint != EP_DATA_IN_0 && endpoint != EP_DATA_IN_1) {
        Logger::Instance().error(__FILE__, __LINE__, "Invalid endpoint number!");
        return;
    }
    const std::vector<uint8_t> endpoints = usb_interface_ ? usb_interface_->getEpCommAddress() : std::vector<uint8_t>{};
    const size_t index = endpoint == EP_DATA_IN_0 ? 0 : 1;
    if (index < endpoints.size()) {
        endpoint_address_ = endpoints[index];
        has_endpoint_ = true;
    }
}

UsbDataTransfer::~UsbDataTransfer() { stop(); }

void UsbDataTransfer::flush() {
    if (has_endpoint_) usb_interface_->flushEndpointBuffer(endpoint_address_);
}

bool UsbDataTransfer::start() {
    if (running_.load() == 1) return true;
    // A run that ended on a transfer error still has its thread and transfers;
    // what they hold belongs to that run, not to this one's head.
    if (transfer_thread_.joinable() || !handles_.empty()) endTransfers(false);
    if (!has_endpoint_) {
        Logger::Instance().error(__FILE__, __LINE__, "USB data transfer: no valid data endpoint, not streaming");
        return false;
    }
    running_.exchange(1);
    flush();
    releaseHandles(false);
    for (uint8_t i = 0; i < transfer_count_; ++i) handles_.push_back(usb_interface_->createAsyncBulkHandle());
    in_flight_.clear();
    parked_.clear();
    counted_.assign(handles_.size(), false);
    given_back_.assign(handles_.size(), false);
    giving_back_ = 0;
    UsbTransferMemoryShare& share = UsbTransferMemoryShare::instance();
    share.join();
    sharing_ = true;
    // A stream that starts while others are short keeps its part from the first submission.
    const UsbTransferMemoryShare::Allowance allowance = share.allowance();
    cuts_seen_ = allowance.cuts;
    allowed_ = std::clamp<uint64_t>(allowance.bytes / buffer_size_, 1, transfer_count_);
    next_growth_ = Clock::now();
    const uint32_t step = 500 / static_cast<uint32_t>(handles_.size());
    UsbInterface* usb = usb_interface_.get();
    bool refused = false;
    for (size_t i = 0; i < handles_.size() && !refused; ++i) {
        BufferPtr buffer = createBuffer(0);
        buffer->resize(buffer_size_);
        handles_[i]->prepare(usb, std::move(buffer), endpoint_address_, 500 + static_cast<uint32_t>(i) * step);
        refused = !submitOrPark(i);
    }
    if (refused) {
        // A device that refuses the first transfers sends nothing: the owner must not report a stream.
        Logger::Instance().error(__FILE__, __LINE__,
                                 "USB data transfer: the device refused the first transfers, not streaming");
        endTransfers(false);
        return false;
    }
    transfer_thread_ = std::thread(&UsbDataTransfer::transferLoop, this);
    return true;
}

bool UsbDataTransfer::submitOrPark(size_t i) {
    // One transfer in flight is always allowed, or a stream could stall for
    // good. Behind one that waits for memory, this one waits too.
    if ((live() > 0 && live() >= allowed_) || !parked_.empty()) {
        parked_.push_back(i);
        return true;
    }
    return submit(i, false) != Submission::FAILED;
}

UsbDataTransfer::Submission UsbDataTransfer::submit(size_t i, bool beyond) {
    AsyncBulkTransferHandle& handle = *handles_[i];
    UsbTransferMemoryShare& share = UsbTransferMemoryShare::instance();
    if (handle.submit(usb_interface_.get())) {
        share.accepted(buffer_size_);
        counted_[i] = true;
        in_flight_.push_back(i);
        if (beyond) {
            ++allowed_;
            next_growth_ = Clock::now() + kGrowthStep;
            share.grew();
        }
        return Submission::ACCEPTED;
    }
    if (!handle.refusedForMemory()) {
        // Any other refusal reports ERROR at its turn and ends the stream there.
        in_flight_.push_back(i);
        return Submission::FAILED;
    }
    parked_.push_back(i);
    if (beyond) {
        next_growth_ = Clock::now() + kGrowthRetry;
    } else if (share.refused()) {
        Logger::Instance().warn(__FILE__, __LINE__,
                                "USB transfer memory short: the kernel's usbfs limit on all transfers in flight "
                                "(16 MiB by default) refused a transfer of %u bytes; the cameras of this process "
                                "share what it allows. Raise it by writing a larger number of MiB (0: no limit) "
                                "to /sys/module/usbcore/parameters/usbfs_memory_mb",
                                buffer_size_);
    }
    return Submission::SHORT_OF_MEMORY;
}

void UsbDataTransfer::submitParked() {
    while (!parked_.empty() && running_.load() == 1) {
        // Past its part a stream grows back one transfer at a time while the kernel accepts.
        const bool beyond = live() > 0 && live() >= allowed_;
        if (beyond && (allowed_ >= transfer_count_ || Clock::now() < next_growth_)) return;
        const size_t i = parked_.front();
        parked_.pop_front();
        if (submit(i, beyond) == Submission::SHORT_OF_MEMORY) return;  // at the next completion or look
    }
}

void UsbDataTransfer::followShare() {
    const UsbTransferMemoryShare::Allowance allowance = UsbTransferMemoryShare::instance().allowance();
    const size_t fair = std::clamp<uint64_t>(allowance.bytes / buffer_size_, 1, transfer_count_);
    if (allowance.cuts == cuts_seen_) {
        allowed_ = std::max(allowed_, fair);
    } else {
        cuts_seen_ = allowance.cuts;
        allowed_ = fair;
        next_growth_ = Clock::now() + kGrowthRetry;
        // The latest submissions are filled last: they have received least, and hand back what they have.
        for (auto it = in_flight_.rbegin(); it != in_flight_.rend() && live() > allowed_; ++it) {
            if (given_back_[*it]) continue;
            given_back_[*it] = true;
            ++giving_back_;
            handles_[*it]->cancel();
        }
    }
    if (giving_back_ == 0) return;
    // The kernel frees a transfer's memory when its completion is reaped, before its turn comes.
    for (const size_t i : in_flight_) {
        if (given_back_[i] && !handles_[i]->inFlight()) uncount(i);
    }
}

void UsbDataTransfer::uncount(size_t i) {
    if (!counted_[i]) return;
    UsbTransferMemoryShare::instance().released(buffer_size_);
    counted_[i] = false;
}

void UsbDataTransfer::leaveShare() {
    if (!sharing_) return;
    uint64_t counted = 0;
    for (const bool c : counted_) counted += c ? buffer_size_ : 0;
    UsbTransferMemoryShare::instance().leave(counted);
    counted_.assign(counted_.size(), false);
    sharing_ = false;
}

void UsbDataTransfer::transferLoop() {
    try {
        runLoop();
    } catch (const std::exception& e) {
        // Nothing may leave the thread; the source ends as on a transfer error.
        Logger::Instance().error(__FILE__, __LINE__, "USB transfer error: %s", e.what());
        if (running_.exchange(0) == 1) endStream();
    } catch (...) {
        Logger::Instance().error(__FILE__, __LINE__, "USB transfer error: %s", "unknown exception");
        if (running_.exchange(0) == 1) endStream();
    }
}

void UsbDataTransfer::runLoop() {
    UsbInterface* usb = usb_interface_.get();
    while (running_.load() == 1) {
        followShare();
        if (in_flight_.empty()) {
            submitParked();
            if (in_flight_.empty()) std::this_thread::sleep_for(kShortageRetry);
            continue;
        }
        // Always the front, also after a timeout: the endpoint fills the
        // transfers in submission order, so visiting them in that order keeps the data in order.
        const size_t i = in_flight_.front();
        AsyncBulkTransferHandle& handle = *handles_[i];
        const bool waited = handle.waitCompletionFor(usb, kShareLook);
        if (running_.load() != 1) return;
        if (waited && handle.inFlight()) {
            submitParked();
            continue;
        }
        const TransferStatus status = handle.status();
        if (status == TransferStatus::IN_PROGRESS) {
            Logger::Instance().error(__FILE__, __LINE__, "USB transfer error: status=%d", static_cast<int>(status));
            if (running_.exchange(0) == 1) endStream();
            return;
        }
        in_flight_.pop_front();
        uncount(i);
        const bool given_back = given_back_[i];
        if (given_back) {
            given_back_[i] = false;
            --giving_back_;
        }
        if (status == TransferStatus::COMPLETED || (given_back && status != TransferStatus::ERROR)) {
            // A transfer given back hands back what it received, in its turn like any other.
            deliverBuffer(handle.getBuffer());
            BufferPtr buffer = createBuffer(0);
            buffer->resize(buffer_size_);
            handle.prepare(usb, std::move(buffer), endpoint_address_, timeout_ms_);
            if (given_back) {
                parked_.push_back(i);
            } else {
                submitOrPark(i);
            }
        } else if (status == TransferStatus::TIMED_OUT) {
            submitOrPark(i);
        } else {
            Logger::Instance().error(__FILE__, __LINE__, "USB transfer error: status=%d", static_cast<int>(status));
            // A stall, an overflow or an unplug ends the transfer part full: those
            // bytes are the stream's last and are decoded before it ends.
            deliverBuffer(handle.getBuffer());
            // Not a stop: whoever waits for data learns that none will come.
            if (running_.exchange(0) == 1) endStream();
            return;
        }
        submitParked();
    }
}

void UsbDataTransfer::stop() { endTransfers(true); }

void UsbDataTransfer::endTransfers(bool hand_on_leftovers) {
    if (running_.load() == 0 && !transfer_thread_.joinable() && handles_.empty()) return;
    running_.exchange(0);
    UsbInterface* usb = usb_interface_.get();
    for (auto& handle : handles_) {
        handle->cancel();
        handle->waitCompletion(usb);
    }
    if (transfer_thread_.joinable()) transfer_thread_.join();
    releaseHandles(hand_on_leftovers);
    leaveShare();
}

void UsbDataTransfer::releaseHandles(bool hand_on_leftovers) {
    UsbInterface* usb = usb_interface_.get();
    for (auto& handle : handles_) {
        // Resubmitted by the transfer thread while stop waited, or a wait that failed.
        for (int round = 0; round < kStopWaitRounds && handle->inFlight(); ++round) {
            handle->cancel();
            handle->waitCompletion(usb);
        }
    }
    if (hand_on_leftovers) {
        // What the transfers received and the thread did not take (those cancelled
        // with part of a buffer, those done but not reaped) goes on in stream order,
        // so that the owner can name every byte that the stop leaves.
        for (const size_t i : in_flight_) {
            if (i >= handles_.size() || handles_[i]->inFlight() || handles_[i]->actualLength() <= 0) continue;
            deliverBuffer(handles_[i]->getBuffer());
        }
    }
    in_flight_.clear();
    for (auto& handle : handles_) {
        if (handle->inFlight()) {
            // libusb still owns it: freeing it would let libusb write into freed memory.
            Logger::Instance().error(__FILE__, __LINE__,
                                     "USB transfer still in flight after stop: left allocated, not freed");
            (void)handle.release();
        }
    }
    handles_.clear();
}

}  // namespace quorvix
