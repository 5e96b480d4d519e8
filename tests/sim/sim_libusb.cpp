// The libusb-1.0 entry points. Each one checks its arguments the way the
// kernel and libusb would answer, records misuse as a violation instead of
// crashing, and hands device traffic to the device model.
#include "sim/sim_state.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

using quorvix::sim::AltSettingSpec;
using quorvix::sim::EndpointSpec;
using quorvix::sim::InterfaceSpec;
using quorvix::sim::Phys;
using quorvix::sim::State;
using quorvix::sim::state;

namespace {

using Lock = std::unique_lock<std::recursive_mutex>;

// A handle counts as live only while it is in s.handles, which libusb_open fills and libusb_close
// empties. A null or closed handle is recorded as a violation naming the call, and the false
// result lets the caller answer LIBUSB_ERROR_INVALID_PARAM instead of dereferencing it.
bool liveHandle(State& s, libusb_device_handle* handle, const char* call) {
    if (handle && s.handles.count(handle)) return true;
    s.violation(std::string(call) + " on a null or closed handle");
    return false;
}

// A device object is live only while it is in s.devices. libusb_get_device_list inserts it and
// unref erases it when its count reaches zero, so a stale pointer is reported here rather than
// read.
bool liveDevice(State& s, libusb_device* device, const char* call) {
    if (device && s.devices.count(device)) return true;
    s.violation(std::string(call) + " on a null or released device");
    return false;
}

// The physical device behind a device object, null once it is gone (unplugged,
// or replugged as a new instance).
Phys* physOf(State& s, libusb_device* device) {
    // A missing physical entry, a detached one, or one whose generation differs from the object's
    // all count as gone. For example, an object made at generation 3 gets null once a replug with
    // the same id has moved the entry to generation 4.
    Phys* phys = s.phys(device->phys_id);
    if (!phys || !phys->attached || phys->generation != device->generation) return nullptr;
    return phys;
}

// The attached physical device behind a live handle; otherwise the error to answer.
int resolve(State& s, libusb_device_handle* handle, const char* call, Phys** phys) {
    // Liveness is checked first because physOf dereferences handle->dev. Misuse gives
    // INVALID_PARAM with a violation, while an unplugged device gives NO_DEVICE without one, since
    // unplugging is not the caller's mistake.
    if (!liveHandle(s, handle, call)) return LIBUSB_ERROR_INVALID_PARAM;
    *phys = physOf(s, handle->dev);
    return *phys ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

// Matches by interface number, not by position in the layout. Null means the number is not in the
// layout, which callers turn into LIBUSB_ERROR_NOT_FOUND.
const InterfaceSpec* findInterface(const Phys& phys, int number) {
    for (const InterfaceSpec& interface : phys.layout.interfaces) {
        if (interface.number == number) return &interface;
    }
    return nullptr;
}

// The endpoint in the active alternate settings, with its interface number.
const EndpointSpec* findEndpoint(const Phys& phys, uint8_t address, int* interface_number) {
    // Only the active alternate setting of each interface is searched, and an interface with no
    // entry in alt_settings counts as setting 0. For example, if interface 1 is switched to
    // setting 2 and endpoint 0x81 exists only in setting 0, the lookup fails. An active index past
    // the end of the interface's list skips that interface, and the first match wins.
    for (const InterfaceSpec& interface : phys.layout.interfaces) {
        auto alt = phys.alt_settings.find(interface.number);
        const std::size_t active = alt == phys.alt_settings.end() ? 0 : static_cast<std::size_t>(alt->second);
        if (active >= interface.alt_settings.size()) continue;
        for (const EndpointSpec& endpoint : interface.alt_settings[active].endpoints) {
            if (endpoint.address == address) {
                *interface_number = interface.number;
                return &endpoint;
            }
        }
    }
    return nullptr;
}

// Drops one reference. At zero the object leaves the context cache, leaves s.devices and is
// deleted, and after that its context may be deleted as well.
void unref(State& s, libusb_device* device) {
    if (--device->refs > 0) return;
    // Read before the delete below, because the context is still needed once the device memory is
    // gone.
    libusb_context* ctx = device->ctx;
    auto cached = ctx->cache.find(device->phys_id);
    // After a replug, libusb_get_device_list may already have put a newer object in this cache
    // slot; erasing only on an exact match keeps that newer entry.
    if (cached != ctx->cache.end() && cached->second == device) ctx->cache.erase(cached);
    s.devices.erase(device);
    delete device;
    // A context ended too early lives on until its last device goes.
    if (ctx->exited && ctx->cache.empty() &&
        std::none_of(s.devices.begin(), s.devices.end(), [ctx](libusb_device* d) { return d->ctx == ctx; })) {
        delete ctx;
    }
}

// Deep copy of configuration 0, freed whole by libusb_free_config_descriptor.
struct ConfigStorage {
    // The struct handed to the caller; its address is the key in s.configs, and every pointer
    // inside it points into the vectors below.
    libusb_config_descriptor config{};
    // One libusb_interface per layout interface, in layout order; config.interface points at this
    // array.
    std::vector<libusb_interface> interfaces;
    // Alternate-setting descriptors, indexed by interface and then by setting; each interface's
    // altsetting points into its own inner vector.
    std::vector<std::vector<libusb_interface_descriptor>> settings;
    // Endpoint descriptors, indexed by interface, then by setting, then by endpoint; each
    // interface descriptor's endpoint field points into one innermost vector.
    std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> endpoints;
};

// Builds in two passes, so that .data() is taken from each vector only after it has stopped
// growing. Pass one fills every endpoint vector, with the outer sizes fixed in advance. Pass two
// then builds the settings that point into them, and the config pointer is taken last, once the
// interfaces vector is complete. The shared_ptr stored in s.configs keeps all of these pointers
// valid until libusb_free_config_descriptor.
std::shared_ptr<ConfigStorage> buildConfig(const Phys& phys) {
    auto storage = std::make_shared<ConfigStorage>();
    const auto& layout = phys.layout.interfaces;
    storage->settings.resize(layout.size());
    storage->endpoints.resize(layout.size());
    for (std::size_t i = 0; i < layout.size(); ++i) {
        storage->endpoints[i].resize(layout[i].alt_settings.size());
        for (std::size_t a = 0; a < layout[i].alt_settings.size(); ++a) {
            const AltSettingSpec& alt = layout[i].alt_settings[a];
            for (const EndpointSpec& ep : alt.endpoints) {
                libusb_endpoint_descriptor d{};
                d.bLength = LIBUSB_DT_ENDPOINT_SIZE;
                d.bDescriptorType = LIBUSB_DT_ENDPOINT;
                d.bEndpointAddress = ep.address;
                d.bmAttributes = ep.attributes;
                d.wMaxPacketSize = ep.max_packet_size;
                storage->endpoints[i][a].push_back(d);
            }
        }
    }
    for (std::size_t i = 0; i < layout.size(); ++i) {
        for (std::size_t a = 0; a < layout[i].alt_settings.size(); ++a) {
            const AltSettingSpec& alt = layout[i].alt_settings[a];
            libusb_interface_descriptor d{};
            d.bLength = LIBUSB_DT_INTERFACE_SIZE;
            d.bDescriptorType = LIBUSB_DT_INTERFACE;
            d.bInterfaceNumber = layout[i].number;
            d.bAlternateSetting = static_cast<uint8_t>(a);
            d.bNumEndpoints = static_cast<uint8_t>(alt.endpoints.size());
            d.bInterfaceClass = alt.interface_class;
            d.bInterfaceSubClass = alt.interface_subclass;
            d.bInterfaceProtocol = alt.interface_protocol;
            // An empty vector gives nullptr rather than the data() of an empty vector, so a
            // setting with no endpoints carries a null endpoint array.
            d.endpoint = storage->endpoints[i][a].empty() ? nullptr : storage->endpoints[i][a].data();
            storage->settings[i].push_back(d);
        }
        libusb_interface interface{};
        // Same rule for interfaces whose layout lists no alternate settings; num_altsetting is
        // then 0.
        interface.altsetting = storage->settings[i].empty() ? nullptr : storage->settings[i].data();
        interface.num_altsetting = static_cast<int>(storage->settings[i].size());
        storage->interfaces.push_back(interface);
    }
    libusb_config_descriptor& c = storage->config;
    c.bLength = LIBUSB_DT_CONFIG_SIZE;
    c.bDescriptorType = LIBUSB_DT_CONFIG;
    c.bNumInterfaces = static_cast<uint8_t>(layout.size());
    // Configuration value 1 is the single configuration, matching bNumConfigurations = 1 and the
    // rule that only config_index 0 is served.
    c.bConfigurationValue = 1;
    c.bmAttributes = 0x80;
    c.MaxPower = 250;
    c.interface = storage->interfaces.empty() ? nullptr : storage->interfaces.data();
    return storage;
}

// The time a transfer spends on the wire, with the simulator unlocked meanwhile.
void exchangeLatency(State& s, Lock& lock) {
    // A latency of zero or less disables the wait. While it sleeps, other threads may change the
    // simulator or unplug the device, so anything a caller looked up before this call must be
    // looked up again afterwards.
    const int us = s.exchange_latency_us;
    if (us <= 0) return;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(us));
    lock.lock();
}

// Sleeps for the requested timeval capped at one second and always returns 0; a null or zero
// timeval returns at once. For example, 2 s and 500000 µs sleep for 1 s.
int sleepFor(const struct timeval* tv) {
    if (tv) {
        const auto wait = std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
        if (wait.count() > 0) std::this_thread::sleep_for(std::min<std::chrono::microseconds>(wait, std::chrono::seconds(1)));
    }
    return 0;
}

}  // namespace

