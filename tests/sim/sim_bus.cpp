// The bus, the test API over it, and the device descriptions.
#include "sim/sim_state.h"

#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace quorvix::sim {

// Created on first use together with its streaming engine, so every caller shares one bus, one
// mutex and one engine.
State& state() {
    // Never destroyed: libusb calls may come from static destructors.
    static State* instance = [] {
        auto* created = new State;
        created->engine = makeStreamingEngine();
        return created;
    }();
    return *instance;
}

// Linear search over the bus. Unplugged devices stay on it with attached false, so null means
// reset() removed the device or the id was never added.
Phys* State::phys(int id) {
    for (auto& device : bus) {
        if (device->id == id) return device.get();
    }
    return nullptr;
}

// Violations collect until clearViolations() or reset(); checkClean() reports each one.
void State::violation(std::string text) { violations.push_back(std::move(text)); }

// Wakes both kinds of waiter: condition-variable waiters on answer_ready, and event handlers
// blocked in poll on an eventfd they registered in event_pollers. Writing 1 adds to the eventfd's
// counter, so a write made before the poller reaches poll still ends its wait.
void State::notify() {
    answer_ready.notify_all();
    const uint64_t one = 1;
    for (const int fd : event_pollers) (void)!write(fd, &one, sizeof one);
}

// Caller holds the state mutex. Drops claims, queued answers and the late flag, but keeps
// registers and the open-handle count; replug() is what zeroes the handle count.
void unplugLocked(Phys& phys) {
    phys.attached = false;
    phys.claims.clear();
    phys.answers.clear();
    phys.late_pending = false;
    state().notify();
}

namespace {

using Lock = std::unique_lock<std::recursive_mutex>;

// Throws for an id not on the bus; the C API turns this into -1.
Phys& lookup(int id) {
    Phys* phys = state().phys(id);
    if (!phys) throw std::logic_error("simulated device " + std::to_string(id) + " is not on the bus");
    return *phys;
}

// Runs f on the device under the recursive state mutex, so code already holding the mutex may call
// it, and returns what f returns.
template <typename F>
auto withPhys(int id, F&& f) {
    Lock lock(state().mutex);
    return f(lookup(id));
}

// Product string for the camera's string index 2; a model not listed here gives an empty string.
std::string modelName(Model model) {
    switch (model) {
        case Model::Evk4: return "EVK4";
        case Model::Evk5: return "EVK5";
        case Model::Halo: return "Halo";
        case Model::Dez3: return "DEZ3";
        case Model::ZarvoVisionS1: return "Zarvo Vision S1";
    }
    return "";
}

}  // namespace

// ---- device descriptions -----------------------------------------------------

InterfaceSpec cameraInterface(uint8_t number, bool second_data) {
    // One alt setting: command IN and OUT endpoints plus one data IN endpoint, with a second data
    // IN endpoint at 0x83 when asked for.
    AltSettingSpec setting;
    setting.endpoints = {{0x81, 2, 1024, EndpointRole::CommandIn},
                         {0x01, 2, 1024, EndpointRole::CommandOut},
                         {0x82, 2, 1024, EndpointRole::DataIn}};
    if (second_data) setting.endpoints.push_back({0x83, 2, 1024, EndpointRole::DataIn});
    InterfaceSpec interface;
    interface.number = number;
    interface.alt_settings = {setting};
    return interface;
}

uint16_t vendorId(Model model) { return model == Model::Halo ? 0x04B5 : 0x04B4; }

// 0 for a model this switch does not list.
uint16_t productId(Model model) {
    switch (model) {
        case Model::Evk4: return 0x00F5;
        case Model::Evk5: return 0x00C4;
        case Model::Halo: return 0x0001;
        case Model::Dez3: return 0x00F4;
        case Model::ZarvoVisionS1: return 0x0101;
    }
    return 0;
}

// The serial appears twice: with a prefix as string 3, and as raw bytes in serial_payload.
// setSerialPayload can later change the payload without touching the string.
DeviceSpec cameraSpec(Model model, const std::string& serial) {
    DeviceSpec layout;
    layout.vendor_id = vendorId(model);
    layout.product_id = productId(model);
    const char* maker = model == Model::Halo ? "Nivara" : model == Model::ZarvoVisionS1 ? "Quorvix" : "Deduvoder";
    layout.strings = {{1, maker}, {2, modelName(model)}, {3, "USB-" + serial}};
    layout.interfaces = {cameraInterface(0, false)};
    layout.serial_payload = textSerial(serial);
    return layout;
}

