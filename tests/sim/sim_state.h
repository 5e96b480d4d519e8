#pragma once

// Internal state of the simulated camera, shared by its source files. One
// process-wide State guarded by one recursive mutex (vendor handlers written by
// tests may call back into the Device API).

#include "sim/sim_data_endpoint.h"
#include "sim/usb_sim.h"

#include <libusb-1.0/libusb.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct libusb_context {
    int serial = 0;
    std::map<int, libusb_device*> cache;  // physical id -> current device object
    bool exited = false;
};

struct libusb_device {
    libusb_context* ctx = nullptr;
    int phys_id = 0;
    int generation = 0;
    int refs = 0;
};

struct libusb_device_handle {
    libusb_device* dev = nullptr;
};

namespace quorvix::sim {

class FlashUpdater;

// The sensor's 32-bit register file at byte addresses, starting from the
// sensor's reset values, with hardware-set flag bits and an ordered access log.
class RegisterFile {
public:
    RegisterFile();
    uint32_t read(uint32_t address, AccessPath path);
    void write(uint32_t address, uint32_t value, AccessPath path);
    uint32_t peek(uint32_t address) const;
    void poke(uint32_t address, uint32_t value);
    void reset();
    void setRule(const FlagRule& rule);

    std::vector<RegisterAccess> log;
    // The sensor's clock: how often its time base was enabled, and when last.
    uint64_t time_base_starts = 0;
    uint64_t time_base_origin_ns = 0;

private:
    struct ArmedRule {
        FlagRule rule;
        int countdown = -1;  // reads until the flag sets; -1 not armed
    };
    void followTimeBase(uint32_t address, uint32_t before);

    std::map<uint32_t, uint32_t> values_;
    std::map<uint32_t, ArmedRule> rules_;
};

// The bytes a data IN endpoint holds for the host. The streaming engine of the
// asynchronous transfers consumes the same FIFO.
struct DataFifo {
    std::deque<uint8_t> bytes;
    bool endless = false;
    int zero_length_reads = 0;
    int overflow_reads = 0;
    int overflow_bytes = 0;
    uint64_t reads = 0;
    uint64_t bytes_read = 0;
    uint8_t endless_pattern = 0;
};

struct PendingAnswer {
    std::vector<uint8_t> bytes;
    int error = 0;  // non-zero: the IN transfer fails with it
};

struct Phys {
    int id = 0;
    DeviceSpec layout;
    bool attached = true;
    int generation = 0;
    RegisterFile registers;
    std::vector<uint8_t> calibration;

    std::map<int, libusb_device_handle*> claims;
    std::map<int, int> alt_settings;
    std::map<int, bool> kernel_bound;
    std::map<int, int> detach_error;
    std::map<int, int> claim_error;
    std::map<uint8_t, int> string_error;
    int descriptor_error = 0;
    int open_error = 0;
    int config_error = 0;
    bool probe_fails = false;
    int handles_open = 0;

    std::deque<PendingAnswer> answers;
    bool late_pending = false;
    PendingAnswer late_answer;
    std::vector<FrameFault> frame_faults;
    std::vector<ControlFault> control_faults;
    std::map<uint8_t, VendorHandler> vendor_handlers;
    std::function<void()> open_hook;  // called outside the lock as each libusb_open begins
    std::function<void(uint32_t)> frame_hook;  // called outside the lock as each command frame is sent
    std::function<void()> close_hook;  // called outside the lock as each libusb_close has ended
    std::map<uint8_t, DataFifo> data;