extern "C" {

// Injected failures come first. While init_error_times is positive, each call uses up one and
// returns init_error before any argument check, so even a null ctx receives the injected code.
int LIBUSB_CALL libusb_init(libusb_context** ctx) {
    State& s = state();
    Lock lock(s.mutex);
    if (s.init_error_times > 0) {
        --s.init_error_times;
        return s.init_error;
    }
    // Only explicit contexts are supported. Asking for the default context is recorded and refused
    // with LIBUSB_ERROR_NOT_SUPPORTED.
    if (!ctx) {
        s.violation("libusb_init of the default context");
        return LIBUSB_ERROR_NOT_SUPPORTED;
    }
    auto* created = new libusb_context;
    created->serial = s.next_ctx_serial++;
    s.contexts.insert(created);
    *ctx = created;
    return 0;
}

// Ends the context in every case: it is removed from s.contexts, the engine forgets it and it is
// flagged exited. Its memory is freed here only when none of its devices is alive; otherwise unref
// frees it when the last one goes.
void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
    State& s = state();
    Lock lock(s.mutex);
    if (!ctx || !s.contexts.count(ctx)) {
        s.violation("libusb_exit of a null or ended context");
        return;
    }
    bool busy = false;
    // Open handles count too, because libusb_open takes a reference on the device, which keeps the
    // device in s.devices.
    for (libusb_device* device : s.devices) busy = busy || device->ctx == ctx;
    if (busy) s.violation("libusb_exit with devices or handles of the context alive");
    s.contexts.erase(ctx);
    s.engine->forgetContext(ctx);
    ctx->exited = true;
    // Objects still pointing at a busy context keep its memory.
    if (!busy) delete ctx;
}

