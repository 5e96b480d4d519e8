// The simulated camera's firmware updater: its vendor requests on endpoint 0,
// the SPI flash behind them (NOR semantics: erase sets bytes to 0xFF, writes
// only clear bits), and the reset that re-enumerates the device.
#include "sim/sim_updater.h"

#include "sim/sim_state.h"
#include "sim/sim_updater_c.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <set>
#include <stdexcept>
#include <thread>

namespace quorvix::sim {

// Each device's updater state sits behind a shared_ptr in Phys. The test API reaches these fields
// only through withUpdater, which takes the state mutex first.
class FlashUpdater {
public:
    // Every updater begins as its own copy of the shared old image, so programming one device's
    // flash never changes another's.
    FlashUpdater() : flash(oldFlash()) {}

    // Built once: tests install many updaters.
    static const std::vector<uint8_t>& oldFlash() {
        // A function-local static is initialised once, on first call, even with threads racing.
        // Later installs copy the finished vector instead of recomputing every byte.
        static const std::vector<uint8_t> bytes = [] {
            std::vector<uint8_t> old(kFlashSize);
            for (uint32_t offset = 0; offset < kFlashSize; ++offset) old[offset] = oldFlashByte(offset);
            return old;
        }();
        return bytes;
    }

    std::vector<uint8_t> identity = {'D', 'D', 'V', 'R', 'U', 'P', 'D', 0};
    // Bit 0 of the status byte is always replaced by the busy flag; the other bits come from here.
    uint8_t status_bits = 0;
    // How many busy polls each successful erase arms, unless a Busy fault gives its own count.
    int erase_polls = 0;
    // Any non-zero value reads as busy, but only positive values count down, one per status poll.
    int busy_polls = 0;  // status polls still reading busy; negative: for ever
    // Zero or negative: the device comes back inside the reset request itself.
    int reenumeration_delay_ms = 0;
    // When set, this wins over the version read from the flash image.
    std::optional<uint32_t> version_after_reset;
    // Flash offsets whose bytes are returned with bit 0 flipped on reads; the flash itself keeps
    // its true value.
    std::set<uint32_t> corrupt_reads;
    std::vector<UpdaterFault> faults;
    std::vector<uint8_t> flash;
    std::vector<UpdaterRequest> log;
    // Counts only resets actually served, not those swallowed by an Ignore fault.
    int resets = 0;
};

namespace {

using Lock = std::unique_lock<std::recursive_mutex>;

// Write and Read chunks must be whole 256-byte pages, at most kMaxChunk long; wIndex counts pages.
constexpr uint32_t kPageSize = 256;
constexpr uint32_t kMaxChunk = 4096;

// Throws logic_error if the device has left the bus or has no updater. The caller must already
// hold the state mutex.
FlashUpdater& updaterOf(int id) {
    Phys* phys = state().phys(id);
    if (!phys) throw std::logic_error("simulated device " + std::to_string(id) + " is not on the bus");
    if (!phys->updater) throw std::logic_error("simulated device " + std::to_string(id) + " has no updater");
    return *phys->updater;
}

// The mutex is recursive, so test code already holding it (for example a vendor handler) can call
// the Updater API. The lambda's return value is passed back.
template <typename F>
auto withUpdater(int id, F&& f) {
    Lock lock(state().mutex);
    return f(updaterOf(id));
}

// A matching fault with skip left spends one skip, and the search goes on to later faults for the
// same step. A fault with times > 0 is erased when the count reaches zero; times <= 0 never
// expires. Example, skip=1 times=2: request one passes, requests two and three get the fault,
// request four passes. The fault is copied before the erase.
std::optional<UpdaterFault> takeFault(FlashUpdater& u, UpdaterStep step) {
    for (auto it = u.faults.begin(); it != u.faults.end(); ++it) {
        if (it->step != step) continue;
        if (it->skip > 0) {
            --it->skip;
            continue;
        }
        UpdaterFault fault = *it;
        if (it->times > 0 && --it->times == 0) u.faults.erase(it);
        return fault;
    }
    return std::nullopt;
}

// Example: 512 and 4096 pass; 0, 300 and 4352 fail.
bool wholePages(uint16_t length) { return length > 0 && length <= kMaxChunk && length % kPageSize == 0; }

// Only when the header bytes at offsets 0, 1 and 3 match is the version taken, read little-endian
// from four bytes at kImageVersionOffset. Otherwise the fallback is returned.
uint32_t imageVersion(const FlashUpdater& u, uint32_t otherwise) {
    const auto& f = u.flash;
    if (f[0] != 0x43 || f[1] != 0x59 || f[3] != 0xB0) return otherwise;
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) word |= uint32_t(f[kImageVersionOffset + i]) << (8 * i);
    return word;
}

// The controller restarted: a new device on the bus, sensor at its reset values.
void comeBack(Phys& phys, uint32_t version) {
    // Busy is cleared afterwards, so the first status poll after the restart reads ready.
    Device(phys.id).replug();
    phys.layout.firmware_version = version;
    phys.registers.reset();
    if (phys.updater) phys.updater->busy_polls = 0;
}

// The version comes from the flash as it is before the unplug. With a delay, a detached thread
// brings the device back later. It first checks, under the lock, that the device still exists, is
// still detached and has the generation captured after the unplug; otherwise it does nothing.
void resetDevice(Phys& phys, FlashUpdater& u) {
    ++u.resets;
    const uint32_t version = u.version_after_reset.value_or(imageVersion(u, phys.layout.firmware_version));
    unplugLocked(phys);
    if (u.reenumeration_delay_ms <= 0) {
        comeBack(phys, version);
        return;
    }
    std::thread([id = phys.id, generation = phys.generation, delay = u.reenumeration_delay_ms, version] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        Lock lock(state().mutex);
        Phys* later = state().phys(id);
        if (later && !later->attached && later->generation == generation) comeBack(*later, version);
    }).detach();
}

