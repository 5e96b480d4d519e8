#pragma once

#include <quorvix/base/define/camera_types.h>
#include <quorvix/base/define/export.h>
#include <quorvix/base/define/usb_data_structure.h>
#include <quorvix/hal/common/interface.h>
#include <quorvix/hal/common/usb_device.h>

#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorvix {

class AsyncBulkTransferHandle;

// Frees a libusb transfer that its owner no longer needs; never one in flight.
struct QUORVIX_EXPORT UsbTransferDeleter {
    void operator()(libusb_transfer* transfer) const { libusb_free_transfer(transfer); }
};
using UsbTransferPtr = std::unique_ptr<libusb_transfer, UsbTransferDeleter>;

// The device link to one USB camera: control frames on the command endpoints,
// register and calibration access by vendor request on endpoint 0, draining of
// a data endpoint, and the asynchronous-transfer calls the streaming source
// needs; also discovery and the firmware version. Always held in shared
// ownership (camera, register controller, streaming source). device_mutex_
// guards the device's open state: open and close hold it alone, every other
// device access shares it, so vendor requests, exchanges and a stream still run
// side by side. mutex_ serialises each control-frame exchange. close never
// closes the device under transfers libusb still holds: it cancels them first.
// Thread-safe: any thread, the streaming source's transfer thread included;
// lastFwError belongs to the thread that runs the firmware steps.
// Final: links are destroyed as their concrete class, and Interface has no
// virtual destructor.
class QUORVIX_EXPORT UsbInterface final : public Interface {
public:
    explicit UsbInterface(std::shared_ptr<UsbDevice> device);
    // A link without a device: every operation fails as on a missing device.
    explicit UsbInterface(const CameraDescription& description);
    ~UsbInterface();
    UsbInterface(const UsbInterface&) = delete;
    UsbInterface& operator=(const UsbInterface&) = delete;

    bool open() override;
    void close() override;
    bool isOpen() const override;
    bool isConnected() const override;
    using Interface::readRegister;
    bool readRegister(uint32_t address, uint32_t& value) override;
    bool writeRegister(uint32_t address, uint32_t value) override;
    bool readRegisterWithControlTransfer(uint32_t address, uint32_t& value) override;
    bool writeRegisterWithControlTransfer(uint32_t address, uint32_t value) override;
    bool readRegisterWithControlTransfer(uint32_t address, uint8_t* data, uint16_t length) override;
    bool writeRegisterWithControlTransfer(uint32_t address, uint8_t* data, uint16_t length) override;
    bool readCalibrationData(std::vector<uint8_t>& data) override;
    bool writeCalibrationFile(std::string path) override;

    // count consecutive registers by one frame.
    bool readRegister(uint32_t address, uint32_t* values, int count);
    // One request/answer exchange; afterwards the frame holds the answer.
    bool transferFrame(CtrlFrame& frame);

    // Whether interface 0 of the device is claimed elsewhere.
    static bool isBusy(std::shared_ptr<UsbDevice> device);
    std::vector<uint8_t> getEpCommAddress() const;
    // Drops the data a bulk IN endpoint holds from before the stream starts:
    // reads until it is empty, for at most about 20 ms and 12 MB.
    void flushEndpointBuffer(uint8_t endpoint);

    // Asynchronous transfers, for the streaming source. Need an open link.
    UsbTransferPtr createAsyncBulkTransfer();
    // A new idle transfer handle; throws when libusb cannot allocate a transfer.
    std::unique_ptr<AsyncBulkTransferHandle> createAsyncBulkHandle();
    // The caller sets the transfer's endpoint first; libusb never frees the
    // buffer or the transfer.
    void fillDataBulkTransfer(libusb_transfer* transfer, uint8_t* buffer, int length, libusb_transfer_cb_fn callback,
                              void* user_data, uint32_t timeout_ms);
    int submitTransfer(libusb_transfer* transfer);
    int handleSubmittedTransferTimeout(struct timeval* timeout);
    int handleEvents();
    libusb_context* ctx() const;
    int clearHalt(uint8_t endpoint);

