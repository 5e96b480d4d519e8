/*
 * Exposes the simulator's test API to C callers over plain ints and pointers. Calls on one device
 * go through onDevice, which builds a Device from the id and answers 0, or -1 when the call
 * throws, as happens for an id not on the bus. Argument checks that need no device come first and
 * also answer -1. Returned strings point into a per-thread buffer that the same thread's next
 * string call overwrites.
 */
#include "sim/usb_sim_c.h"

#include "sim/sim_state.h"

#include <exception>

using namespace quorvix::sim;

namespace {

// Any std::exception from f, such as lookup's logic_error, becomes -1; exceptions of other types
// pass through.
template <typename F>
int onDevice(int id, F&& f) {
    try {
        Device device(id);
        f(device);
        return 0;
    } catch (const std::exception&) {
        return -1;
    }
}

// Per thread, so another thread's call never overwrites the text behind a pointer this thread was
// given.
thread_local std::string text;

}  // namespace

extern "C" {

// -1 while libusb contexts are still alive.
int qvxsim_reset(void) { return reset() ? 0 : -1; }

// model indexes kAllModels, so values outside 0 to 4 are refused before indexing; the new device's
// id is returned.
int qvxsim_add_camera(int model, const char* serial) {
    if (model < 0 || model > 4 || !serial) return -1;
    return addDevice(cameraSpec(kAllModels[model], serial))->id();
}

int qvxsim_add_foreign(uint16_t vendor_id, uint16_t product_id) {
    return addDevice(foreignSpec(vendor_id, product_id))->id();
}

int qvxsim_device_count(void) { return static_cast<int>(devices().size()); }

int qvxsim_unplug(int device) {
    return onDevice(device, [](Device& d) { d.unplug(); });
}
int qvxsim_replug(int device) {
    return onDevice(device, [](Device& d) { d.replug(); });
}
// Only negative positions are refused here; large ones clamp to the end of the bus.
int qvxsim_move_device(int device, int position) {
    if (position < 0) return -1;
    return onDevice(device, [&](Device& d) { moveDevice(d, static_cast<std::size_t>(position)); });
}
int qvxsim_set_serial_text(int device, const char* serial) {
    if (!serial) return -1;
    return onDevice(device, [&](Device& d) { d.setSerialPayload(textSerial(serial)); });
}
int qvxsim_set_serial_number(int device, uint64_t number) {
    return onDevice(device, [&](Device& d) { d.setSerialPayload(numericSerial(number)); });
}
int qvxsim_set_firmware_version(int device, uint32_t word) {
    return onDevice(device, [&](Device& d) { d.setFirmwareVersion(word); });
}

int qvxsim_peek(int device, uint32_t address, uint32_t* value) {
    if (!value) return -1;
    return onDevice(device, [&](Device& d) { *value = d.peek(address); });
}
int qvxsim_poke(int device, uint32_t address, uint32_t value) {
    return onDevice(device, [&](Device& d) { d.poke(address, value); });
}
int qvxsim_reset_registers(int device) {
    return onDevice(device, [](Device& d) { d.resetRegisters(); });
}
// -1 for a missing device, else the entry count.
int qvxsim_access_log_size(int device) {
    int size = 0;
    if (onDevice(device, [&](Device& d) { size = static_cast<int>(d.accessLog().size()); }) != 0) return -1;
    return size;
}
// kind is 1 for a write and 0 otherwise, path is 1 for the vendor path, and null out-pointers are
// skipped. The index is checked against a copy of the log; -1 means a missing device or an index
// outside the log.
int qvxsim_access_log_entry(int device, int index, int* kind, int* path, uint32_t* address, uint32_t* value) {
    int found = -1;
    onDevice(device, [&](Device& d) {
        const auto log = d.accessLog();
        if (index < 0 || static_cast<std::size_t>(index) >= log.size()) return;
        const RegisterAccess& entry = log[static_cast<std::size_t>(index)];
        if (kind) *kind = entry.kind == AccessKind::Write;
        if (path) *path = entry.path == AccessPath::Vendor;
        if (address) *address = entry.address;
        if (value) *value = entry.value;
        found = 0;
    });
    return found;
}
int qvxsim_clear_access_log(int device) {
    return onDevice(device, [](Device& d) { d.clearAccessLog(); });
}
int qvxsim_clear_request_logs(int device) {
    return onDevice(device, [](Device& d) { d.clearRequestLogs(); });
}
// Accepts only flag values from 0 up to the last StatusFlag, AntiFlickerInitDone.
int qvxsim_set_flag_rule(int device, int flag, int reads) {
    if (flag < 0 || flag > static_cast<int>(StatusFlag::AntiFlickerInitDone)) return -1;
    return onDevice(device, [&](Device& d) { d.setFlagRule(flagRule(static_cast<StatusFlag>(flag), reads)); });
}

// A negative command or address leaves that field unset, so the fault is not limited by it.
int qvxsim_inject_frame_fault(int device, int kind, int64_t arg, int64_t command, int64_t address, int skip,
                              int times) {
    if (kind < 0 || kind > static_cast<int>(FrameFaultKind::UnplugAfterSend)) return -1;
    FrameFault fault(static_cast<FrameFaultKind>(kind), arg);
    fault.skip = skip;
    fault.times = times;
    if (command >= 0) fault.command = static_cast<uint32_t>(command);
    if (address >= 0) fault.address = static_cast<uint32_t>(address);
    return onDevice(device, [&](Device& d) { d.injectFrameFault(fault); });
}
// Kinds 0 and 1 only; a negative request leaves the request field empty.
int qvxsim_inject_control_fault(int device, int kind, int arg, int request, int skip, int times) {
    if (kind < 0 || kind > 1) return -1;
    ControlFault fault(static_cast<ControlFaultKind>(kind), arg, std::nullopt, std::nullopt, skip, times);
    if (request >= 0) fault.request = static_cast<uint8_t>(request);
    return onDevice(device, [&](Device& d) { d.injectControlFault(fault); });
}
int qvxsim_set_probe_fails(int device, int fails) {
    return onDevice(device, [&](Device& d) { d.setProbeFails(fails != 0); });
}
int qvxsim_set_open_error(int device, int code) {
    return onDevice(device, [&](Device& d) { d.setOpenError(code); });
}
int qvxsim_set_claim_error(int device, int interface_number, int code) {
    return onDevice(device, [&](Device& d) { d.setClaimError(interface_number, code); });
}
int qvxsim_clear_faults(int device) {
    return onDevice(device, [](Device& d) { d.clearFaults(); });
}
void qvxsim_set_init_error(int code, int times) { setInitError(code, times); }

// A null bytes pointer is accepted only with length 0.
int qvxsim_push_data(int device, uint8_t endpoint, const uint8_t* bytes, int length) {
    if (length < 0 || (length > 0 && !bytes)) return -1;
    return onDevice(device, [&](Device& d) { d.pushData(endpoint, std::vector<uint8_t>(bytes, bytes + length)); });
}

int qvxsim_live_contexts(void) { return counters().contexts; }
int qvxsim_open_handles(void) { return counters().handles; }
int qvxsim_violation_count(void) { return static_cast<int>(violations().size()); }
// An index outside the list gives an empty string.
const char* qvxsim_violation(int index) {
    const auto all = violations();
    text = index >= 0 && static_cast<std::size_t>(index) < all.size() ? all[static_cast<std::size_t>(index)] : "";
    return text.c_str();
}
void qvxsim_clear_violations(void) { clearViolations(); }
// Empty string when clean.
const char* qvxsim_check_clean(void) {
    text = checkClean();
    return text.c_str();
}

}  // extern "C"
