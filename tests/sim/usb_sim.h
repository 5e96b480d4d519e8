#pragma once

// C++ test API of the simulated camera: a drop-in libusb-1.0 whose bus holds
// simulated devices. Tests build the bus, inject faults, and read back logs and
// invariant counters. Every function is thread-safe; the state is per process.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvix::sim {

// What the simulated device does with an endpoint.
enum class EndpointRole { None, CommandIn, CommandOut, DataIn };

struct EndpointSpec {
    uint8_t address = 0;
    uint8_t attributes = 2;  // bmAttributes; 2 = bulk
    uint16_t max_packet_size = 1024;
    EndpointRole role = EndpointRole::None;
};

struct AltSettingSpec {
    uint8_t interface_class = 0xFF;
    uint8_t interface_subclass = 0x19;
    uint8_t interface_protocol = 0;
    std::vector<EndpointSpec> endpoints;
};

struct InterfaceSpec {
    uint8_t number = 0;
    std::vector<AltSettingSpec> alt_settings;
    bool kernel_driver_bound = false;
};

struct DeviceSpec {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    uint16_t bcd_device = 0x0100;
    uint8_t i_manufacturer = 1;
    uint8_t i_product = 2;
    uint8_t i_serial_number = 3;
    std::map<uint8_t, std::string> strings;  // string descriptors by index
    std::vector<InterfaceSpec> interfaces;   // configuration 0
    // Answer payload of the serial-number command (text or 8-byte number).
    std::vector<uint8_t> serial_payload;
    uint32_t firmware_version = 0x00010203;
};

// The camera interface as cameras lay it out: class 0xFF/0x19 with command IN
// 0x81, command OUT 0x01, data IN 0x82 (and 0x83 with second_data).
InterfaceSpec cameraInterface(uint8_t number = 0, bool second_data = false);

enum class Model { Evk4, Evk5, Halo, Dez3, ZarvoVisionS1 };
constexpr Model kAllModels[] = {Model::Evk4, Model::Evk5, Model::Halo, Model::Dez3, Model::ZarvoVisionS1};
uint16_t vendorId(Model model);
uint16_t productId(Model model);
// A supported camera with the standard layout, product and manufacturer strings
// and a text serial number (iSerialNumber deliberately differs from it).
DeviceSpec cameraSpec(Model model, const std::string& serial);
// A device with an unsupported identifier pair and no camera interface.
DeviceSpec foreignSpec(uint16_t vendor_id, uint16_t product_id);

std::vector<uint8_t> textSerial(const std::string& serial);
std::vector<uint8_t> numericSerial(uint64_t number);

// ---- register file -------------------------------------------------------

enum class AccessKind { Read, Write };
enum class AccessPath { Frame, Vendor };

struct RegisterAccess {
    AccessKind kind;
    AccessPath path;
    uint32_t address;
    uint32_t value;
    uint64_t time_ns;  // monotonic clock
};

// A status bit that the sensor sets by itself. After `reads` reads of the
// register that still see it 0, the next read sees `flag_mask` set; with reads
// negative it is never set. The count starts with each write that sets a bit
// of `trigger_mask` (which clears the flag), or, for a rule without trigger,
// when the rule is set or the registers reset. A write clearing the trigger
// clears the flag. Host writes never change the flag bit itself.
struct FlagRule {
    uint32_t address;
    uint32_t trigger_mask;
    uint32_t flag_mask;
    int reads = 0;
};

constexpr int kNever = -1;

// The sensor's own status bits, as the registers reset them: the window-done
// bit of roi_win_ctrl (0x0034, after roi_master_en), the trail filter's
// init-done bit (0xD0C4, after stc_req_init) and the anti-flicker filter's
// init-done bit (0xC0C4, set at power-on), each at the first read.
enum class StatusFlag { RoiWindowDone, TrailFilterInitDone, AntiFlickerInitDone };
// The rule of that bit with `reads` reads before it sets (kNever: never).
FlagRule flagRule(StatusFlag flag, int reads = 0);

// ---- faults ----------------------------------------------------------------

enum class FrameFaultKind {
    SendError,        // the OUT transfer fails with `arg`; nothing answered
    RecvError,        // the IN transfer fails with `arg`
    NoAnswer,         // nothing answered: the IN transfer times out
    ZeroLength,       // the IN transfer completes with 0 bytes
    LateAnswer,       // the answer arrives only after the next IN timed out
    Raw,              // the answer is `bytes` exactly
    SizeWord,         // word 1 of the answer is `arg`
    Truncate,         // the answer is cut to `arg` bytes, word 1 unchanged
    PayloadBytes,     // the answer payload is cut to `arg` bytes, word 1 fixed
    NotImplemented,   // 0x80000000 alone
    CommandFailed,    // the request's identifier with bit 31 set
    Property,         // word 0 of the answer is `arg`
    AddressEcho,      // payload word 1 is `arg`
    DeviceWord,       // payload word 0 is `arg`
    UnplugAfterSend,  // the device is unplugged once the request is taken
};

// Applies to the exchanges matching `command` (and `address` for register
// frames), after `skip` of them, `times` times (negative: for ever).
struct FrameFault {
    FrameFault(FrameFaultKind kind_, int64_t arg_ = 0) : kind(kind_), arg(arg_) {}
    FrameFaultKind kind;
    int64_t arg = 0;
    std::optional<uint32_t> command;
    std::optional<uint32_t> address;
    int skip = 0;
    int times = 1;
    std::vector<uint8_t> bytes;
};

enum class ControlFaultKind {
    Error,  // the transfer fails with `arg`
    Short,  // at most `arg` bytes move
};