    // Discovery: one description per supported device, in device-list order.
    static std::vector<CameraDescription> findUsbCameras(const std::vector<std::pair<uint16_t, uint16_t>>& pairs);
    static std::vector<CameraDescription> findUsbCamera(uint16_t vendor_id, uint16_t product_id);
    // The serial number of an open device, empty on any failure.
    static std::string getSerial(std::shared_ptr<UsbDevice> device, uint16_t vendor_id, uint16_t product_id);
    // A new, closed link for the device of the description; null when none.
    static std::shared_ptr<UsbInterface> createUsbInterface(CameraDescription description);
    static std::shared_ptr<UsbInterface> createUsbFusionInterface(CameraDescription description);
    // As createUsbInterface, then opened with its interface claimed, all under
    // the model's probe lock: no probe of the model finds the device between
    // its probe and its open. The link stays closed when its open fails.
    static std::shared_ptr<UsbInterface> openUsbInterface(CameraDescription description);

    // "major.minor.patch", or "unknown" when the exchange fails.
    std::string fwGetVersion();
    std::string fwGetVersionLocked();

    // Firmware upgrade of the USB controller (usb_interface_firmware.cpp). Each
    // step answers false after writing its reason to lastFwError. The progress
    // callback runs under mutex_ and must not call back into this link.
    using FwProgressCallback = std::function<void(const std::string& stage, uint32_t done, uint32_t total)>;
    bool fwUpgrade(const std::string& path, bool verify, bool reset, FwProgressCallback progress);
    bool fwUpgrade(const std::vector<uint8_t>& image, bool verify, bool reset, FwProgressCallback progress);
    bool fwCheckIdentity();
    // The device drops off the bus; the link stays open on the old handle.
    void fwReset();
    bool fwValidateImage(const std::vector<uint8_t>& image);
    bool fwCheckIdentityLocked();  // the caller holds mutex_
    bool fwEraseSectors(uint32_t sector_count, FwProgressCallback progress);
    bool fwWriteFlash(const std::vector<uint8_t>& image, FwProgressCallback progress);
    bool fwVerifyFlash(const std::vector<uint8_t>& image, FwProgressCallback progress);
    bool fwPollWipDone(uint32_t limit_ms);

    const CameraDescription& description() const { return description_; }

private:
    enum class Exchange { kLost, kRejected, kAnswered };  // no answer / an answer that does not fit / done
    // One request/answer exchange on the command endpoints of an open device,
    // the transport failures logged with the caller's texts; the caller serialises.
    static Exchange exchangeFrame(UsbDevice& device, CtrlFrame& frame, const char* send_failed,
                                  const char* recv_failed);
    // Reads and drops what the command answer endpoint holds, until a read finds nothing.
    static void drainAnswers(UsbDevice& device);
    // A listed device opened with its camera interface set up; null (device
    // closed) when either fails, a set-up exception logged with init_failed.
    static std::shared_ptr<UsbDevice> openCamera(const std::shared_ptr<LibUsbContext>& context, libusb_device* entry,
                                                 const libusb_device_descriptor& descriptor, const char* init_failed);
    static std::shared_ptr<UsbInterface> createInterfaceNamed(const CameraDescription& description, bool fusion);
    // The caller holds the model's probe lock.
    static std::shared_ptr<UsbInterface> findInterfaceLocked(const CameraDescription& description, bool fusion);
    bool deviceOpen(const char* file, int line) const;
    // The device closed once no transfer filled by this link is in flight; false
    // (device left open) when cancelled transfers do not end in time. The caller
    // holds device_mutex_ alone.
    bool closeDevice();
    bool endTransfers();
    void forgetTransfers(bool destroyed);

    mutable std::shared_mutex device_mutex_;
    std::mutex mutex_;
    std::shared_ptr<UsbDevice> usb_handle_;

public:
    std::string lastFwError;  // text of the last firmware failure
};

}  // namespace quorvix
