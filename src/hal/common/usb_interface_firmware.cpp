// Firmware upgrade of the camera's USB controller through its updater's vendor
// requests on endpoint 0. A bad flash can leave a camera that no longer starts,
// so every step is checked and nothing unconfirmed is reported as done.
#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/common/usb_interface.h>

#include "hal/common/vendor_request.h"
#include "base/utility/path_check.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace quorvix {

namespace {

constexpr uint8_t kIdentityRequest = 0xB0;
constexpr uint8_t kFlashRequest = 0xC4;  // status in, sector erase out
constexpr uint8_t kWriteRequest = 0xC2;
constexpr uint8_t kReadRequest = 0xC3;
constexpr uint8_t kResetRequest = 0xE0;
constexpr uint16_t kEraseValue = 1;

constexpr uint32_t kIdentityTimeoutMs = 5000;
constexpr uint32_t kStatusTimeoutMs = 5000;
constexpr uint32_t kEraseTimeoutMs = 5000;
constexpr uint32_t kChunkTimeoutMs = 15000;
constexpr uint32_t kResetTimeoutMs = 1000;
constexpr uint32_t kEraseWaitMs = 30000;
constexpr auto kPollInterval = std::chrono::milliseconds(50);

constexpr std::size_t kMinImageSize = 16;
constexpr uint32_t kSectorSize = 65536;
constexpr uint32_t kChunkSize = 4096;
constexpr uint32_t kPageSize = 256;  // unit of the requests' flash addresses
// Every chunk's page index has to fit the 16-bit wIndex; past it the writes
// would wrap round to the start of the flash.
constexpr uint64_t kMaxImageSize = uint64_t(0xFFFF + 1) * kPageSize;
constexpr uint32_t kMaxSectors = 0xFFFF + 1;

constexpr std::size_t kIdentitySize = 8;
constexpr char kUpdaterIdentity[] = "DDVRUPD";
constexpr uint8_t kWriteInProgress = 0x01;

// Upper-case digits, at least four, for the texts that follow "0x".
std::string hexDigits(uint32_t offset) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X", offset);
    return text;
}

uint32_t roundUpToPage(uint32_t length) { return (length + kPageSize - 1) / kPageSize * kPageSize; }

// A request on a link without a device fails like one on a closed device.
int vendorRequest(UsbDevice* device, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                  uint8_t* data, uint16_t length, uint32_t timeout_ms) {
    if (!device) {
        Logger::Instance().error(__FILE__, __LINE__, "UsbInterface: usb_handle_ is null");
        return -1;
    }
    return device->controlTransfer(request_type, request, value, index, data, length, timeout_ms);
}

}  // namespace

bool UsbInterface::fwUpgrade(const std::string& path, bool verify, bool reset, FwProgressCallback progress) {
    if (refusedPath(path, "fwUpgrade")) {
        lastFwError = "Cannot open file: path holds a NUL byte";
        return false;
    }
    std::vector<uint8_t> image;
    {
        // Opened first and sized after: a directory opens but cannot be sized on every
        // file system, and that is a read error, not a missing file.
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            lastFwError = "Cannot open file: " + path;
            Logger::Instance().error(__FILE__, __LINE__, "fwUpgrade: %s", lastFwError.c_str());
            return false;
        }
        file.seekg(0, std::ios::end);
        const std::streamoff size = file ? static_cast<std::streamoff>(file.tellg()) : -1;
        file.seekg(0, std::ios::beg);
        bool readable = size >= 0 && static_cast<bool>(file);
        if (readable && static_cast<uint64_t>(size) > kMaxImageSize) {
            // A directory opens as well and claims an endless size, but yields no byte.
            if (file.peek() == std::ifstream::traits_type::eof()) {
                readable = false;
            } else {
                lastFwError = "Image too large";
                Logger::Instance().error(__FILE__, __LINE__, "fwUpgrade: image validation failed: %s",
                                         lastFwError.c_str());
                return false;
            }
        }
        if (readable) {
            image.resize(static_cast<std::size_t>(size));
            readable = size == 0 || file.read(reinterpret_cast<char*>(image.data()), size);
        }
        if (!readable) {
            lastFwError = "Read error: " + path;
            Logger::Instance().error(__FILE__, __LINE__, "fwUpgrade: %s", lastFwError.c_str());
            return false;
        }
    }
    return fwUpgrade(image, verify, reset, std::move(progress));
}