// Checks the context, then applies the injected list error. Each attached physical device gets one
// device object per context, and every listed object gains one reference for the list. For
// example, with two devices attached the array has three slots, the last one null, and the call
// returns 2.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
    State& s = state();
    Lock lock(s.mutex);
    if (!ctx || !s.contexts.count(ctx) || !list) {
        s.violation("libusb_get_device_list without a live context");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    if (s.list_error_times > 0) {
        --s.list_error_times;
        return s.list_error;
    }
    std::vector<libusb_device*> found;
    for (auto& phys : s.bus) {
        if (!phys->attached) continue;
        libusb_device*& cached = ctx->cache[phys->id];
        if (!cached || cached->generation != phys->generation) {
            // cached is a reference to the cache slot, so this assignment replaces the cache
            // entry. An older object that was replaced stays in s.devices for as long as it holds
            // references.
            cached = new libusb_device{ctx, phys->id, phys->generation, 0};
            s.devices.insert(cached);
        }
        ++cached->refs;
        found.push_back(cached);
    }
    auto** array = new libusb_device*[found.size() + 1];
    std::copy(found.begin(), found.end(), array);
    array[found.size()] = nullptr;
    s.lists.insert(array);
    *list = array;
    return static_cast<ssize_t>(found.size());
}

// A null list is ignored. An unknown or already freed list is a violation and is left untouched.
// With unref_devices set, each entry up to the null terminator loses the reference the list gave
// it.
void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
    State& s = state();
    Lock lock(s.mutex);
    if (!list) return;
    if (!s.lists.erase(list)) {
        s.violation("libusb_free_device_list of an unknown list");
        return;
    }
    if (unref_devices) {
        for (libusb_device** it = list; *it; ++it) unref(s, *it);
    }
    delete[] list;
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* device) {
    State& s = state();
    Lock lock(s.mutex);
    // A dead device is recorded as a violation and its count is left unchanged, but the same
    // pointer is still returned.
    if (liveDevice(s, device, "libusb_ref_device")) ++device->refs;
    return device;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* device) {
    State& s = state();
    Lock lock(s.mutex);
    // A null device is ignored silently, unlike in libusb_ref_device.
    if (!device) return;
    if (liveDevice(s, device, "libusb_unref_device")) unref(s, device);
}