// NOR programming: bits can only go from 1 to 0. A bit asking to go from 0 to 1 is recorded as a
// violation, reported at the chunk's start offset, but the AND is still applied. Example: 0x0F
// programmed with 0xF0 becomes 0x00.
void program(FlashUpdater& u, uint32_t offset, const uint8_t* data, uint32_t length) {
    bool unerased = false;
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t& byte = u.flash[offset + i];
        if ((byte & data[i]) != data[i]) unerased = true;
        byte &= data[i];
    }
    if (unerased) state().violation("flash programmed over bytes that are not erased at " + std::to_string(offset));
}

// The fault kinds handled here work like this. Ignore answers normally but leaves the flash
// untouched and skips the reset. Short caps the bytes moved at arg, and a negative arg means 0.
// Busy sets how many polls an erase stays busy.
int serve(Phys& phys, FlashUpdater& u, UpdaterStep step, const std::optional<UpdaterFault>& fault, bool in,
          uint16_t value, uint16_t index, uint8_t* data, uint16_t length) {
    State& s = state();
    auto is = [&](UpdaterFaultKind kind) { return fault && fault->kind == kind; };
    const bool ignore = is(UpdaterFaultKind::Ignore);
    // 0x10000 is above any uint16 length, so without a Short fault nothing is capped.
    const int limit = is(UpdaterFaultKind::Short) ? std::max(0, fault->arg) : 0x10000;
    // Taken once on entry: a status poll that counts busy_polls down from 1 to 0 still reports
    // busy.
    const bool busy = u.busy_polls != 0;
    switch (step) {
        case UpdaterStep::Identity: {
            if (!in) return LIBUSB_ERROR_PIPE;
            const int n = std::min({int(length), int(u.identity.size()), limit});
            std::copy_n(u.identity.begin(), n, data);
            return n;
        }
        case UpdaterStep::Status: {
            // A zero-length poll returns 0 before any check and does not count busy down.
            if (value != 0 || length == 0) return length == 0 ? 0 : LIBUSB_ERROR_PIPE;
            data[0] = static_cast<uint8_t>((u.status_bits & ~1u) | (busy ? 1u : 0u));
            if (u.busy_polls > 0) --u.busy_polls;
            return std::min(1, limit);
        }
        case UpdaterStep::Erase: {
            // wIndex is the sector number. An Ignore fault still arms busy polls.
            if (value != 1 || index >= kFlashSize / kFlashSectorSize) return LIBUSB_ERROR_PIPE;
            if (busy) {
                s.violation("sector erase while the flash is busy");
                // An erase while busy leaves the flash and the busy count as they were.
                return 0;
            }
            if (!ignore) std::fill_n(u.flash.begin() + uint32_t(index) * kFlashSectorSize, kFlashSectorSize, 0xFF);
            u.busy_polls = is(UpdaterFaultKind::Busy) ? fault->arg : u.erase_polls;
            return 0;
        }
        case UpdaterStep::Write:
        case UpdaterStep::Read: {
            // Write must be OUT and Read must be IN; the wrong direction stalls.
            if ((step == UpdaterStep::Write) == in) return LIBUSB_ERROR_PIPE;
            // Example: wIndex 3 gives offset 768. Even wIndex 65535 times 256 fits in 32 bits.
            const uint32_t offset = uint32_t(index) * kPageSize;
            if (!wholePages(length)) {
                s.violation("flash chunk of " + std::to_string(length) + " bytes, not whole pages of at most 4096");
                return LIBUSB_ERROR_PIPE;
            }
            if (offset + length > kFlashSize) return LIBUSB_ERROR_PIPE;
            const int n = std::min(int(length), limit);
            if (step == UpdaterStep::Read) {
                std::copy_n(u.flash.begin() + offset, n, data);
                // Only corrupt offsets inside the n bytes returned are flipped, each at its place
                // within the chunk.
                for (uint32_t bad : u.corrupt_reads) {
                    if (bad >= offset && bad < offset + uint32_t(n)) data[bad - offset] ^= 0x01;
                }
                return n;
            }
            if (busy) {
                s.violation("flash programmed while it is busy");
                // The flash is left untouched, yet the full length is reported.
                return length;
            }
            // A Short write programs only the first n bytes and reports n.
            if (!ignore) program(u, offset, data, uint32_t(n));
            return n;
        }
        case UpdaterStep::Reset:
            if (in) return LIBUSB_ERROR_PIPE;
            // Under Ignore the reset is acknowledged with 0, but the device stays on the bus.
            if (!ignore) resetDevice(phys, u);
            return 0;
    }
    return LIBUSB_ERROR_PIPE;
}