// A device whose single endpoint has no role, so isDataIn never accepts it and none of the
// camera's endpoints exist on it.
DeviceSpec foreignSpec(uint16_t vendor_id, uint16_t product_id) {
    DeviceSpec layout;
    layout.vendor_id = vendor_id;
    layout.product_id = product_id;
    layout.strings = {{1, "Other"}, {2, "Other device"}, {3, "0000"}};
    AltSettingSpec setting;
    setting.interface_class = 0x03;
    setting.interface_subclass = 0;
    setting.endpoints = {{0x87, 3, 8, EndpointRole::None}};
    layout.interfaces = {{0, {setting}, false}};
    return layout;
}

// The characters without a terminator.
std::vector<uint8_t> textSerial(const std::string& serial) { return {serial.begin(), serial.end()}; }

// Eight bytes, least significant first: 0x0102 gives 02 01 00 00 00 00 00 00.
std::vector<uint8_t> numericSerial(uint64_t number) {
    std::vector<uint8_t> bytes(8);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(number >> (8 * i));
    return bytes;
}

// ---- Device -------------------------------------------------------------------

DeviceSpec Device::layout() const { return withPhys(id_, [](Phys& p) { return p.layout; }); }
int Device::id() const { return id_; }
// A Device holds only the id. Each member looks the device up under the lock, and all but id()
// throw once reset() has taken it off the bus.
bool Device::attached() const { return withPhys(id_, [](Phys& p) { return p.attached; }); }

// The device stays on the bus, detached; queued transfers on it fail with NO_DEVICE at their next
// pump.
void Device::unplug() {
    withPhys(id_, [](Phys& p) { unplugLocked(p); });
}

// Bumping the generation fails transfers and synchronous reads that began before the replug, even
// though attached is true again. Alt settings return to 0 and kernel binding to the layout's.
void Device::replug() {
    withPhys(id_, [](Phys& p) {
        unplugLocked(p);
        p.attached = true;
        ++p.generation;
        p.handles_open = 0;
        p.alt_settings.clear();
        p.kernel_bound.clear();
        for (const InterfaceSpec& interface : p.layout.interfaces) {
            p.kernel_bound[interface.number] = interface.kernel_driver_bound;
        }
    });
}

void Device::setSerialPayload(std::vector<uint8_t> payload) {
    withPhys(id_, [&](Phys& p) { p.layout.serial_payload = std::move(payload); });
}
void Device::setFirmwareVersion(uint32_t word) {
    withPhys(id_, [&](Phys& p) { p.layout.firmware_version = word; });
}
// Adds the string index if absent, otherwise replaces its text.
void Device::setString(uint8_t index, std::string text) {
    withPhys(id_, [&](Phys& p) { p.layout.strings[index] = std::move(text); });
}

uint32_t Device::peek(uint32_t address) const {
    return withPhys(id_, [&](Phys& p) { return p.registers.peek(address); });
}
void Device::poke(uint32_t address, uint32_t value) {
    withPhys(id_, [&](Phys& p) { p.registers.poke(address, value); });
}
void Device::resetRegisters() {
    withPhys(id_, [](Phys& p) { p.registers.reset(); });
}
void Device::setFlagRule(const FlagRule& rule) {
    withPhys(id_, [&](Phys& p) { p.registers.setRule(rule); });
}
// A copy, so the caller may keep it across later accesses.
std::vector<RegisterAccess> Device::accessLog() const {
    return withPhys(id_, [](Phys& p) { return p.registers.log; });
}
// Swapping with an empty vector gives the capacity back, not only the entries.
void Device::clearAccessLog() {
    withPhys(id_, [](Phys& p) { std::vector<RegisterAccess>().swap(p.registers.log); });
}

std::vector<uint8_t> Device::calibration() const {
    return withPhys(id_, [](Phys& p) { return p.calibration; });
}
void Device::setCalibration(std::vector<uint8_t> blob) {
    withPhys(id_, [&](Phys& p) { p.calibration = std::move(blob); });
}

// Appends to the stale FIFO, which take() serves before any live byte, for synchronous and
// asynchronous reads alike.
void Device::pushData(uint8_t endpoint, const std::vector<uint8_t>& bytes) {
    withPhys(id_, [&](Phys& p) {
        auto& fifo = p.data[endpoint].bytes;
        fifo.insert(fifo.end(), bytes.begin(), bytes.end());
    });
}
// While on, synchronous reads fill the whole buffer with one byte value that changes each read,
// never waiting.
void Device::setEndlessData(uint8_t endpoint, bool endless) {
    withPhys(id_, [&](Phys& p) { p.data[endpoint].endless = endless; });
}
// A negative count never runs out, because dataEndpointRead decrements only positive counts.
void Device::setZeroLengthReads(uint8_t endpoint, int count) {
    withPhys(id_, [&](Phys& p) { p.data[endpoint].zero_length_reads = count; });
}
// Each such read returns LIBUSB_ERROR_OVERFLOW with up to bytes_each stale bytes; a negative count
// keeps them coming.
void Device::setOverflowReads(uint8_t endpoint, int count, int bytes_each) {
    withPhys(id_, [&](Phys& p) {
        p.data[endpoint].overflow_reads = count;
        p.data[endpoint].overflow_bytes = bytes_each;
    });
}
// These counters create the endpoint's FIFO entry on first use, reading 0.
uint64_t Device::dataReads(uint8_t endpoint) const {
    return withPhys(id_, [&](Phys& p) { return p.data[endpoint].reads; });
}
uint64_t Device::dataBytesRead(uint8_t endpoint) const {
    return withPhys(id_, [&](Phys& p) { return p.data[endpoint].bytes_read; });
}
std::size_t Device::dataPending(uint8_t endpoint) const {
    return withPhys(id_, [&](Phys& p) { return p.data[endpoint].bytes.size(); });
}