// Uses s.phys rather than physOf, so an object that is detached or from an older generation still
// answers from the current layout under its id. Only an id with no entry at all gives NO_DEVICE,
// and an injected descriptor_error is returned before anything is filled.
int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* device, struct libusb_device_descriptor* desc) {
    State& s = state();
    Lock lock(s.mutex);
    if (!liveDevice(s, device, "libusb_get_device_descriptor") || !desc) return LIBUSB_ERROR_INVALID_PARAM;
    Phys* phys = s.phys(device->phys_id);
    if (!phys) return LIBUSB_ERROR_NO_DEVICE;
    if (phys->descriptor_error) return phys->descriptor_error;
    const auto& layout = phys->layout;
    *desc = libusb_device_descriptor{};
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0300;
    desc->bMaxPacketSize0 = 9;
    desc->idVendor = layout.vendor_id;
    desc->idProduct = layout.product_id;
    desc->bcdDevice = layout.bcd_device;
    desc->iManufacturer = layout.i_manufacturer;
    desc->iProduct = layout.i_product;
    desc->iSerialNumber = layout.i_serial_number;
    desc->bNumConfigurations = 1;
    return 0;
}

// Looks up the device by id the same way as the device descriptor. The injected config_error is
// returned before the index check, so it wins even for index 1. Each call builds a fresh copy that
// s.configs owns until it is freed.
int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* device, uint8_t config_index,
                                             struct libusb_config_descriptor** config) {
    State& s = state();
    Lock lock(s.mutex);
    if (!liveDevice(s, device, "libusb_get_config_descriptor") || !config) return LIBUSB_ERROR_INVALID_PARAM;
    Phys* phys = s.phys(device->phys_id);
    if (!phys) return LIBUSB_ERROR_NO_DEVICE;
    if (phys->config_error) return phys->config_error;
    if (config_index != 0) return LIBUSB_ERROR_NOT_FOUND;
    auto storage = buildConfig(*phys);
    libusb_config_descriptor* result = &storage->config;
    s.configs[result] = storage;
    *config = result;
    return 0;
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
    State& s = state();
    Lock lock(s.mutex);
    if (!config) return;
    // Erasing the map entry releases the whole ConfigStorage. An unknown or already freed pointer
    // is recorded as a violation.
    if (!s.configs.erase(config)) s.violation("libusb_free_config_descriptor of an unknown descriptor");
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* device) {
    (void)device;
    return 2;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* device) {
    State& s = state();
    Lock lock(s.mutex);
    // The address is the low eight bits of phys_id; for example, id 258 gives 2. A dead device
    // gives 0.
    return liveDevice(s, device, "libusb_get_device_address") ? static_cast<uint8_t>(device->phys_id) : 0;
}

// Works in two phases. First, under the lock, it copies the open hook of an attached device
// without recording any violation. The hook then runs unlocked, so it can change simulator state,
// for example by unplugging the device. Afterwards every check is repeated from scratch. A
// successful open takes a device reference and raises handles_open.
int LIBUSB_CALL libusb_open(libusb_device* device, libusb_device_handle** handle) {
    State& s = state();
    std::function<void()> hook;
    {
        Lock lock(s.mutex);
        if (device && s.devices.count(device) != 0) {
            if (Phys* phys = physOf(s, device)) hook = phys->open_hook;
        }
    }
    if (hook) hook();
    Lock lock(s.mutex);
    if (!liveDevice(s, device, "libusb_open") || !handle) return LIBUSB_ERROR_INVALID_PARAM;
    Phys* phys = physOf(s, device);
    if (!phys) return LIBUSB_ERROR_NO_DEVICE;
    if (phys->open_error) return phys->open_error;
    auto* opened = new libusb_device_handle{device};
    ++device->refs;
    ++phys->handles_open;
    s.handles.insert(opened);
    *handle = opened;
    return 0;
}