// Request 0xC4 serves two steps: the direction bit picks Status for IN and Erase for OUT. Any
// other request is not the updater's.
std::optional<UpdaterStep> stepOf(uint8_t request_type, uint8_t request) {
    switch (request) {
        case 0xB0: return UpdaterStep::Identity;
        case 0xC4: return (request_type & 0x80) ? UpdaterStep::Status : UpdaterStep::Erase;
        case 0xC2: return UpdaterStep::Write;
        case 0xC3: return UpdaterStep::Read;
        case 0xE0: return UpdaterStep::Reset;
        default: return std::nullopt;
    }
}

}  // namespace

// A fixed, repeatable pattern: the top byte of the 32-bit product of the offset and a constant.
// The starting flash is therefore not erased.
uint8_t oldFlashByte(uint32_t offset) { return static_cast<uint8_t>((offset * 2654435761u) >> 24); }

// Returns false, leaving *result untouched, when there is no updater or the request is not one of
// its steps. Every request it does handle is logged, faulted ones included. An Error fault returns
// its arg without serving. An Unplug fault drops the device without bringing it back and answers
// LIBUSB_ERROR_NO_DEVICE.
bool updaterControl(Phys& phys, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                    uint8_t* data, uint16_t length, unsigned int timeout, int* result) {
    if (!phys.updater) return false;
    const std::optional<UpdaterStep> step = stepOf(request_type, request);
    if (!step) return false;
    // Kept alive across a reset, which replugs the device.
    std::shared_ptr<FlashUpdater> u = phys.updater;
    const bool in = (request_type & 0x80) != 0;
    UpdaterRequest entry{*step, request_type, request, value, index, length, timeout, 0, {}};
    // OUT payloads are recorded before serving; IN answers are not logged.
    if (!in && length > 0) entry.data.assign(data, data + length);
    const std::optional<UpdaterFault> fault = takeFault(*u, *step);
    if (fault && fault->kind == UpdaterFaultKind::Error) {
        entry.result = fault->arg;
    } else if (fault && fault->kind == UpdaterFaultKind::Unplug) {
        unplugLocked(phys);
        entry.result = LIBUSB_ERROR_NO_DEVICE;
    } else {
        entry.result = serve(phys, *u, *step, fault, in, value, index, data, length);
    }
    *result = entry.result;
    u->log.push_back(std::move(entry));
    return true;
}