    std::vector<std::vector<uint8_t>> frame_log;
    std::vector<ControlSetup> control_log;
    std::shared_ptr<FlashUpdater> updater;  // null: no firmware updater
};

// Where asynchronous transfers are served. The built-in engine refuses every
// submission; the streaming engine replaces it. Called with the state locked;
// handleEvents must release the lock while it blocks and while callbacks run,
// so that synchronous transfers on other endpoints go on meanwhile.
class TransferEngine {
public:
    virtual ~TransferEngine() = default;
    virtual int submit(libusb_transfer* transfer) = 0;
    virtual int cancel(libusb_transfer* transfer) = 0;
    // Event handling for ctx: waits at most timeout_ms (negative: libusb's own
    // limit) unless *completed is set, runs due callbacks on the calling thread.
    virtual int handleEvents(libusb_context* ctx, int timeout_ms, int* completed) = 0;
    virtual bool inFlight(const libusb_transfer* transfer) const = 0;
    virtual int inFlightCount() const = 0;
    virtual bool handleHasTransfers(const libusb_device_handle* handle) const = 0;
    // The handle is closed under its transfers: as in libusb they never complete.
    virtual void orphan(const libusb_device_handle* handle) = 0;
    // libusb_exit: what the engine kept for the context goes with it.
    virtual void forgetContext(libusb_context*) {}
    // Device::clearRequestLogs: the device's record of submissions too.
    virtual void clearRequestLogs(int /*phys_id*/) {}
};

// The kernel's default bound on the memory of transfers in flight (usbfs, 16 MiB).
constexpr uint64_t kDefaultTransferMemoryLimit = 16u << 20;

struct State {
    std::recursive_mutex mutex;
    std::condition_variable_any answer_ready;
    // The eventfds of the threads waiting in event handling's poll.
    std::set<int> event_pollers;

    std::vector<std::shared_ptr<Phys>> bus;  // bus order
    int next_phys_id = 1;
    int next_ctx_serial = 1;

    std::set<libusb_context*> contexts;
    std::set<libusb_device*> devices;
    std::set<libusb_device_handle*> handles;
    std::map<libusb_config_descriptor*, std::shared_ptr<void>> configs;
    std::set<libusb_device**> lists;
    std::set<libusb_transfer*> transfers;
    std::set<libusb_transfer*> quarantine;
    uint64_t transfers_allocated = 0;
    uint64_t transfers_freed = 0;

    int init_error = 0;
    int init_error_times = 0;
    int list_error = 0;
    int list_error_times = 0;
    int alloc_fail_countdown = 0;
    int exchange_latency_us = 0;  // added to every control transfer and command answer
    uint64_t transfer_memory_limit = kDefaultTransferMemoryLimit;  // bytes in flight, all devices

    std::vector<std::string> violations;
    std::unique_ptr<TransferEngine> engine;

    Phys* phys(int id);
    void violation(std::string text);
    // Something a waiter may look for changed: wakes the condition's waiters and the event pollers.
    void notify();
};

State& state();
std::unique_ptr<TransferEngine> makeRefusingEngine();
// The data endpoints' engine (sim_data_endpoint.cpp), the one the state uses.
std::unique_ptr<TransferEngine> makeStreamingEngine();

// The device side of the transfers, called with the state locked.
int deviceControl(Phys& phys, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                  uint16_t length, unsigned int timeout);
// The firmware updater's share of the vendor requests; false when not its own.
bool updaterControl(Phys& phys, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                    uint8_t* data, uint16_t length, unsigned int timeout, int* result);
int deviceBulk(std::unique_lock<std::recursive_mutex>& lock, Phys& phys, const EndpointSpec& endpoint,
               uint8_t* data, int length, int* transferred, unsigned int timeout);
// A synchronous read of a data IN endpoint (sim_data_endpoint.cpp): the same
// stream the asynchronous transfers read, waiting up to the time-out for bytes.
int dataEndpointRead(std::unique_lock<std::recursive_mutex>& lock, Phys& phys, uint8_t endpoint, uint8_t* data,
                     int length, int* transferred, unsigned int timeout);
void unplugLocked(Phys& phys);
// A device-side source has new bytes for the endpoint: its transfers take them now.
void dataEndpointFed(int phys_id, uint8_t endpoint);
// The endpoint takes from source whenever a transfer has room; the source's
// owner calls dataEndpointFed when it has more, so nothing polls it meanwhile.
std::unique_ptr<Generator> startFedSource(int phys_id, uint8_t endpoint, ByteSource source);

}  // namespace quorvix::sim