// Applies to control transfers on endpoint 0 matching the filters.
struct ControlFault {
    ControlFault(ControlFaultKind kind_, int arg_, std::optional<uint8_t> request_type_ = std::nullopt,
                 std::optional<uint8_t> request_ = std::nullopt, int skip_ = 0, int times_ = 1)
        : kind(kind_), arg(arg_), request_type(request_type_), request(request_), skip(skip_), times(times_) {}
    ControlFaultKind kind;
    int arg = 0;
    std::optional<uint8_t> request_type;
    std::optional<uint8_t> request;
    int skip = 0;
    int times = 1;
};

struct ControlSetup {
    uint8_t request_type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
    int result;
};

// Answer of a vendor request handler: libusb's result (bytes moved or error).
// `data` holds wLength bytes: the data stage out, or room for the data in.
using VendorHandler = std::function<int(uint16_t value, uint16_t index, uint8_t* data, uint16_t length)>;

// ---- one physical device ---------------------------------------------------

class Device {
public:
    int id() const;
    DeviceSpec layout() const;
    bool attached() const;
    // Unplugging makes open handles fail with NO_DEVICE and removes the device
    // from new device lists; replugging makes a new instance (new libusb device
    // objects, no claims). The register file survives both.
    void unplug();
    void replug();

    void setSerialPayload(std::vector<uint8_t> payload);
    void setFirmwareVersion(uint32_t word);
    void setString(uint8_t index, std::string text);

    uint32_t peek(uint32_t address) const;
    void poke(uint32_t address, uint32_t value);  // not logged
    void resetRegisters();
    void setFlagRule(const FlagRule& rule);
    std::vector<RegisterAccess> accessLog() const;
    void clearAccessLog();

    std::vector<uint8_t> calibration() const;
    void setCalibration(std::vector<uint8_t> blob);

    // Data endpoints: stale bytes, device faults of synchronous reads, and what those reads took.
    void pushData(uint8_t endpoint, const std::vector<uint8_t>& bytes);
    void setEndlessData(uint8_t endpoint, bool endless);
    void setZeroLengthReads(uint8_t endpoint, int count);  // negative: for ever
    void setOverflowReads(uint8_t endpoint, int count, int bytes_each);
    uint64_t dataReads(uint8_t endpoint) const;
    uint64_t dataBytesRead(uint8_t endpoint) const;
    std::size_t dataPending(uint8_t endpoint) const;

    void injectFrameFault(FrameFault fault);
    void injectControlFault(ControlFault fault);
    void clearFaults();
    void setProbeFails(bool fails);
    void setDescriptorError(int code);  // libusb_get_device_descriptor; 0 = none
    void setOpenError(int code);
    void setConfigError(int code);
    void setClaimError(int interface_number, int code);
    void setKernelDriver(int interface_number, bool bound, int detach_error = 0);
    bool kernelDriverBound(int interface_number) const;
    void setStringError(uint8_t index, int code);
    // A vendor request handler for bRequest, in place of the built-in ones
    // (registers 0xA0/0xA1, calibration 0xA2/0xA3). Where the firmware updater
    // plugs in. A null handler restores the default.
    void setVendorHandler(uint8_t request, VendorHandler handler);
    // Called on the opening thread, outside the simulator's lock, as each
    // libusb_open of this device begins: a test's rendezvous, which may block.
    // Null removes it.
    void setOpenHook(std::function<void()> hook);
    // Called on the sending thread, outside the simulator's lock, as each
    // synchronous write of a frame (its first word, the command, given) to the
    // command OUT endpoint begins: a rendezvous in the device's traffic. Null removes it.
    void setFrameHook(std::function<void(uint32_t command)> hook);
    // Called on the closing thread, outside the simulator's lock, as each
    // libusb_close of this device has ended (the handle is gone from the
    // counters): a rendezvous just after the release. Null removes it.
    void setCloseHook(std::function<void()> hook);

    // Frames received on the command OUT endpoint, whole.
    std::vector<std::vector<uint8_t>> frameLog() const;
    std::vector<ControlSetup> controlLog() const;
    void clearRequestLogs();

    // Interfaces currently claimed, and the number of open handles on it.
    std::vector<int> claimedInterfaces() const;
    int openHandles() const;
    int currentAltSetting(int interface_number) const;

    explicit Device(int id) : id_(id) {}

private:
    int id_;
};

// ---- the bus ----------------------------------------------------------------

struct Counters {
    int contexts = 0;
    int devices = 0;  // live libusb_device objects
    int handles = 0;
    int claims = 0;
    int config_descriptors = 0;
    int device_lists = 0;
    uint64_t transfers_allocated = 0;
    uint64_t transfers_freed = 0;
    int transfers_in_flight = 0;
};

// Removes every device and fault and clears counters' history and violations.
// Refused (returns false) while contexts are alive.
bool reset();
std::shared_ptr<Device> addDevice(const DeviceSpec& layout);
// Moves a device to this position of the bus (clamped to its end); device lists
// made afterwards follow the new order.
void moveDevice(const Device& device, std::size_t position);
std::vector<std::shared_ptr<Device>> devices();

void setInitError(int code, int times = 1);  // next libusb_init calls fail
void setDeviceListError(int code, int times = 1);
void setAllocFailure(int nth);  // the nth libusb_alloc_transfer from now answers NULL (1 = next)
// Time every control transfer and every command answer takes on the wire
// (0 by default). A command IN read with no answer always waits its time-out.
void setExchangeLatencyUs(int us);

Counters counters();
std::vector<std::string> violations();
void clearViolations();
// Empty when no violation was recorded and no context, device, handle, claim,
// configuration descriptor, list or transfer is alive; otherwise what is wrong.
std::string checkClean();

}  // namespace quorvix::sim