// ---- test API -------------------------------------------------------------------

Updater installUpdater(const Device& device) {
    // Installing replaces any earlier updater, dropping its flash, faults and log.
    Lock lock(state().mutex);
    Phys* phys = state().phys(device.id());
    if (!phys) throw std::logic_error("simulated device " + std::to_string(device.id()) + " is not on the bus");
    phys->updater = std::make_shared<FlashUpdater>();
    return Updater(device.id());
}

void Updater::setIdentity(std::vector<uint8_t> answer) {
    withUpdater(id_, [&](FlashUpdater& u) { u.identity = std::move(answer); });
}
void Updater::setStatusBits(uint8_t bits) {
    withUpdater(id_, [&](FlashUpdater& u) { u.status_bits = bits; });
}
void Updater::setErasePolls(int polls) {
    withUpdater(id_, [&](FlashUpdater& u) { u.erase_polls = polls; });
}
void Updater::setBusyPolls(int polls) {
    // A negative count keeps the flash busy until a reset comes back.
    withUpdater(id_, [&](FlashUpdater& u) { u.busy_polls = polls; });
}
void Updater::setReenumerationDelayMs(int ms) {
    withUpdater(id_, [&](FlashUpdater& u) { u.reenumeration_delay_ms = ms; });
}
void Updater::setVersionAfterReset(std::optional<uint32_t> word) {
    withUpdater(id_, [&](FlashUpdater& u) { u.version_after_reset = word; });
}
void Updater::corruptRead(uint32_t offset) {
    withUpdater(id_, [&](FlashUpdater& u) { u.corrupt_reads.insert(offset); });
}
void Updater::injectFault(UpdaterFault fault) {
    withUpdater(id_, [&](FlashUpdater& u) { u.faults.push_back(fault); });
}
// Also drops the corrupted read offsets.
void Updater::clearFaults() {
    withUpdater(id_, [](FlashUpdater& u) {
        u.faults.clear();
        u.corrupt_reads.clear();
    });
}

// Clamped to the flash: an offset past the end gives an empty vector. Example: offset
// kFlashSize-10, length 100 gives 10 bytes. begin never exceeds kFlashSize, so the subtraction
// cannot wrap.
std::vector<uint8_t> Updater::flash(uint32_t offset, uint32_t length) const {
    return withUpdater(id_, [&](FlashUpdater& u) {
        const uint32_t begin = std::min(offset, kFlashSize);
        const uint32_t end = begin + std::min(length, kFlashSize - begin);
        return std::vector<uint8_t>(u.flash.begin() + begin, u.flash.begin() + end);
    });
}
void Updater::loadFlash(uint32_t offset, const std::vector<uint8_t>& bytes) {
    withUpdater(id_, [&](FlashUpdater& u) {
        // The check subtracts instead of adding offset and size, so a huge size cannot overflow
        // past it.
        if (offset > kFlashSize || bytes.size() > kFlashSize - offset) throw std::out_of_range("past the flash");
        std::copy(bytes.begin(), bytes.end(), u.flash.begin() + offset);
    });
}
// Returns a copy taken under the lock.
std::vector<UpdaterRequest> Updater::log() const {
    return withUpdater(id_, [](FlashUpdater& u) { return u.log; });
}
void Updater::clearLog() {
    withUpdater(id_, [](FlashUpdater& u) { u.log.clear(); });
}
int Updater::resets() const {
    return withUpdater(id_, [](FlashUpdater& u) { return u.resets; });
}

}  // namespace quorvix::sim

// ---- C API ------------------------------------------------------------------------