// A null handle is ignored silently. Closing with transfers still in flight is recorded and the
// engine orphans them. The hook is copied inside the block and runs after the lock is released.
void LIBUSB_CALL libusb_close(libusb_device_handle* handle) {
    State& s = state();
    std::function<void()> hook;
    {
        Lock lock(s.mutex);
        if (!handle) return;
        if (!liveHandle(s, handle, "libusb_close")) return;
        if (s.engine->handleHasTransfers(handle)) {
            s.violation("libusb_close with transfers in flight");
            s.engine->orphan(handle);
        }
        // s.phys rather than physOf, so the claims of an unplugged device are cleared as well.
        if (Phys* phys = s.phys(handle->dev->phys_id)) {
            for (auto it = phys->claims.begin(); it != phys->claims.end();) {
                it = it->second == handle ? phys->claims.erase(it) : std::next(it);
            }
            // Only a handle of the current generation lowers handles_open, so a handle opened
            // before a replug leaves the new instance's count alone.
            if (phys->generation == handle->dev->generation) --phys->handles_open;
            hook = phys->close_hook;
        }
        s.handles.erase(handle);
        // The handle is erased first and deleted last, because unref still reads handle->dev.
        unref(s, handle->dev);
        delete handle;
    }
    if (hook) hook();
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* handle) {
    State& s = state();
    Lock lock(s.mutex);
    // Returns the device without adding a reference.
    return liveHandle(s, handle, "libusb_get_device") ? handle->dev : nullptr;
}

// The order of checks decides the answer. An injected nonzero claim_error comes first, then an
// unknown interface gives NOT_FOUND. A repeat claim by the same handle returns 0, a claim held by
// another handle gives BUSY, and a bound kernel driver gives BUSY.
int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int interface_number) {
    State& s = state();
    Lock lock(s.mutex);
    Phys* phys = nullptr;
    if (const int error = resolve(s, handle, "libusb_claim_interface", &phys)) return error;
    auto error = phys->claim_error.find(interface_number);
    if (error != phys->claim_error.end() && error->second != 0) return error->second;
    if (!findInterface(*phys, interface_number)) return LIBUSB_ERROR_NOT_FOUND;
    auto claim = phys->claims.find(interface_number);
    if (claim != phys->claims.end()) return claim->second == handle ? 0 : LIBUSB_ERROR_BUSY;
    if (phys->kernel_bound[interface_number]) return LIBUSB_ERROR_BUSY;
    phys->claims[interface_number] = handle;
    return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* handle, int interface_number) {
    State& s = state();
    Lock lock(s.mutex);
    Phys* phys = nullptr;
    if (const int error = resolve(s, handle, "libusb_release_interface", &phys)) return error;
    auto claim = phys->claims.find(interface_number);
    // Only the handle holding the claim may release it; anything else gives NOT_FOUND.
    if (claim == phys->claims.end() || claim->second != handle) return LIBUSB_ERROR_NOT_FOUND;
    phys->claims.erase(claim);
    // Releasing also drops the chosen alternate setting, so findEndpoint falls back to setting 0.
    phys->alt_settings.erase(interface_number);
    return 0;
}

// The caller must hold the claim. For example, an interface with two alternate settings accepts 0
// and 1, while 2 or any negative value gives NOT_FOUND.
int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle* handle, int interface_number,
                                                 int alternate_setting) {
    State& s = state();
    Lock lock(s.mutex);
    Phys* phys = nullptr;
    if (const int error = resolve(s, handle, "libusb_set_interface_alt_setting", &phys)) return error;
    auto claim = phys->claims.find(interface_number);
    if (claim == phys->claims.end() || claim->second != handle) return LIBUSB_ERROR_NOT_FOUND;
    const InterfaceSpec* interface = findInterface(*phys, interface_number);
    if (!interface || alternate_setting < 0 ||
        static_cast<std::size_t>(alternate_setting) >= interface->alt_settings.size()) {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    phys->alt_settings[interface_number] = alternate_setting;
    return 0;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* handle, int interface_number) {
    State& s = state();
    Lock lock(s.mutex);
    Phys* phys = nullptr;
    if (const int error = resolve(s, handle, "libusb_kernel_driver_active", &phys)) return error;
    if (!findInterface(*phys, interface_number)) return LIBUSB_ERROR_NOT_FOUND;
    // Returns 1 or 0 as the kernel-driver query result. Errors come only from resolve or from an
    // unknown interface.
    return phys->kernel_bound[interface_number] ? 1 : 0;
}

// Answers NOT_FOUND when the interface is unknown or no driver is bound. An injected detach_error
// leaves the driver bound, so a later claim still gets BUSY.
int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* handle, int interface_number) {
    State& s = state();
    Lock lock(s.mutex);
    Phys* phys = nullptr;
    if (const int error = resolve(s, handle, "libusb_detach_kernel_driver", &phys)) return error;
    if (!findInterface(*phys, interface_number) || !phys->kernel_bound[interface_number]) {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    const int error = phys->detach_error[interface_number];
    if (error != 0) return error;
    phys->kernel_bound[interface_number] = false;
    return 0;
}

// The enable flag is ignored and nothing is detached, so a claim on an interface with a bound
// kernel driver still answers BUSY.
int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) {
    (void)enable;
    State& s = state();
    Lock lock(s.mutex);
    return liveHandle(s, handle, "libusb_set_auto_detach_kernel_driver") ? 0 : LIBUSB_ERROR_INVALID_PARAM;
}