bool UsbInterface::fwUpgrade(const std::vector<uint8_t>& image, bool verify, bool reset, FwProgressCallback progress) {
    if (!fwValidateImage(image)) {
        Logger::Instance().error(__FILE__, __LINE__, "fwUpgrade: image validation failed: %s", lastFwError.c_str());
        return false;
    }
    const uint32_t size = static_cast<uint32_t>(image.size());
    const uint32_t sectors = static_cast<uint32_t>((uint64_t(size) + kSectorSize - 1) / kSectorSize);
    Logger::Instance().info(__FILE__, __LINE__, "fwUpgrade: %u bytes, %u sectors", size, sectors);

    std::shared_lock<std::shared_mutex> device_lock(device_mutex_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!fwCheckIdentityLocked()) return false;
    if (!fwEraseSectors(sectors, progress)) return false;
    if (!fwWriteFlash(image, progress)) return false;
    if (verify && !fwVerifyFlash(image, progress)) return false;
    if (reset) {
        Logger::Instance().info(__FILE__, __LINE__, "fwUpgrade: resetting device...");
        // Sent here rather than by fwReset, which would take the mutex again. The
        // device may drop off before it answers, so the answer says nothing.
        vendorRequest(usb_handle_.get(), kVendorOut, kResetRequest, 0, 0, nullptr, 0, kResetTimeoutMs);
        // Closing needs the device alone; the camera is off the bus by now.
        lock.unlock();
        device_lock.unlock();
        std::unique_lock<std::shared_mutex> close_lock(device_mutex_);
        closeDevice();
    }
    Logger::Instance().info(__FILE__, __LINE__, "fwUpgrade: complete");
    return true;
}

