// Register and calibration access by vendor request on endpoint 0, beside the
// control frames of the command endpoints.
#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/common/usb_interface.h>

#include "hal/common/vendor_request.h"
#include "base/utility/path_check.h"

#include <algorithm>
#include <fstream>

namespace quorvix {

namespace {

// Every endpoint-0 request in this file uses this timeout.
constexpr uint32_t kControlTimeoutMs = 1000;
constexpr uint8_t kReadRegisterRequest = 0xA0;
constexpr uint8_t kWriteRegisterRequest = 0xA1;
constexpr uint8_t kReadCalibrationRequest = 0xA2;
constexpr uint8_t kWriteCalibrationRequest = 0xA3;
// A calibration read asks for at most this many bytes, all in one request.
constexpr int kCalibrationReadSize = 4096;
constexpr std::streamoff kCalibrationMaxSize = 65535;  // one control request's length field

}  // namespace

// Only the address's low 16 bits travel, in wValue, with wIndex 0, so addresses that differ only
// above bit 15 reach the same register.
bool UsbInterface::readRegisterWithControlTransfer(uint32_t address, uint32_t& value) {
    std::shared_lock<std::shared_mutex> device_lock(device_mutex_);
    if (!deviceOpen(__FILE__, __LINE__)) return false;
    uint8_t bytes[4] = {};
    const int result = usb_handle_->controlTransfer(kVendorIn, kReadRegisterRequest,
                                                    static_cast<uint16_t>(address & 0xFFFF), 0, bytes, sizeof bytes,
                                                    kControlTimeoutMs);
    // A value read in part would be half old, half new.
    if (result < static_cast<int>(sizeof bytes)) return false;
    // The bytes arrive least significant first: 78 56 34 12 gives 0x12345678.
    value = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    return true;
}

// Success is any non-negative result; the number of bytes the device took is not compared with
// four.
bool UsbInterface::writeRegisterWithControlTransfer(uint32_t address, uint32_t value) {
    std::shared_lock<std::shared_mutex> device_lock(device_mutex_);
    if (!deviceOpen(__FILE__, __LINE__)) return false;
    uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return usb_handle_->controlTransfer(kVendorOut, kWriteRegisterRequest, static_cast<uint16_t>(address & 0xFFFF), 0,
                                        bytes, sizeof bytes, kControlTimeoutMs) >= 0;
}

// A length of 0 with null data is allowed and sends a request with no data stage; the number of
// bytes read is not passed back.
bool UsbInterface::readRegisterWithControlTransfer(uint32_t address, uint8_t* data, uint16_t length) {
    std::shared_lock<std::shared_mutex> device_lock(device_mutex_);
    if (!deviceOpen(__FILE__, __LINE__) || (length > 0 && !data)) return false;
    return usb_handle_->controlTransfer(kVendorIn, kReadRegisterRequest, static_cast<uint16_t>(address & 0xFFFF), 0,
                                        data, length, kControlTimeoutMs) >= 0;
}

bool UsbInterface::writeRegisterWithControlTransfer(uint32_t address, uint8_t* data, uint16_t length) {
    std::shared_lock<std::shared_mutex> device_lock(device_mutex_);
    if (!deviceOpen(__FILE__, __LINE__) || (length > 0 && !data)) return false;
    return usb_handle_->controlTransfer(kVendorOut, kWriteRegisterRequest, static_cast<uint16_t>(address & 0xFFFF), 0,
                                        data, length, kControlTimeoutMs) >= 0;
}

// data is cleared first, so every failure leaves it empty. An error or a zero-byte answer fails,
// and min keeps the copy within the 4096-byte buffer.
bool UsbInterface::readCalibrationData(std::vector<uint8_t>& data) {
    data.clear();
    std::shared_lock<std::shared_mutex> device_lock(device_mutex_);
    if (!deviceOpen(__FILE__, __LINE__)) return false;
    std::vector<uint8_t> buffer(kCalibrationReadSize, 0);
    const int result = usb_handle_->controlTransfer(kVendorIn, kReadCalibrationRequest, 0, 0, buffer.data(),
                                                    static_cast<uint16_t>(buffer.size()), kControlTimeoutMs);
    if (result <= 0) return false;
    data.assign(buffer.begin(), buffer.begin() + std::min(result, kCalibrationReadSize));
    return true;
}

// The whole file is read and checked before the device lock is taken, so file I/O never holds
// device_mutex_.
bool UsbInterface::writeCalibrationFile(std::string path) {
    if (refusedPath(path, "writeCalibrationFile")) return false;
    Logger::Instance().info(__FILE__, __LINE__, "Write calibration file: %s", path.c_str());
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        Logger::Instance().error(__FILE__, __LINE__, "Can't open file: %s", path.c_str());
        return false;
    }
    file.seekg(0, std::ios::end);
    // tellg gives -1 when the seek to the end failed, and that case is caught as a read error.
    const std::streamoff size = file.tellg();
    if (size < 0) {
        Logger::Instance().error(__FILE__, __LINE__, "Can't read file: %s", path.c_str());
        return false;
    }
    // One control request carries at most 65535 bytes; never send a cut file.
    if (size > kCalibrationMaxSize) {
        Logger::Instance().error(__FILE__, __LINE__, "Calibration file too large: %s", path.c_str());
        return false;
    }
    std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
    file.seekg(0, std::ios::beg);
    if (size > 0 && !file.read(reinterpret_cast<char*>(bytes.data()), size)) {
        Logger::Instance().error(__FILE__, __LINE__, "Can't read file: %s", path.c_str());
        return false;
    }
    file.close();
    std::shared_lock<std::shared_mutex> device_lock(device_mutex_);
    if (!deviceOpen(__FILE__, __LINE__)) return false;
    // An empty file sends a zero-length request with null data; the size check above guarantees
    // the length fits the 16-bit field.
    return usb_handle_->controlTransfer(kVendorOut, kWriteCalibrationRequest, 0, 0,
                                        bytes.empty() ? nullptr : bytes.data(), static_cast<uint16_t>(bytes.size()),
                                        kControlTimeoutMs) >= 0;
}

}  // namespace quorvix