// Succeeds for any endpoint in an active setting without checking for a claim; no halt state is
// kept.
int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* handle, unsigned char endpoint) {
    State& s = state();
    Lock lock(s.mutex);
    Phys* phys = nullptr;
    if (const int error = resolve(s, handle, "libusb_clear_halt", &phys)) return error;
    int interface_number = 0;
    return findEndpoint(*phys, endpoint, &interface_number) ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

// The latency is spent before resolve, so a device unplugged during the wait answers NO_DEVICE.
// Traffic with a valid buffer is passed to deviceControl.
int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type, uint8_t request,
                                        uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                                        unsigned int timeout) {
    State& s = state();
    Lock lock(s.mutex);
    exchangeLatency(s, lock);
    Phys* phys = nullptr;
    if (const int error = resolve(s, handle, "libusb_control_transfer", &phys)) return error;
    if (length > 0 && !data) {
        s.violation("libusb_control_transfer with a data stage and no buffer");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    return quorvix::sim::deviceControl(*phys, request_type, request, value, index, data, length, timeout);
}

// Works in two phases, like libusb_open. The first looks, without recording any violation, for a
// CommandOut endpoint with at least four bytes to send. If it finds one, the copied frame hook
// runs unlocked with the command word, and then every check is repeated from scratch.
int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                     int length, int* transferred, unsigned int timeout) {
    State& s = state();
    std::function<void(uint32_t)> hook;
    uint32_t command = 0;
    {
        Lock lock(s.mutex);
        // Membership in s.handles is checked before handle->dev is read, so a closed handle is
        // simply skipped in this phase.
        Phys* phys = s.handles.count(handle) != 0 ? physOf(s, handle->dev) : nullptr;
        int interface_number = 0;
        const EndpointSpec* layout = phys ? findEndpoint(*phys, endpoint, &interface_number) : nullptr;
        if (layout && layout->role == quorvix::sim::EndpointRole::CommandOut && data && length >= 4) {
            hook = phys->frame_hook;
            // Little-endian word from the first four bytes: for example, bytes 01 02 00 00 give
            // 0x00000201.
            for (int i = 0; i < 4; ++i) command |= uint32_t(data[i]) << (8 * i);
        }
    }
    if (hook) hook(command);
    Lock lock(s.mutex);
    // Zeroed before any failure return, so callers see 0 bytes on every error.
    if (transferred) *transferred = 0;
    Phys* phys = nullptr;
    if (const int error = resolve(s, handle, "libusb_bulk_transfer", &phys)) return error;
    if (length < 0 || (length > 0 && !data)) {
        s.violation("libusb_bulk_transfer with a bad buffer");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // Endpoint number 0 in the low seven bits is refused without a violation; for example, 0x80
    // gives 0.
    if ((endpoint & 0x7F) == 0) return LIBUSB_ERROR_INVALID_PARAM;
    int interface_number = 0;
    const EndpointSpec* layout = findEndpoint(*phys, endpoint, &interface_number);
    if (!layout) return LIBUSB_ERROR_NOT_FOUND;
    auto claim = phys->claims.find(interface_number);
    if (claim != phys->claims.end() && claim->second != handle) return LIBUSB_ERROR_BUSY;
    // Using an interface that no handle has claimed is still served but recorded, while a claim
    // held by another handle gives BUSY.
    if (claim == phys->claims.end()) s.violation("endpoint used without a claim of its interface");
    // The spec is copied because exchangeLatency unlocks the simulator, and the layout entry it
    // points to may not survive the wait.
    const EndpointSpec endpoint_copy = *layout;
    // Only CommandIn endpoints wait here, and the device is looked up again after the wait.
    if (endpoint_copy.role == quorvix::sim::EndpointRole::CommandIn && s.exchange_latency_us > 0) {
        exchangeLatency(s, lock);
        // The device may have gone while the answer was on its way.
        if (const int error = resolve(s, handle, "libusb_bulk_transfer", &phys)) return error;
    }
    return quorvix::sim::deviceBulk(lock, *phys, endpoint_copy, data, length, transferred, timeout);
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t desc_index,
                                                   unsigned char* data, int length) {
    State& s = state();
    Lock lock(s.mutex);
    Phys* phys = nullptr;
    if (const int error = resolve(s, handle, "libusb_get_string_descriptor_ascii", &phys)) return error;
    // Index 0 and a missing or empty buffer give INVALID_PARAM.
    if (desc_index == 0 || !data || length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    // The read is logged before the error checks, so reads that fail still appear in control_log.
    phys->control_log.push_back({0x80, 6, static_cast<uint16_t>(0x0300 | desc_index), 0x0409, 255, 0});
    auto error = phys->string_error.find(desc_index);
    if (error != phys->string_error.end() && error->second != 0) return error->second;
    auto it = phys->layout.strings.find(desc_index);
    // An index with no string in the layout answers LIBUSB_ERROR_PIPE.
    if (it == phys->layout.strings.end()) return LIBUSB_ERROR_PIPE;
    // A string descriptor holds at most 126 UTF-16 characters.
    const int n = std::min<int>({length - 1, static_cast<int>(it->second.size()), 126});
    for (int i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(it->second[static_cast<std::size_t>(i)]);
        // Bytes outside seven-bit ASCII become '?'.
        data[i] = c < 0x80 ? c : '?';
    }
    data[n] = 0;
    return n;
}

struct libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
    State& s = state();
    Lock lock(s.mutex);
    // A negative packet count returns null and is not counted.
    if (iso_packets < 0) return nullptr;
    // A countdown of 3 lets two calls succeed and fails the third. After that the countdown stays
    // at 0, and later calls succeed.
    if (s.alloc_fail_countdown > 0 && --s.alloc_fail_countdown == 0) return nullptr;
    // The iso packet descriptors trail the transfer in the same block; calloc leaves every field
    // zero.
    const std::size_t size = sizeof(libusb_transfer) + sizeof(libusb_iso_packet_descriptor) * std::size_t(iso_packets);
    auto* transfer = static_cast<libusb_transfer*>(std::calloc(1, size));
    if (!transfer) return nullptr;
    transfer->num_iso_packets = iso_packets;
    s.transfers.insert(transfer);
    ++s.transfers_allocated;
    return transfer;
}

// A null transfer is ignored and an unknown one is recorded. A known transfer is counted as freed
// even when it is in flight.
void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer* transfer) {
    State& s = state();
    Lock lock(s.mutex);
    if (!transfer) return;
    if (!s.transfers.count(transfer)) {
        s.violation("libusb_free_transfer of an unknown transfer");
        return;
    }
    s.transfers.erase(transfer);
    ++s.transfers_freed;
    if (s.engine->inFlight(transfer)) {
        // Real libusb would use the memory after this; keep it alive instead.
        s.violation("libusb_free_transfer of a transfer in flight");
        // Kept in quarantine, so its memory is never released and the freed counter still matches
        // the allocations.
        s.quarantine.insert(transfer);
        return;
    }
    // On the normal path the FREE_BUFFER flag is honoured by freeing the buffer with the transfer.
    if (transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) std::free(transfer->buffer);
    std::free(transfer);
}

