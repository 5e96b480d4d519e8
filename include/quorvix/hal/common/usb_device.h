#pragma once

#include <quorvix/base/define/export.h>
#include <quorvix/hal/common/lib_usb_context.h>
#include <quorvix/hal/common/usb_device_info.h>

#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <memory>
#include <string>

namespace quorvix {

// One USB device of a libusb context: opening and closing it, finding and
// claiming the camera's vendor interface, and the synchronous and asynchronous
// transfers the layers above need. Knows nothing of frames or registers.
// Answers libusb's error codes; never retries and never closes on an error.
// Not thread-safe by itself: open, close and the interface calls need the
// caller's exclusion (the device link holds its lock alone for them); transfers
// and requests may run on several threads at once, as libusb's do.
class QUORVIX_EXPORT UsbDevice {
public:
    UsbDevice(std::shared_ptr<LibUsbContext> context, libusb_device* device, libusb_device_descriptor descriptor);
    ~UsbDevice();
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    // Opens the device and claims interface 0; 0 on success or when already open.
    int open();
    void close();
    bool isOpen() const { return handle_ != nullptr; }
    // Whether some UsbDevice of this process holds the device open with its
    // interface claimed: opening it again would only be refused as busy.
    static bool heldInProcess(libusb_device* device);
    libusb_device_handle* handle() const { return handle_.get(); }
    libusb_context* ctx() const { return context_ ? context_->ctx() : nullptr; }
    libusb_device_descriptor getDescription() const { return descriptor_; }
    const UsbDeviceInfo& getInfo() const { return info_; }

    // Finds, prepares and claims the camera interface; answers the result of
    // selecting its alternate setting 0. Throws std::runtime_error "Error
    // claiming interface" when a camera interface other than 0 cannot be claimed.
    int initInterface();
    // The standard GET_DESCRIPTOR probe: bytes received, or a libusb error.
    int checkConnectionStatus();

    int claimInterface(int interface_number);
    int releaseInterface(int interface_number);
    int kernelDriverActive(int interface_number);
    int detachKernelDriver(int interface_number);
    int setInterfaceAlt(int interface_number, int alternate_setting);
    int clearHalt(uint8_t endpoint);

    int controlTransfer(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                        uint16_t length, uint32_t timeout_ms);
    int bulkTransfer(uint8_t endpoint, uint8_t* data, int length, int* transferred, uint32_t timeout_ms);
    // ASCII form of a string descriptor; empty when it cannot be read.
    std::string getStringDescriptor(uint8_t index);
    // Generic vendor reads; -1 and 0xFFFFFFFF on failure.
    int controlReadRegister16bits(uint8_t request, uint32_t value);
    uint32_t controlReadRegister32bits(uint8_t request, uint32_t address, bool swap);

    // Fills a bulk transfer on this device; the caller sets the endpoint first.
    void fillBulkTransfer(libusb_transfer* transfer, uint8_t* buffer, int length, libusb_transfer_cb_fn callback,
                          void* user_data, uint32_t timeout_ms);
    int submitTransfer(libusb_transfer* transfer);
    int handleSubmittedTransferTimeout(struct timeval* timeout);
    // One pass of blocking event handling; completed null means completed_.
    int waitCompletedTransfer(int* completed);

private:
    struct HandleCloser {
        void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
    };
    struct ConfigFreer {
        void operator()(libusb_config_descriptor* config) const { libusb_free_config_descriptor(config); }
    };
    struct DeviceUnref {
        void operator()(libusb_device* device) const { libusb_unref_device(device); }
    };

    bool guardOpen(const char* file, int line) const;

    std::shared_ptr<LibUsbContext> context_;  // first, so that it ends last
    libusb_device_descriptor descriptor_;
    std::unique_ptr<libusb_device_handle, HandleCloser> handle_;
    std::unique_ptr<libusb_config_descriptor, ConfigFreer> config_;
    std::unique_ptr<libusb_device, DeviceUnref> device_;
    int completed_ = 0;
    UsbDeviceInfo info_;
    bool held_ = false;  // counted in the process's held devices, under held_key_
    uint16_t held_key_ = 0;
};

}  // namespace quorvix