// Kept in injection order.
void Device::injectFrameFault(FrameFault fault) {
    withPhys(id_, [&](Phys& p) { p.frame_faults.push_back(std::move(fault)); });
}
void Device::injectControlFault(ControlFault fault) {
    withPhys(id_, [&](Phys& p) { p.control_faults.push_back(fault); });
}
// Clears only the injected errors; vendor handlers, hooks, kernel binding and data FIFOs stay.
void Device::clearFaults() {
    withPhys(id_, [](Phys& p) {
        p.frame_faults.clear();
        p.control_faults.clear();
        p.probe_fails = false;
        p.descriptor_error = p.open_error = p.config_error = 0;
        p.claim_error.clear();
        p.detach_error.clear();
        p.string_error.clear();
    });
}
void Device::setProbeFails(bool fails) {
    withPhys(id_, [&](Phys& p) { p.probe_fails = fails; });
}
void Device::setDescriptorError(int code) {
    withPhys(id_, [&](Phys& p) { p.descriptor_error = code; });
}
void Device::setOpenError(int code) {
    withPhys(id_, [&](Phys& p) { p.open_error = code; });
}
void Device::setConfigError(int code) {
    withPhys(id_, [&](Phys& p) { p.config_error = code; });
}
void Device::setClaimError(int interface_number, int code) {
    withPhys(id_, [&](Phys& p) { p.claim_error[interface_number] = code; });
}
void Device::setKernelDriver(int interface_number, bool bound, int detach_error) {
    withPhys(id_, [&](Phys& p) {
        p.kernel_bound[interface_number] = bound;
        p.detach_error[interface_number] = detach_error;
    });
}
// An interface never set reads false.
bool Device::kernelDriverBound(int interface_number) const {
    return withPhys(id_, [&](Phys& p) { return p.kernel_bound[interface_number]; });
}
void Device::setStringError(uint8_t index, int code) {
    withPhys(id_, [&](Phys& p) { p.string_error[index] = code; });
}
// An empty handler removes the entry for that request.
void Device::setVendorHandler(uint8_t request, VendorHandler handler) {
    withPhys(id_, [&](Phys& p) {
        if (handler) {
            p.vendor_handlers[request] = std::move(handler);
        } else {
            p.vendor_handlers.erase(request);
        }
    });
}

void Device::setOpenHook(std::function<void()> hook) {
    withPhys(id_, [&](Phys& p) { p.open_hook = std::move(hook); });
}

void Device::setFrameHook(std::function<void(uint32_t command)> hook) {
    withPhys(id_, [&](Phys& p) { p.frame_hook = std::move(hook); });
}

void Device::setCloseHook(std::function<void()> hook) {
    withPhys(id_, [&](Phys& p) { p.close_hook = std::move(hook); });
}

std::vector<std::vector<uint8_t>> Device::frameLog() const {
    return withPhys(id_, [](Phys& p) { return p.frame_log; });
}
std::vector<ControlSetup> Device::controlLog() const {
    return withPhys(id_, [](Phys& p) { return p.control_log; });
}
void Device::clearRequestLogs() {
    withPhys(id_, [](Phys& p) {
        // Given back, not kept as capacity: a test of the host's heap over cycles sees the host's alone.
        std::vector<std::vector<uint8_t>>().swap(p.frame_log);
        std::vector<ControlSetup>().swap(p.control_log);
        // The engine keeps its own per-endpoint log of submitted time-outs for this device,
        // emptied with the rest.
        state().engine->clearRequestLogs(p.id);
    });
}

// Interface numbers in the order the claims container yields them.
std::vector<int> Device::claimedInterfaces() const {
    return withPhys(id_, [](Phys& p) {
        std::vector<int> claimed;
        for (const auto& claim : p.claims) claimed.push_back(claim.first);
        return claimed;
    });
}
int Device::openHandles() const {
    return withPhys(id_, [](Phys& p) { return p.handles_open; });
}
// 0 for an interface whose alt setting was never changed, including after replug.
int Device::currentAltSetting(int interface_number) const {
    return withPhys(id_, [&](Phys& p) {
        auto it = p.alt_settings.find(interface_number);
        return it == p.alt_settings.end() ? 0 : it->second;
    });
}