// The free flags are recorded as a violation, but submission still proceeds. The handle and the
// device are then checked before the engine decides.
int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer* transfer) {
    State& s = state();
    Lock lock(s.mutex);
    if (!transfer || !s.transfers.count(transfer)) {
        s.violation("libusb_submit_transfer of an unknown transfer");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    if (transfer->flags & (LIBUSB_TRANSFER_FREE_BUFFER | LIBUSB_TRANSFER_FREE_TRANSFER)) {
        s.violation("transfer submitted with a FREE_BUFFER or FREE_TRANSFER flag");
    }
    if (!liveHandle(s, transfer->dev_handle, "libusb_submit_transfer")) return LIBUSB_ERROR_INVALID_PARAM;
    if (!physOf(s, transfer->dev_handle->dev)) return LIBUSB_ERROR_NO_DEVICE;
    return s.engine->submit(transfer);
}

int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer* transfer) {
    State& s = state();
    Lock lock(s.mutex);
    if (!transfer || !s.transfers.count(transfer)) {
        s.violation("libusb_cancel_transfer of an unknown transfer");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // With the refusing engine nothing was ever submitted, so this returns LIBUSB_ERROR_NOT_FOUND.
    return s.engine->cancel(transfer);
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv, int* completed) {
    State& s = state();
    Lock lock(s.mutex);
    if (!ctx || !s.contexts.count(ctx)) {
        s.violation("event handling without a live context");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // The flag is set by completion callbacks on another thread.
    if (completed && __atomic_load_n(completed, __ATOMIC_ACQUIRE)) return 0;
    // With nothing in flight, the lock is released and the call sleeps up to the timeout, capped
    // at one second, and returns 0.
    if (s.engine->inFlightCount() == 0) {
        lock.unlock();
        return sleepFor(tv);
    }
    // For example, 1 s and 250000 µs give 1250 ms; a null timeval gives -1, meaning no timeout.
    const int timeout_ms = tv ? static_cast<int>(tv->tv_sec * 1000 + tv->tv_usec / 1000) : -1;
    return s.engine->handleEvents(ctx, timeout_ms, completed);
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv) {
    // Same checks and waits without a completion flag.
    return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context* ctx, int* completed) {
    State& s = state();
    Lock lock(s.mutex);
    if (!ctx || !s.contexts.count(ctx)) {
        s.violation("event handling without a live context");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // The flag is set by completion callbacks on another thread.
    if (completed && __atomic_load_n(completed, __ATOMIC_ACQUIRE)) return 0;
    // Nothing in flight: nothing can complete, so there is no event to wait for.
    if (s.engine->inFlightCount() == 0) return 0;
    return s.engine->handleEvents(ctx, -1, completed);
}

// Same as the completed variant with no flag to watch.
int LIBUSB_CALL libusb_handle_events(libusb_context* ctx) { return libusb_handle_events_completed(ctx, nullptr); }

// Codes 0 to 6 name transfer statuses, and 0 also covers success. Negative codes name libusb
// errors, and any other value gives "**UNKNOWN**".
const char* LIBUSB_CALL libusb_error_name(int code) {
    switch (code) {
        case 0: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
        case 1: return "LIBUSB_TRANSFER_ERROR";
        case 2: return "LIBUSB_TRANSFER_TIMED_OUT";
        case 3: return "LIBUSB_TRANSFER_CANCELLED";
        case 4: return "LIBUSB_TRANSFER_STALL";
        case 5: return "LIBUSB_TRANSFER_NO_DEVICE";
        case 6: return "LIBUSB_TRANSFER_OVERFLOW";
        case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
        case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
        default: return "**UNKNOWN**";
    }
}

}  // extern "C"

namespace quorvix::sim {

namespace {

// Asynchronous transfers are not served yet: every submission is refused, so
// nothing is ever in flight.
class RefusingEngine : public TransferEngine {
public:
    // Every submission that passes libusb_submit_transfer's own checks ends here with
    // LIBUSB_ERROR_NOT_SUPPORTED.
    int submit(libusb_transfer*) override { return LIBUSB_ERROR_NOT_SUPPORTED; }
    int cancel(libusb_transfer*) override { return LIBUSB_ERROR_NOT_FOUND; }
    int handleEvents(libusb_context*, int, int*) override { return 0; }
    // With nothing ever in flight, libusb_free_transfer always frees, libusb_close never orphans,
    // and event handling takes its no-transfer path, so handleEvents is never reached from these
    // entry points.
    bool inFlight(const libusb_transfer*) const override { return false; }
    int inFlightCount() const override { return 0; }
    bool handleHasTransfers(const libusb_device_handle*) const override { return false; }
    void orphan(const libusb_device_handle*) override {}
};

}  // namespace

// Gives the caller sole ownership of a new refusing engine.
std::unique_ptr<TransferEngine> makeRefusingEngine() { return std::make_unique<RefusingEngine>(); }

}  // namespace quorvix::sim
