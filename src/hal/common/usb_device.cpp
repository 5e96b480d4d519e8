/*
 * Wraps one libusb device. open takes a handle, claims interface 0, adds the device to a
 * process-wide count keyed by bus and address, and loads configuration 0. initInterface then picks
 * the vendor camera setting and records its endpoints. Each handle-based call first checks through
 * guardOpen that the device is open, and returns an error value if it is not. close undoes open
 * and clears the endpoint info. Asynchronous transfers are filled and submitted on the handle,
 * while the event calls run on the shared context.
 */
#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/common/usb_device.h>

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace quorvix {

namespace {

// A camera setting is recognised only by this class and the subclass below together, as
// isCameraSetting checks.
constexpr uint8_t kVendorClass = 0xFF;
constexpr uint8_t kCameraSubclass = 0x19;
// Time limit of the one-byte descriptor read that checkConnectionStatus uses to probe the link.
constexpr uint32_t kProbeTimeoutMs = 1000;
// The generic vendor reads set no time limit of their own; other control
// requests of the system use this one.
constexpr uint32_t kVendorReadTimeoutMs = 1000;

// Masks the transfer-type bits of bmAttributes, so bulk is matched whatever the other bits hold.
bool isBulk(const libusb_endpoint_descriptor& endpoint) {
    return (endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK;
}
// The direction bit of the endpoint address is set for IN, which means device to host.
bool isIn(const libusb_endpoint_descriptor& endpoint) { return (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0; }

// Accepts a setting only if it has the vendor class and the camera subclass, and its first three
// endpoints are bulk IN, bulk OUT and bulk IN, in that order. initInterface reads them as command
// in, command out and first data in.
bool isCameraSetting(const libusb_interface_descriptor& setting) {
    if (setting.bInterfaceClass != kVendorClass || setting.bInterfaceSubClass != kCameraSubclass) return false;
    // Checked before indexing ep[0] to ep[2], so a short or missing endpoint array is rejected
    // rather than read past.
    if (setting.bNumEndpoints < 3 || setting.endpoint == nullptr) return false;
    const libusb_endpoint_descriptor* ep = setting.endpoint;
    return isBulk(ep[0]) && isIn(ep[0]) && isBulk(ep[1]) && !isIn(ep[1]) && isBulk(ep[2]) && isIn(ep[2]);
}

// Devices this process holds open with a claim, by bus and address, which
// every libusb context of the process sees alike; a count per device.
std::mutex& heldMutex() {
    // Allocated and never deleted, so the mutex outlives static destruction and close calls made
    // from destructors at exit still find it.
    static auto* mutex = new std::mutex();
    return *mutex;
}
// Maps each held device key to the number of UsbDevice objects in this process that hold it open;
// close erases the entry when the count reaches zero.
std::map<uint16_t, int>& heldDevices() {
    static auto* held = new std::map<uint16_t, int>();
    return *held;
}
uint16_t heldKey(libusb_device* device) {
    // The bus number goes in the high byte and the device address in the low byte: bus 3, address
    // 7 gives 0x0307.
    return static_cast<uint16_t>(libusb_get_bus_number(device) << 8 | libusb_get_device_address(device));
}

}  // namespace

// True while any UsbDevice in this process holds the device open with its claim, whichever context
// it was listed from; a null device is never held.
bool UsbDevice::heldInProcess(libusb_device* device) {
    if (!device) return false;
    const uint16_t key = heldKey(device);
    std::lock_guard<std::mutex> lock(heldMutex());
    return heldDevices().count(key) != 0;
}

// Takes its own libusb reference on the device, so the caller may free its device list afterwards.
// A null device leaves device_ empty, and open then fails with LIBUSB_ERROR_NO_DEVICE.
UsbDevice::UsbDevice(std::shared_ptr<LibUsbContext> context, libusb_device* device,
                     libusb_device_descriptor descriptor)
    : context_(std::move(context)), descriptor_(descriptor) {
    if (device) device_.reset(libusb_ref_device(device));
}

// Destruction closes, so the interfaces and the held count are released even if the owner never
// called close.
UsbDevice::~UsbDevice() { close(); }

// Logs with the caller's file and line, so the message points at the method that was called while
// closed.
bool UsbDevice::guardOpen(const char* file, int line) const {
    if (handle_) return true;
    Logger::Instance().error(file, line, "USB not open.");
    return false;
}

// The steps run in order: take the handle, claim interface 0, count the device as held, load
// config 0. A failure after the handle is taken goes through close, which undoes whatever was
// already done. On an already open device, open returns 0 at once.
int UsbDevice::open() {
    if (handle_) return 0;
    libusb_device_handle* handle = nullptr;
    const int opened = device_ ? libusb_open(device_.get(), &handle) : LIBUSB_ERROR_NO_DEVICE;
    if (opened != 0) {
        Logger::Instance().error(__FILE__, __LINE__, "Error opening device. Error code: %s.", libusb_error_name(opened));
        return opened;
    }
    handle_.reset(handle);
    // Interface 0 is claimed on every open; if it is claimed elsewhere, the libusb error is
    // returned to the caller.
    const int claimed = libusb_claim_interface(handle_.get(), 0);
    if (claimed != 0) {
        Logger::Instance().error(__FILE__, __LINE__, "libusb_claim_interface failed: %s", libusb_error_name(claimed));
        close();
        return claimed;
    }
    {
        std::lock_guard<std::mutex> lock(heldMutex());
        // held_ records that this object added to the count, so close subtracts its own share
        // exactly once.
        held_key_ = heldKey(device_.get());
        ++heldDevices()[held_key_];
        held_ = true;
    }
    libusb_config_descriptor* config = nullptr;
    const int configured = libusb_get_config_descriptor(device_.get(), 0, &config);
    if (configured != 0) {
        Logger::Instance().error(__FILE__, __LINE__, "Error getting config descriptor. Error code: %s.",
                                 libusb_error_name(configured));
        close();
        return configured;
    }
    config_.reset(config);
    // A failed probe is only logged; open still reports success.
    if (checkConnectionStatus() < 0) Logger::Instance().info(__FILE__, __LINE__, "Check connection status failed.");
    return 0;
}

void UsbDevice::close() {
    if (handle_) {
        // Interface 0 is released first, then the camera interface if initInterface chose one
        // other than 0.
        libusb_release_interface(handle_.get(), 0);
        if (info_.interface_number != 0) libusb_release_interface(handle_.get(), info_.interface_number);
        handle_.reset();
    }
    if (held_) {
        std::lock_guard<std::mutex> lock(heldMutex());
        auto entry = heldDevices().find(held_key_);
        // When the count reaches zero the entry is erased, so heldInProcess turns false once the
        // last holder closes.
        if (entry != heldDevices().end() && --entry->second <= 0) heldDevices().erase(entry);
        held_ = false;
    }
    config_.reset();
    // The endpoint info is cleared, so a reopened device needs initInterface again.
    info_ = UsbDeviceInfo{};
}

// Scans each interface and alternate setting of config 0 for a camera setting. The break ends only
// the alternate-setting loop of the current interface.
int UsbDevice::initInterface() {
    if (!guardOpen(__FILE__, __LINE__) || !config_) return -1;
    const libusb_config_descriptor& config = *config_;
    for (int i = 0; i < config.bNumInterfaces && config.interface; ++i) {
        const libusb_interface& interface = config.interface[i];
        for (int a = 0; a < interface.num_altsetting && interface.altsetting; ++a) {
            const libusb_interface_descriptor& setting = interface.altsetting[a];
            if (!isCameraSetting(setting)) continue;
            info_.interface_number = setting.bInterfaceNumber;
            info_.command_in_endpoint = setting.endpoint[0].bEndpointAddress;
            info_.command_out_endpoint = setting.endpoint[1].bEndpointAddress;
            info_.data_in_endpoints.push_back(setting.endpoint[2].bEndpointAddress);
            // A second data endpoint is taken only if the interface's first alternate setting has
            // exactly four endpoints and the matched setting has at least four.
            if (interface.altsetting[0].bNumEndpoints == 4 && setting.bNumEndpoints >= 4) {
                info_.data_in_endpoints.push_back(setting.endpoint[3].bEndpointAddress);
            }
            break;
        }
    }
    // If no setting matched, number stays 0, so the kernel check and the alternate setting act on
    // interface 0, which open already claimed.
    const int number = info_.interface_number;
    if (kernelDriverActive(number) == 1) {
        Logger::Instance().fatal(__FILE__, __LINE__, "Kernel Driver Active on interface %d of %d", number,
                                 static_cast<int>(descriptor_.idProduct));
        if (detachKernelDriver(number) == 0) {
            Logger::Instance().fatal(__FILE__, __LINE__, "Kernel Driver Detached from interface %d of %d", number,
                                     static_cast<int>(descriptor_.idProduct));
        }
    }
    // Interface 0 is skipped because open claimed it. A failed claim of any other interface
    // throws, and the callers catch that and close the device.
    if (number != 0 && claimInterface(number) < 0) throw std::runtime_error("Error claiming interface");
    // Returns the libusb result of selecting alternate setting 0 on the chosen interface.
    return setInterfaceAlt(number, 0);
}

int UsbDevice::checkConnectionStatus() {
    if (!guardOpen(__FILE__, __LINE__)) return -1;
    // Called before every register operation: no log line of its own.
    uint8_t byte = 0;
    // Reads one byte of the device descriptor with a standard GET_DESCRIPTOR request. A negative
    // result means the device did not answer; otherwise the result is the byte count.
    return libusb_control_transfer(handle_.get(), LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                   LIBUSB_DT_DEVICE << 8, 0, &byte, 1, kProbeTimeoutMs);
}

int UsbDevice::claimInterface(int interface_number) {
    if (!guardOpen(__FILE__, __LINE__)) return -1;
    return libusb_claim_interface(handle_.get(), interface_number);
}

int UsbDevice::releaseInterface(int interface_number) {
    if (!guardOpen(__FILE__, __LINE__)) return -1;
    return libusb_release_interface(handle_.get(), interface_number);
}

int UsbDevice::kernelDriverActive(int interface_number) {
    if (!guardOpen(__FILE__, __LINE__)) return -1;
    return libusb_kernel_driver_active(handle_.get(), interface_number);
}

int UsbDevice::detachKernelDriver(int interface_number) {
    if (!guardOpen(__FILE__, __LINE__)) return -1;
    return libusb_detach_kernel_driver(handle_.get(), interface_number);
}

int UsbDevice::setInterfaceAlt(int interface_number, int alternate_setting) {
    if (!guardOpen(__FILE__, __LINE__)) return -1;
    return libusb_set_interface_alt_setting(handle_.get(), interface_number, alternate_setting);
}

int UsbDevice::clearHalt(uint8_t endpoint) {
    if (!guardOpen(__FILE__, __LINE__)) return -1;
    return libusb_clear_halt(handle_.get(), endpoint);
}

// Any negative libusb result is logged and returned unchanged; non-negative results are the number
// of bytes transferred.
int UsbDevice::controlTransfer(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                               uint16_t length, uint32_t timeout_ms) {
    if (!guardOpen(__FILE__, __LINE__)) return -1;
    const int result = libusb_control_transfer(handle_.get(), request_type, request, value, index, data, length,
                                               timeout_ms);
    if (result < 0) {
        Logger::Instance().error(__FILE__, __LINE__, "Error in control transfer: %s", libusb_error_name(result));
    }
    return result;
}

int UsbDevice::bulkTransfer(uint8_t endpoint, uint8_t* data, int length, int* transferred, uint32_t timeout_ms) {
    if (!guardOpen(__FILE__, __LINE__)) {
        // transferred is zeroed on a closed device, so a caller that reads it after the error sees
        // no data.
        if (transferred) *transferred = 0;
        return -1;
    }
    return libusb_bulk_transfer(handle_.get(), endpoint, data, length, transferred, timeout_ms);
}

std::string UsbDevice::getStringDescriptor(uint8_t index) {
    if (!guardOpen(__FILE__, __LINE__)) return {};
    unsigned char buffer[256] = {};
    const int length = libusb_get_string_descriptor_ascii(handle_.get(), index, buffer, sizeof buffer);
    if (length < 0) {
        Logger::Instance().error(__FILE__, __LINE__, "Error in getStringDescriptor; %s", libusb_error_name(length));
        return {};
    }
    // A length of 256 or more is cut to 255; a shorter one is kept as it is.
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length < 256 ? length : 255));
}

// Sends the low 16 bits of value as wValue, with index 0, and reads four bytes. The register is
// bytes 2 and 3, little-endian: an answer of 00 00 34 12 gives 0x1234. Any failure gives -1.
int UsbDevice::controlReadRegister16bits(uint8_t request, uint32_t value) {
    if (!guardOpen(__FILE__, __LINE__)) return -1;
    uint8_t answer[4] = {};
    const int result = controlTransfer(LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR, request,
                                       static_cast<uint16_t>(value & 0xFFFF), 0, answer, sizeof answer,
                                       kVendorReadTimeoutMs);
    if (result < 0) return -1;
    return answer[2] | (answer[3] << 8);
}

// The 32-bit address is split into wValue, the low half, and wIndex, the high half: address
// 0x00120034 gives wValue 0x0034 and wIndex 0x0012. Eight bytes are read.
uint32_t UsbDevice::controlReadRegister32bits(uint8_t request, uint32_t address, bool swap) {
    if (!guardOpen(__FILE__, __LINE__)) return 0xFFFFFFFF;
    uint8_t answer[8] = {};
    const int result = controlTransfer(LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR, request,
                                       static_cast<uint16_t>(address & 0xFFFF), static_cast<uint16_t>(address >> 16),
                                       answer, sizeof answer, kVendorReadTimeoutMs);
    // A failure and a closed device both return 0xFFFFFFFF, the same as a register that holds that
    // value.
    if (result < 0) return 0xFFFFFFFF;
    // With swap, bytes 4 to 7 are read big-endian, so 12 34 56 78 gives 0x12345678. Without it,
    // bytes 0 to 3 are read little-endian, so 78 56 34 12 gives the same value.
    if (swap) {
        return uint32_t(answer[4]) << 24 | uint32_t(answer[5]) << 16 | uint32_t(answer[6]) << 8 | uint32_t(answer[7]);
    }
    return uint32_t(answer[0]) | uint32_t(answer[1]) << 8 | uint32_t(answer[2]) << 16 | uint32_t(answer[3]) << 24;
}

void UsbDevice::fillBulkTransfer(libusb_transfer* transfer, uint8_t* buffer, int length,
                                 libusb_transfer_cb_fn callback, void* user_data, uint32_t timeout_ms) {
    if (!guardOpen(__FILE__, __LINE__) || !transfer) return;
    // The endpoint is taken from the transfer itself, so the caller must set transfer->endpoint
    // first. A closed device or a null transfer leaves the transfer untouched.
    libusb_fill_bulk_transfer(transfer, handle_.get(), transfer->endpoint, buffer, length, callback, user_data,
                              timeout_ms);
}

int UsbDevice::submitTransfer(libusb_transfer* transfer) {
    if (!guardOpen(__FILE__, __LINE__)) return -1;
    return libusb_submit_transfer(transfer);
}

int UsbDevice::handleSubmittedTransferTimeout(struct timeval* timeout) {
    // Works on the context rather than the handle, so events can be handled while the device is
    // closed; a missing context gives LIBUSB_ERROR_INVALID_PARAM.
    if (!ctx()) return LIBUSB_ERROR_INVALID_PARAM;
    return libusb_handle_events_timeout_completed(ctx(), timeout, nullptr);
}

int UsbDevice::waitCompletedTransfer(int* completed) {
    if (!ctx()) return LIBUSB_ERROR_INVALID_PARAM;
    // When the caller passes no completion flag, the member completed_ serves as the flag.
    const int result = libusb_handle_events_completed(ctx(), completed ? completed : &completed_);
    if (result != 0) {
        Logger::Instance().error(__FILE__, __LINE__, "Error in handle events completed: %s",
                                 libusb_error_name(result));
    }
    return result;
}

}  // namespace quorvix