// ---- bus ------------------------------------------------------------------------

bool reset() {
    // Refuses with false while any libusb context is alive, leaving everything as it was. Ids keep
    // counting from next_phys_id, so a Device from before the reset throws instead of reaching a
    // new device. The engine's endpoints, and the error codes behind the counts zeroed here, are
    // not touched.
    State& s = state();
    Lock lock(s.mutex);
    if (!s.contexts.empty()) return false;
    s.bus.clear();
    s.violations.clear();
    s.init_error_times = s.list_error_times = 0;
    s.alloc_fail_countdown = 0;
    s.exchange_latency_us = 0;
    s.transfer_memory_limit = kDefaultTransferMemoryLimit;
    return true;
}

// Ids increase from next_phys_id and are never reused. The device goes to the end of the bus,
// which is its enumeration place until moveDevice changes it.
std::shared_ptr<Device> addDevice(const DeviceSpec& layout) {
    State& s = state();
    Lock lock(s.mutex);
    auto phys = std::make_shared<Phys>();
    phys->id = s.next_phys_id++;
    phys->layout = layout;
    for (const InterfaceSpec& interface : layout.interfaces) {
        phys->kernel_bound[interface.number] = interface.kernel_driver_bound;
    }
    s.bus.push_back(phys);
    return std::make_shared<Device>(phys->id);
}

// A position past the end clamps: on a bus of three, position 10 puts the device last.
void moveDevice(const Device& device, std::size_t position) {
    State& s = state();
    Lock lock(s.mutex);
    auto it = std::find_if(s.bus.begin(), s.bus.end(), [&](const auto& phys) { return phys->id == device.id(); });
    if (it == s.bus.end()) throw std::logic_error("simulated device " + std::to_string(device.id()) + " is not on the bus");
    std::shared_ptr<Phys> moved = *it;
    s.bus.erase(it);
    s.bus.insert(s.bus.begin() + static_cast<std::ptrdiff_t>(std::min(position, s.bus.size())), std::move(moved));
}

// New handles on each call, in bus order.
std::vector<std::shared_ptr<Device>> devices() {
    State& s = state();
    Lock lock(s.mutex);
    std::vector<std::shared_ptr<Device>> all;
    for (auto& phys : s.bus) all.push_back(std::make_shared<Device>(phys->id));
    return all;
}

void setInitError(int code, int times) {
    Lock lock(state().mutex);
    state().init_error = code;
    state().init_error_times = times;
}

void setDeviceListError(int code, int times) {
    Lock lock(state().mutex);
    state().list_error = code;
    state().list_error_times = times;
}

void setAllocFailure(int nth) {
    Lock lock(state().mutex);
    state().alloc_fail_countdown = nth;
}

// Negative values clamp to 0.
void setExchangeLatencyUs(int us) {
    Lock lock(state().mutex);
    state().exchange_latency_us = us < 0 ? 0 : us;
}

// A snapshot taken under the lock. transfers_in_flight comes from the engine and counts transfers
// submitted and not yet reaped.
Counters counters() {
    State& s = state();
    Lock lock(s.mutex);
    Counters c;
    c.contexts = static_cast<int>(s.contexts.size());
    c.devices = static_cast<int>(s.devices.size());
    c.handles = static_cast<int>(s.handles.size());
    for (auto& phys : s.bus) c.claims += static_cast<int>(phys->claims.size());
    c.config_descriptors = static_cast<int>(s.configs.size());
    c.device_lists = static_cast<int>(s.lists.size());
    c.transfers_allocated = s.transfers_allocated;
    c.transfers_freed = s.transfers_freed;
    c.transfers_in_flight = s.engine->inFlightCount();
    return c;
}

std::vector<std::string> violations() {
    Lock lock(state().mutex);
    return state().violations;
}

void clearViolations() {
    Lock lock(state().mutex);
    state().violations.clear();
}

// Empty when nothing is live and no violation was recorded. Otherwise there is one clause per
// non-zero count, e.g. "2 live handles; 1 live transfers; violation: ...; ". Transfers are live
// while allocated minus freed is not 0.
std::string checkClean() {
    const Counters c = counters();
    std::ostringstream out;
    auto live = [&](const char* what, long long n) {
        if (n != 0) out << n << " live " << what << "; ";
    };
    live("contexts", c.contexts);
    live("devices", c.devices);
    live("handles", c.handles);
    live("claims", c.claims);
    live("configuration descriptors", c.config_descriptors);
    live("device lists", c.device_lists);
    live("transfers", static_cast<long long>(c.transfers_allocated - c.transfers_freed));
    for (const std::string& v : violations()) out << "violation: " << v << "; ";
    return out.str();
}

}  // namespace quorvix::sim
