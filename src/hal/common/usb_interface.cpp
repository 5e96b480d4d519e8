#include <quorvix/base/logging/logger.h>
#include <quorvix/driver/camera/base/deduvoder_dez3_camera.h>
#include <quorvix/hal/common/usb_interface.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <fstream>
#include <unordered_map>

namespace quorvix {

namespace {

constexpr std::size_t kAnswerSize = 1024;
constexpr uint32_t kSendTimeoutMs = 1000;
constexpr uint32_t kReceiveTimeoutMs = 10000;
constexpr uint32_t kControlTimeoutMs = 1000;
constexpr uint8_t kVendorIn = LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR;
constexpr uint8_t kVendorOut = LIBUSB_ENDPOINT_OUT | LIBUSB_REQUEST_TYPE_VENDOR;
constexpr uint8_t kReadRegisterRequest = 0xA0;
constexpr uint8_t kWriteRegisterRequest = 0xA1;
constexpr uint8_t kReadCalibrationRequest = 0xA2;
constexpr uint8_t kWriteCalibrationRequest = 0xA3;
constexpr int kCalibrationReadSize = 4096;
constexpr std::streamoff kCalibrationMaxSize = 65535;  // one control request's length field
constexpr int kFlushReadSize = 16384;
constexpr int kFlushLimit = 12441599;
constexpr int kFlushIdleReads = 100;
// Reads of a late answer after a failed receive; each ends at once when there is
// one, and the first that finds nothing ends the drain.
constexpr uint32_t kDrainTimeoutMs = 20;
constexpr int kDrainReadLimit = 16;
// How long close waits for cancelled transfers to come back before it refuses.
constexpr auto kCloseWait = std::chrono::seconds(2);
constexpr long kCloseEventWaitUs = 10000;

using SharedLock = std::shared_lock<std::shared_mutex>;
using UniqueLock = std::unique_lock<std::shared_mutex>;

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

// The device list of a context, released with its references on every way out.
class DeviceList {
public:
    explicit DeviceList(libusb_context* ctx) : count_(libusb_get_device_list(ctx, &list_)) {
        if (count_ < 0) Logger::Instance().error(__FILE__, __LINE__, "Failed to get USB device list");
    }
    ~DeviceList() {
        if (count_ >= 0 && list_) libusb_free_device_list(list_, 1);
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    ssize_t count() const { return count_; }
    libusb_device* operator[](ssize_t index) const { return list_[index]; }

private:
    libusb_device** list_ = nullptr;
    ssize_t count_;
};

bool listed(const std::vector<std::pair<uint16_t, uint16_t>>& pairs, const libusb_device_descriptor& descriptor) {
    return std::find(pairs.begin(), pairs.end(), std::make_pair(descriptor.idVendor, descriptor.idProduct)) !=
           pairs.end();
}

// Index 0 means the device has no such string: nothing to read.
std::string stringOf(UsbDevice& device, uint8_t index) { return index == 0 ? std::string() : device.getStringDescriptor(index); }

// What discovery and link creation learn of an open camera: its serial number
// and strings, product first, and its identifiers.
CameraDescription describe(UsbDevice& device, const libusb_device_descriptor& descriptor, const std::string& serial,
                           InterfaceType interface_type) {
    CameraDescription camera;
    camera.serial = serial;
    camera.product = stringOf(device, descriptor.iProduct);
    camera.manufacturer = stringOf(device, descriptor.iManufacturer);
    camera.vid = descriptor.idVendor;
    camera.pid = descriptor.idProduct;
    camera.interface_type = interface_type;
    return camera;
}

}  // namespace

UsbInterface::UsbInterface(std::shared_ptr<UsbDevice> device) : usb_handle_(std::move(device)) {}

UsbInterface::UsbInterface(const CameraDescription& description) : Interface(description) {}

UsbInterface::~UsbInterface() {
    UniqueLock lock(device_mutex_);
    closeDevice();
    forgetTransfers(true);
}

bool UsbInterface::deviceOpen(const char* file, int line) const {
    if (usb_handle_ && usb_handle_->isOpen()) return true;
    Logger::Instance().error(file, line, usb_handle_ ? "USB not open." : "UsbInterface: usb_handle_ is null");
    return false;
}

bool UsbInterface::open() {
    UniqueLock device_lock(device_mutex_);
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
    UniqueLock lock(device_mutex_);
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
    SharedLock lock(device_mutex_);
    return usb_handle_ && usb_handle_->isOpen();
}

bool UsbInterface::isConnected() const {
    SharedLock lock(device_mutex_);
    return usb_handle_ && usb_handle_->isOpen() && usb_handle_->checkConnectionStatus() >= 0;
}

UsbInterface::Exchange UsbInterface::exchangeFrame(UsbDevice& device, CtrlFrame& frame, const char* send_failed,
                                                   const char* recv_failed) {
    std::vector<uint8_t> answer(kAnswerSize, 0);
    const UsbDeviceInfo& info = device.getInfo();
    const int size = static_cast<int>(frame.frameSize());
    int sent = 0;
    int result = device.bulkTransfer(info.command_out_endpoint, frame.frame(), size, &sent, kSendTimeoutMs);
    if (result != 0) {
        Logger::Instance().error(__FILE__, __LINE__, send_failed, libusb_error_name(result));
        return Exchange::kLost;
    }
    int received = 0;
    result = device.bulkTransfer(info.command_in_endpoint, answer.data(), static_cast<int>(answer.size()), &received,
                                 kReceiveTimeoutMs);
    if (result != 0 || received <= 0) {
        Logger::Instance().error(__FILE__, __LINE__, recv_failed, libusb_error_name(result), received);
        drainAnswers(device);
        return Exchange::kLost;
    }
    answer.resize(static_cast<std::size_t>(received));
    return frame.swapReqAndAnswer(answer) ? Exchange::kAnswered : Exchange::kRejected;
}

void UsbInterface::drainAnswers(UsbDevice& device) {
    // An answer that comes after its receive gave up would be taken for the
    // answer to the next request.
    std::vector<uint8_t> buffer(kAnswerSize);
    for (int read = 0; read < kDrainReadLimit; ++read) {
        int received = 0;
        const int result = device.bulkTransfer(device.getInfo().command_in_endpoint, buffer.data(),
                                               static_cast<int>(buffer.size()), &received, kDrainTimeoutMs);
        if (result != 0 && result != LIBUSB_ERROR_OVERFLOW) return;
    }
}

bool UsbInterface::transferFrame(CtrlFrame& frame) {
    SharedLock device_lock(device_mutex_);
    if (!deviceOpen(__FILE__, __LINE__)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return exchangeFrame(*usb_handle_, frame, "transferFrame: bulk send failed: %s",
                         "transferFrame: bulk recv failed: %s (sent=%d)") == Exchange::kAnswered;
}

bool UsbInterface::readRegister(uint32_t address, uint32_t& value) {
    CtrlFrame frame(CMD_READ_REGISTER);
    frame.pushBack32({0, address, 1});
    if (!transferFrame(frame)) return false;
    if (frame.payloadSize() < 8) {
        Logger::Instance().error(__FILE__, __LINE__, "Not enough data in answer");
        return false;
    }
    if (frame.get32(1) != address) {
        Logger::Instance().error(__FILE__, __LINE__, "Address mismatch");
        return false;
    }
    if (frame.payloadSize() < 12) {
        Logger::Instance().error(__FILE__, __LINE__, "Not enough data in answer");
        return false;
    }
    value = frame.get32(2);
    return true;
}

bool UsbInterface::readRegister(uint32_t address, uint32_t* values, int count) {
    if (count < 0 || (count > 0 && !values)) return false;
    CtrlFrame frame(CMD_READ_REGISTER);
    frame.pushBack32({0, address, static_cast<uint32_t>(count)});
    if (!transferFrame(frame)) return false;
    if (frame.payloadSize() < 8) {
        Logger::Instance().error(__FILE__, __LINE__, "Not enough data in answer");
        return false;
    }
    if (frame.get32(0) != 0) {
        Logger::Instance().error(__FILE__, __LINE__, "Device mismatch");
        return false;
    }
    if (frame.get32(1) != address) {
        Logger::Instance().error(__FILE__, __LINE__, "Address mismatch");
        return false;
    }
    if (static_cast<uint64_t>(frame.payloadSize()) < 4 * (static_cast<uint64_t>(count) + 2)) {
        Logger::Instance().error(__FILE__, __LINE__, "Not enough data in answer");
        return false;
    }
    for (int i = 0; i < count; ++i) values[i] = frame.get32(static_cast<std::size_t>(i) + 2);
    return true;
}

bool UsbInterface::writeRegister(uint32_t address, uint32_t value) {
    CtrlFrame frame(CMD_WRITE_REGISTER);
    frame.pushBack32({0, address, value});
    if (!transferFrame(frame)) return false;
    if (frame.payloadSize() < 8) {
        Logger::Instance().error(__FILE__, __LINE__, "Not enough data in answer");
        return false;
    }
    return frame.get32(1) == address;
}

bool UsbInterface::readRegisterWithControlTransfer(uint32_t address, uint32_t& value) {
    SharedLock device_lock(device_mutex_);
    if (!deviceOpen(__FILE__, __LINE__)) return false;
    uint8_t bytes[4] = {};
    const int result = usb_handle_->controlTransfer(kVendorIn, kReadRegisterRequest,
                                                    static_cast<uint16_t>(address & 0xFFFF), 0, bytes, sizeof bytes,
                                                    kControlTimeoutMs);
    // A value read in part would be half old, half new.
    if (result < static_cast<int>(sizeof bytes)) return false;
    value = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    return true;
}

bool UsbInterface::writeRegisterWithControlTransfer(uint32_t address, uint32_t value) {
    SharedLock device_lock(device_mutex_);
    if (!deviceOpen(__FILE__, __LINE__)) return false;
    uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return usb_handle_->controlTransfer(kVendorOut, kWriteRegisterRequest, static_cast<uint16_t>(address & 0xFFFF), 0,
                                        bytes, sizeof bytes, kControlTimeoutMs) >= 0;
}

bool UsbInterface::readRegisterWithControlTransfer(uint32_t address, uint8_t* data, uint16_t length) {
    SharedLock device_lock(device_mutex_);
    if (!deviceOpen(__FILE__, __LINE__) || (length > 0 && !data)) return false;
    return usb_handle_->controlTransfer(kVendorIn, kReadRegisterRequest, static_cast<uint16_t>(address & 0xFFFF), 0,
                                        data, length, kControlTimeoutMs) >= 0;
}

bool UsbInterface::writeRegisterWithControlTransfer(uint32_t address, uint8_t* data, uint16_t length) {
    SharedLock device_lock(device_mutex_);
    if (!deviceOpen(__FILE__, __LINE__) || (length > 0 && !data)) return false;
    return usb_handle_->controlTransfer(kVendorOut, kWriteRegisterRequest, static_cast<uint16_t>(address & 0xFFFF), 0,
                                        data, length, kControlTimeoutMs) >= 0;
}

bool UsbInterface::readCalibrationData(std::vector<uint8_t>& data) {
    data.clear();
    SharedLock device_lock(device_mutex_);
    if (!deviceOpen(__FILE__, __LINE__)) return false;
    std::vector<uint8_t> buffer(kCalibrationReadSize, 0);
    const int result = usb_handle_->controlTransfer(kVendorIn, kReadCalibrationRequest, 0, 0, buffer.data(),
                                                    static_cast<uint16_t>(buffer.size()), kControlTimeoutMs);
    if (result <= 0) return false;
    data.assign(buffer.begin(), buffer.begin() + std::min(result, kCalibrationReadSize));
    return true;
}

bool UsbInterface::writeCalibrationFile(std::string path) {
    Logger::Instance().info(__FILE__, __LINE__, "Write calibration file: %s", path.c_str());
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        Logger::Instance().error(__FILE__, __LINE__, "Can't open file: %s", path.c_str());
        return false;
    }
    file.seekg(0, std::ios::end);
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
    SharedLock device_lock(device_mutex_);
    if (!deviceOpen(__FILE__, __LINE__)) return false;
    return usb_handle_->controlTransfer(kVendorOut, kWriteCalibrationRequest, 0, 0, bytes.empty() ? nullptr : bytes.data(),
                                        static_cast<uint16_t>(bytes.size()), kControlTimeoutMs) >= 0;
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
    SharedLock lock(device_mutex_);
    if (!usb_handle_ || !usb_handle_->isOpen()) return {};
    return usb_handle_->getInfo().data_in_endpoints;
}

void UsbInterface::flushEndpointBuffer(uint8_t endpoint) {
    SharedLock device_lock(device_mutex_);
    if (!deviceOpen(__FILE__, __LINE__)) return;
    Logger::Instance().debug(__FILE__, __LINE__, "Data Transfer: Try to flush");
    std::vector<uint8_t> buffer(kFlushReadSize);
    int total = 0;
    int idle_reads = 0;  // reads in a row that brought nothing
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
    SharedLock device_lock(device_mutex_);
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
    SharedLock device_lock(device_mutex_);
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
    SharedLock device_lock(device_mutex_);
    if (!deviceOpen(__FILE__, __LINE__)) return LIBUSB_ERROR_NO_DEVICE;
    return usb_handle_->clearHalt(endpoint);
}

// ---- discovery ------------------------------------------------------------------

std::shared_ptr<UsbDevice> UsbInterface::openCamera(const std::shared_ptr<LibUsbContext>& context, libusb_device* entry,
                                                    const libusb_device_descriptor& descriptor,
                                                    const char* init_failed) {
    auto device = std::make_shared<UsbDevice>(context, entry, descriptor);
    if (device->open() != 0) return nullptr;
    try {
        device->initInterface();
    } catch (const std::exception& e) {
        Logger::Instance().warn(__FILE__, __LINE__, init_failed, e.what());
        device->close();
        return nullptr;
    }
    return device;
}

std::vector<CameraDescription> UsbInterface::findUsbCameras(const std::vector<std::pair<uint16_t, uint16_t>>& pairs) {
    std::vector<CameraDescription> cameras;
    if (pairs.empty()) return cameras;
    auto context = std::make_shared<LibUsbContext>();
    DeviceList list(context->ctx());
    if (list.count() < 0) return cameras;
    for (ssize_t i = 0; i < list.count(); ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0) {
            Logger::Instance().error(__FILE__, __LINE__, "Failed to get USB device descriptor");
            continue;
        }
        if (!listed(pairs, descriptor)) continue;
        auto device = openCamera(context, list[i], descriptor, "findUsbCamera: initInterface failed: %s");
        if (!device) continue;
        const std::string serial = getSerial(device, descriptor.idVendor, descriptor.idProduct);
        if (serial.empty()) {
            device->close();
            return {};
        }
        CameraDescription camera = describe(*device, descriptor, serial, InterfaceType::USB);
        if (descriptor.idVendor == DeduvoderDez3Camera::vendor_id &&
            descriptor.idProduct == DeduvoderDez3Camera::product_id) {
            UsbInterface version_link(device);
            camera.firmware_version = version_link.fwGetVersion();
        }
        cameras.push_back(std::move(camera));
        device->close();
    }
    return cameras;
}

std::vector<CameraDescription> UsbInterface::findUsbCamera(uint16_t vendor_id, uint16_t product_id) {
    return findUsbCameras({{vendor_id, product_id}});
}

std::string UsbInterface::getSerial(std::shared_ptr<UsbDevice> device, uint16_t /*vendor_id*/,
                                    uint16_t /*product_id*/) {
    if (!device || !device->isOpen()) return {};
    CtrlFrame frame(CMD_GET_SERIAL);
    const Exchange exchanged = exchangeFrame(*device, frame, "getSerial: bulk send failed: %s",
                                             "getSerial: bulk recv failed: %s (sent=%d)");
    if (exchanged == Exchange::kLost) return {};
    if (exchanged == Exchange::kRejected) {
        Logger::Instance().error(__FILE__, __LINE__, "Get serial number failed.");
        return {};
    }
    const uint32_t length = frame.payloadSize();
    const uint8_t* payload = frame.payload();
    const bool text = length > 8 && std::all_of(payload, payload + length, [](uint8_t c) { return c >= 0x20 && c <= 0x7E; });
    if (text) return std::string(reinterpret_cast<const char*>(payload), length);
    // Too short for the number form: a failed request, not an exception that
    // would end the discovery of every other camera.
    if (length < 8) {
        Logger::Instance().error(__FILE__, __LINE__, "Get serial number failed.");
        return {};
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%08" PRIx64, frame.get64(0));
    return digits;
}

std::shared_ptr<UsbInterface> UsbInterface::createUsbInterface(CameraDescription description) {
    return createInterfaceNamed(description, false);
}

std::shared_ptr<UsbInterface> UsbInterface::createUsbFusionInterface(CameraDescription description) {
    return createInterfaceNamed(description, true);
}

std::shared_ptr<UsbInterface> UsbInterface::createInterfaceNamed(const CameraDescription& description,
                                                                 bool fusion) {
    auto context = std::make_shared<LibUsbContext>();
    DeviceList list(context->ctx());
    if (list.count() < 0) return nullptr;
    for (ssize_t i = 0; i < list.count(); ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
        if (descriptor.idVendor != description.vid || descriptor.idProduct != description.pid) continue;
        auto device = openCamera(context, list[i], descriptor,
                                 fusion ? "createUsbFusionInterface: initInterface failed: %s"
                                        : "createUsbInterface: initInterface failed: %s");
        if (!device) continue;
        const std::string serial = getSerial(device, description.vid, description.pid);
        if (serial != description.serial) {
            device->close();
            continue;
        }
        // The device's identifiers equal the description's: only such devices are opened.
        const CameraDescription found = describe(*device, descriptor, serial, description.interface_type);
        device->close();
        auto link = std::make_shared<UsbInterface>(device);
        link->description_ = found;
        return link;
    }
    return nullptr;
}

// ---- firmware version -------------------------------------------------------------

std::string UsbInterface::fwGetVersion() { return fwGetVersionLocked(); }

std::string UsbInterface::fwGetVersionLocked() {
    CtrlFrame frame(CMD_GET_FIRMWARE_VERSION);
    if (!transferFrame(frame)) {
        lastFwError = "Get app version transfer failed";
        return "unknown";
    }
    const uint32_t word = frame.get32(0);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u", (word >> 16) & 0xFFu, (word >> 8) & 0xFFu, word & 0xFFu);
    return text;
}

}  // namespace quorvix