bool UsbInterface::fwCheckIdentity() {
    std::shared_lock<std::shared_mutex> device_lock(device_mutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    return fwCheckIdentityLocked();
}

void UsbInterface::fwReset() {
    std::shared_lock<std::shared_mutex> device_lock(device_mutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    vendorRequest(usb_handle_.get(), kVendorOut, kResetRequest, 0, 0, nullptr, 0, kResetTimeoutMs);
}

bool UsbInterface::fwValidateImage(const std::vector<uint8_t>& image) {
    if (image.size() < kMinImageSize) {
        lastFwError = "Image too small";
    } else if (image.size() > kMaxImageSize) {
        lastFwError = "Image too large";
    } else if (image[0] != 0x43 || image[1] != 0x59) {
        lastFwError = "Bad magic (expected 'CY')";
    } else if (image[3] != 0xB0) {
        lastFwError = "Unexpected image type (expected 0xB0)";
    } else {
        return true;
    }
    return false;
}

bool UsbInterface::fwCheckIdentityLocked() {
    uint8_t answer[kIdentitySize] = {};
    const int result = vendorRequest(usb_handle_.get(), kVendorIn, kIdentityRequest, 0, 0, answer, sizeof answer,
                                     kIdentityTimeoutMs);
    if (result < 0) {
        lastFwError = "ID check control transfer failed";
    } else {
        const auto* text = reinterpret_cast<const char*>(answer);
        const std::string identity(text, strnlen(text, sizeof answer));
        if (identity == kUpdaterIdentity) return true;
        lastFwError = "Unexpected device identity: " + identity;
    }
    Logger::Instance().error(__FILE__, __LINE__, "fwCheckIdentity: %s", lastFwError.c_str());
    return false;
}

bool UsbInterface::fwEraseSectors(uint32_t sector_count, FwProgressCallback progress) {
    // Sector indices travel in the 16-bit wIndex: past it the erase would wrap to the start.
    if (sector_count > kMaxSectors) {
        lastFwError = "Image too large";
        Logger::Instance().error(__FILE__, __LINE__, "fwEraseSectors: %s", lastFwError.c_str());
        return false;
    }
    for (uint32_t sector = 0; sector < sector_count; ++sector) {
        if (progress) progress("erase", sector, sector_count);
        const int result = vendorRequest(usb_handle_.get(), kVendorOut, kFlashRequest, kEraseValue,
                                         static_cast<uint16_t>(sector), nullptr, 0, kEraseTimeoutMs);
        if (result < 0) {
            lastFwError = "Erase command failed for sector " + std::to_string(sector);
            Logger::Instance().error(__FILE__, __LINE__, "fwEraseSectors: %s", lastFwError.c_str());
            return false;
        }
        if (!fwPollWipDone(kEraseWaitMs)) {
            Logger::Instance().error(__FILE__, __LINE__, "fwEraseSectors: %s (sector %u)", lastFwError.c_str(),
                                     sector);
            return false;
        }
    }
    if (progress) progress("erase", sector_count, sector_count);
    return true;
}

namespace {

// Walks the image in chunks of kChunkSize, each padded to whole pages, with a
// progress report after every chunk; step(offset, length, padded) answers an
// error text, empty when the chunk went through. Answers the first error.
template <typename Step>
std::string walkChunks(const std::vector<uint8_t>& image, const char* stage,
                       const UsbInterface::FwProgressCallback& progress, Step step) {
    if (image.size() > kMaxImageSize) return "Image too large";
    const uint32_t size = static_cast<uint32_t>(image.size());
    for (uint32_t offset = 0; offset < size; offset += kChunkSize) {
        const uint32_t length = std::min(kChunkSize, size - offset);
        std::string error = step(offset, length, roundUpToPage(length));
        if (!error.empty()) return error;
        if (progress) progress(stage, offset + length, size);
    }
    return {};
}

}  // namespace

bool UsbInterface::fwWriteFlash(const std::vector<uint8_t>& image, FwProgressCallback progress) {
    std::string error = walkChunks(image, "write", progress, [&](uint32_t offset, uint32_t length, uint32_t padded) {
        std::vector<uint8_t> chunk(padded, 0xFF);
        std::copy_n(image.begin() + offset, length, chunk.begin());
        const int result = vendorRequest(usb_handle_.get(), kVendorOut, kWriteRequest, 0,
                                         static_cast<uint16_t>(offset / kPageSize), chunk.data(),
                                         static_cast<uint16_t>(padded), kChunkTimeoutMs);
        // A chunk the device took only in part is not written.
        if (result != static_cast<int>(padded)) return "Write failed at offset 0x" + hexDigits(offset);
        return std::string();
    });
    if (error.empty()) return true;
    lastFwError = std::move(error);
    Logger::Instance().error(__FILE__, __LINE__, "fwWriteFlash: %s", lastFwError.c_str());
    return false;
}

bool UsbInterface::fwVerifyFlash(const std::vector<uint8_t>& image, FwProgressCallback progress) {
    std::string error = walkChunks(image, "verify", progress, [&](uint32_t offset, uint32_t length, uint32_t padded) {
        // Zero-filled, so that bytes a short read leaves out show up as a mismatch.
        std::vector<uint8_t> chunk(padded, 0);
        const int result = vendorRequest(usb_handle_.get(), kVendorIn, kReadRequest, 0,
                                         static_cast<uint16_t>(offset / kPageSize), chunk.data(),
                                         static_cast<uint16_t>(padded), kChunkTimeoutMs);
        if (result < 0) return "Verify read failed at offset 0x" + hexDigits(offset);
        const auto differs = std::mismatch(chunk.begin(), chunk.begin() + length, image.begin() + offset);
        if (differs.first == chunk.begin() + length) return std::string();
        return "Verify FAILED at byte 0x" + hexDigits(offset + uint32_t(differs.first - chunk.begin()));
    });
    if (error.empty()) return true;
    lastFwError = std::move(error);
    Logger::Instance().error(__FILE__, __LINE__, "fwVerifyFlash: %s", lastFwError.c_str());
    return false;
}

bool UsbInterface::fwPollWipDone(uint32_t limit_ms) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        uint8_t status = 0xFF;  // a status that never arrives reads as busy
        const int result =
            vendorRequest(usb_handle_.get(), kVendorIn, kFlashRequest, 0, 0, &status, 1, kStatusTimeoutMs);
        if (result < 0) {
            lastFwError = "WIP poll transfer failed";
            return false;
        }
        if ((status & kWriteInProgress) == 0) return true;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (elapsed.count() >= static_cast<int64_t>(limit_ms)) {
            lastFwError = "WIP poll timeout";
            return false;
        }
        // sleep_for resumes after a signal for the time left.
        std::this_thread::sleep_for(kPollInterval);
    }
}

}  // namespace quorvix
