// Discovery: the supported cameras on the bus, each opened only as long as it
// takes to read its serial number and strings, and new links by description.
#include <quorvix/base/define/usb_camera_ids.h>
#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/common/usb_interface.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <exception>

#include "hal/common/udev_rule.h"
#include "hal/common/usb_probe_lock.h"

namespace quorvix {

namespace {

// The device list of a context, released with its references on every way out.
class DeviceList {
public:
    // libusb_get_device_list returns the device count or a negative error code.
    explicit DeviceList(libusb_context* ctx) : count_(libusb_get_device_list(ctx, &list_)) {
        if (count_ < 0) Logger::Instance().error(__FILE__, __LINE__, "Failed to get USB device list");
    }
    ~DeviceList() {
        // The list is freed only when it was obtained; passing 1 also drops the list's reference
        // on each device, while each UsbDevice keeps its own.
        if (count_ >= 0 && list_) libusb_free_device_list(list_, 1);
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    ssize_t count() const { return count_; }
    // There is no bounds check: an index must lie in the range 0 to count() minus 1.
    libusb_device* operator[](ssize_t index) const { return list_[index]; }

private:
    libusb_device** list_ = nullptr;
    ssize_t count_;
};

// True when the device's vendor and product exactly equal any listed pair.
bool listed(const std::vector<std::pair<uint16_t, uint16_t>>& pairs, const libusb_device_descriptor& descriptor) {
    return std::find(pairs.begin(), pairs.end(), std::make_pair(descriptor.idVendor, descriptor.idProduct)) !=
           pairs.end();
}

// Index 0 means the device has no such string: nothing to read.
std::string stringOf(UsbDevice& device, uint8_t index) {
    return index == 0 ? std::string() : device.getStringDescriptor(index);
}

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

// A camera's device node is root's until a udev rule gives it to its user:
// which device it is, and what to do about it.
void reportAccessRefused(libusb_device* entry, const libusb_device_descriptor& descriptor) {
    // The message names the installed rule when it is found beside the library, and otherwise the
    // rule's place under the install prefix.
    const std::string rule = installedUdevRule();
    const std::string where =
        rule.empty() ? std::string("the kit's udev rule (") + udevRuleInPrefix() + " under its install prefix)" : rule;
    Logger::Instance().warn(__FILE__, __LINE__,
                            "USB device %03u/%03u (%04x:%04x) may not be opened by this user: as root, copy %s to "
                            "/etc/udev/rules.d/, run 'udevadm control --reload-rules && udevadm trigger' and plug "
                            "the camera in again.",
                            libusb_get_bus_number(entry), libusb_get_device_address(entry), descriptor.idVendor,
                            descriptor.idProduct, where.c_str());
}

}  // namespace

// Opens the device and sets up its camera interface; an access refusal also prints the udev hint.
// On any failure it returns null with the device closed, and init_failed is a printf format that
// receives the exception text.
std::shared_ptr<UsbDevice> UsbInterface::openCamera(const std::shared_ptr<LibUsbContext>& context, libusb_device* entry,
                                                    const libusb_device_descriptor& descriptor,
                                                    const char* init_failed) {
    auto device = std::make_shared<UsbDevice>(context, entry, descriptor);
    const int opened = device->open();
    if (opened == LIBUSB_ERROR_ACCESS) reportAccessRefused(entry, descriptor);
    if (opened != 0) return nullptr;
    try {
        device->initInterface();
    } catch (const std::exception& e) {
        Logger::Instance().warn(__FILE__, __LINE__, init_failed, e.what());
        device->close();
        return nullptr;
    }
    return device;
}

// Under its probe lock, each listed device is opened, read for its serial and strings, and closed
// again before the next one.
std::vector<CameraDescription> UsbInterface::findUsbCameras(const std::vector<std::pair<uint16_t, uint16_t>>& pairs) {
    std::vector<CameraDescription> cameras;
    // With no pairs nothing can match, so no context is created.
    if (pairs.empty()) return cameras;
    // A fresh context is made on each call; LibUsbContext throws out of this function if libusb
    // cannot start.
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
        // The lock lasts until the end of this loop pass, covering the held check, the open, the
        // reads and the close.
        const UsbProbeLock probe(descriptor.idVendor, descriptor.idProduct);
        // Held open here already (the service knows it): a probe would only be refused as busy.
        if (UsbDevice::heldInProcess(list[i])) continue;
        auto device = openCamera(context, list[i], descriptor, "findUsbCamera: initInterface failed: %s");
        if (!device) continue;
        const std::string serial = getSerial(device, descriptor.idVendor, descriptor.idProduct);
        // An empty serial discards every camera found so far, ends the scan and returns an empty
        // list.
        if (serial.empty()) {
            device->close();
            return {};
        }
        CameraDescription camera = describe(*device, descriptor, serial, InterfaceType::USB);
        // Only this vendor and product pair has its firmware version read, through a temporary
        // link over the device while it is still open.
        if (descriptor.idVendor == kDez3VendorId && descriptor.idProduct == kDez3ProductId) {
            UsbInterface version_link(device);
            camera.firmware_version = version_link.fwGetVersion();
        }
        cameras.push_back(std::move(camera));
        device->close();
    }
    return cameras;
}

std::vector<CameraDescription> UsbInterface::findUsbCamera(uint16_t vendor_id, uint16_t product_id) {
    // Scans for a single vendor and product pair.
    return findUsbCameras({{vendor_id, product_id}});
}

// Sends CMD_GET_SERIAL. The answer is taken as text if it is longer than 8 bytes and entirely
// printable ASCII; otherwise its first 8 bytes are read as a 64-bit number and written in hex. The
// vendor and product ids are unused.
std::string UsbInterface::getSerial(std::shared_ptr<UsbDevice> device, uint16_t /*vendor_id*/,
                                    uint16_t /*product_id*/) {
    if (!device || !device->isOpen()) return {};
    CtrlFrame frame(CMD_GET_SERIAL);
    const Exchange exchanged = exchangeFrame(*device, frame, "getSerial: bulk send failed: %s",
                                             "getSerial: bulk recv failed: %s (sent=%d)");
    // kLost returns empty without a log line here; the send and receive formats are passed to
    // exchangeFrame.
    if (exchanged == Exchange::kLost) return {};
    if (exchanged == Exchange::kRejected) {
        Logger::Instance().error(__FILE__, __LINE__, "Get serial number failed.");
        return {};
    }
    const uint32_t length = frame.payloadSize();
    const uint8_t* payload = frame.payload();
    // An answer of exactly 8 bytes is never taken as text, even if it is printable.
    const bool text =
        length > 8 && std::all_of(payload, payload + length, [](uint8_t c) { return c >= 0x20 && c <= 0x7E; });
    if (text) return std::string(reinterpret_cast<const char*>(payload), length);
    // Too short for the number form: a failed request, not an exception that
    // would end the discovery of every other camera.
    if (length < 8) {
        Logger::Instance().error(__FILE__, __LINE__, "Get serial number failed.");
        return {};
    }
    char digits[17];
    // %08 pads to at least eight hex digits, so 0x1a2b gives 00001a2b. A 64-bit value needs at
    // most sixteen digits, which with the terminator fit in digits[17].
    std::snprintf(digits, sizeof digits, "%08" PRIx64, frame.get64(0));
    return digits;
}

std::shared_ptr<UsbInterface> UsbInterface::createUsbInterface(CameraDescription description) {
    // The fusion flag only chooses the log format used when initInterface fails in
    // findInterfaceLocked.
    return createInterfaceNamed(description, false);
}

std::shared_ptr<UsbInterface> UsbInterface::createUsbFusionInterface(CameraDescription description) {
    return createInterfaceNamed(description, true);
}

std::shared_ptr<UsbInterface> UsbInterface::openUsbInterface(CameraDescription description) {
    // The probe lock is held through both the search and the open, so no other probe for this
    // vendor and product runs between them.
    const UsbProbeLock probe(description.vid, description.pid);
    std::shared_ptr<UsbInterface> link = findInterfaceLocked(description, false);
    if (link) link->open();
    return link;
}

std::shared_ptr<UsbInterface> UsbInterface::createInterfaceNamed(const CameraDescription& description,
                                                                 bool fusion) {
    const UsbProbeLock probe(description.vid, description.pid);
    return findInterfaceLocked(description, fusion);
}

// The caller holds the UsbProbeLock for the description's ids. Each matching device not held in
// this process is opened and its serial compared; the first match is returned as a link, and null
// if none matches.
std::shared_ptr<UsbInterface> UsbInterface::findInterfaceLocked(const CameraDescription& description, bool fusion) {
    auto context = std::make_shared<LibUsbContext>();
    DeviceList list(context->ctx());
    if (list.count() < 0) return nullptr;
    for (ssize_t i = 0; i < list.count(); ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
        if (descriptor.idVendor != description.vid || descriptor.idProduct != description.pid) continue;
        // Another camera of this process holds it, so its serial is not the one asked for.
        if (UsbDevice::heldInProcess(list[i])) continue;
        auto device = openCamera(context, list[i], descriptor,
                                 fusion ? "createUsbFusionInterface: initInterface failed: %s"
                                        : "createUsbInterface: initInterface failed: %s");
        if (!device) continue;
        const std::string serial = getSerial(device, description.vid, description.pid);
        // A device whose serial differs, or cannot be read, is closed and the scan goes on.
        if (serial != description.serial) {
            device->close();
            continue;
        }
        // The device's identifiers equal the description's: only such devices are opened.
        const CameraDescription found = describe(*device, descriptor, serial, description.interface_type);
        // The device is closed before the link is made, so the link starts closed and its own open
        // reopens this same device.
        device->close();
        auto link = std::make_shared<UsbInterface>(device);
        // The strings are what the camera itself reports, while the interface type is copied from
        // the request.
        link->description_ = found;
        return link;
    }
    return nullptr;
}

}  // namespace quorvix