namespace {

using namespace quorvix::sim;

// Any std::exception, such as a device gone, a missing updater or out_of_range, becomes -1;
// success is 0.
template <typename F>
int onUpdater(int device, F&& f) {
    try {
        Updater updater(device);
        f(updater);
        return 0;
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace

extern "C" {

int qvxsim_install_updater(int device) {
    try {
        installUpdater(Device(device));
        return 0;
    } catch (const std::exception&) {
        return -1;
    }
}
int qvxsim_updater_set_identity(int device, const uint8_t* bytes, int length) {
    // A null pointer is accepted only with length 0.
    if (length < 0 || (length > 0 && !bytes)) return -1;
    return onUpdater(device, [&](Updater& u) { u.setIdentity(std::vector<uint8_t>(bytes, bytes + length)); });
}
int qvxsim_updater_set_erase_polls(int device, int polls) {
    return onUpdater(device, [&](Updater& u) { u.setErasePolls(polls); });
}
int qvxsim_updater_set_reenumeration_delay_ms(int device, int ms) {
    return onUpdater(device, [&](Updater& u) { u.setReenumerationDelayMs(ms); });
}
// A negative word clears the override; 0 through 2^32-1 sets it.
int qvxsim_updater_set_version_after_reset(int device, int64_t word) {
    return onUpdater(device, [&](Updater& u) {
        u.setVersionAfterReset(word < 0 ? std::nullopt : std::optional<uint32_t>(static_cast<uint32_t>(word)));
    });
}
int qvxsim_updater_corrupt_read(int device, uint32_t offset) {
    return onUpdater(device, [&](Updater& u) { u.corruptRead(offset); });
}
int qvxsim_updater_inject_fault(int device, int step, int kind, int arg, int skip, int times) {
    // Accepts step values from 0 up to Reset and kind values from 0 up to Busy; anything else is
    // refused before the cast.
    if (step < 0 || step > static_cast<int>(UpdaterStep::Reset)) return -1;
    if (kind < 0 || kind > static_cast<int>(UpdaterFaultKind::Busy)) return -1;
    const UpdaterFault fault{static_cast<UpdaterStep>(step), static_cast<UpdaterFaultKind>(kind), arg, skip, times};
    return onUpdater(device, [&](Updater& u) { u.injectFault(fault); });
}
int qvxsim_updater_clear_faults(int device) {
    return onUpdater(device, [](Updater& u) { u.clearFaults(); });
}
// Returns how many bytes were copied, which is fewer than length near the flash's end. bytes must
// have room for length.
int qvxsim_updater_read_flash(int device, uint32_t offset, uint8_t* bytes, int length) {
    if (length < 0 || (length > 0 && !bytes)) return -1;
    int copied = -1;
    const int status = onUpdater(device, [&](Updater& u) {
        const std::vector<uint8_t> part = u.flash(offset, static_cast<uint32_t>(length));
        std::copy(part.begin(), part.end(), bytes);
        copied = static_cast<int>(part.size());
    });
    return status < 0 ? -1 : copied;
}
int qvxsim_updater_request_count(int device) {
    int count = -1;
    const int status = onUpdater(device, [&](Updater& u) { count = static_cast<int>(u.log().size()); });
    return status < 0 ? -1 : count;
}
// The whole log is copied on each call. An index out of range gives -1, and null output pointers
// are skipped.
int qvxsim_updater_request(int device, int index, int* step, uint16_t* value, uint16_t* windex, uint16_t* length,
                           int* result) {
    return onUpdater(device, [&](Updater& u) {
        const std::vector<UpdaterRequest> log = u.log();
        if (index < 0 || static_cast<std::size_t>(index) >= log.size()) throw std::out_of_range("no such request");
        const UpdaterRequest& r = log[static_cast<std::size_t>(index)];
        if (step) *step = static_cast<int>(r.step);
        if (value) *value = r.value;
        if (windex) *windex = r.index;
        if (length) *length = r.length;
        if (result) *result = r.result;
    });
}
int qvxsim_updater_resets(int device) {
    int resets = -1;
    const int status = onUpdater(device, [&](Updater& u) { resets = u.resets(); });
    return status < 0 ? -1 : resets;
}

}  // extern "C"
