#pragma once

// The firmware updater of a simulated camera: the vendor requests on endpoint 0
// that identify the updater, erase, program and read back its 16 MiB SPI flash,
// poll the flash status and reset the controller. A reset unplugs the device
// and brings it back as a new device running the firmware it was flashed with.
// Faults can be injected at every step, and every request the updater serves is
// logged. Thread-safe like the rest of the test API.

#include "sim/usb_sim.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvix::sim {

constexpr uint32_t kFlashSize = 16u << 20;
constexpr uint32_t kFlashSectorSize = 65536;
// A flashed image carries the version word the device reports after its reset
// here, little-endian (when the flash starts as an image: 'C', 'Y', any, 0xB0).
constexpr uint32_t kImageVersionOffset = 12;

enum class UpdaterStep {
    Identity,  // 0xC0 0xB0
    Status,    // 0xC0 0xC4
    Erase,     // 0x40 0xC4, wValue 1, wIndex the sector
    Write,     // 0x40 0xC2, wIndex the offset / 256
    Read,      // 0xC0 0xC3, wIndex the offset / 256
    Reset,     // 0x40 0xE0
};

enum class UpdaterFaultKind {
    Error,   // the request fails with `arg` (a libusb code) and does nothing
    Short,   // at most `arg` bytes move; a write programs only those
    Unplug,  // the device drops off the bus as the request arrives
    Ignore,  // answered as done, but the flash is left as it was (erase, write)
    Busy,    // erase: the status then reads busy for `arg` polls (negative: for ever)
};

// Applies to the requests of `step`, after `skip` of them, `times` times
// (negative: for ever).
struct UpdaterFault {
    UpdaterStep step;
    UpdaterFaultKind kind;
    int arg = 0;
    int skip = 0;
    int times = 1;
};

// One request the updater served, in the order they came.
struct UpdaterRequest {
    UpdaterStep step;
    uint8_t request_type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
    unsigned int timeout_ms;
    int result;
    std::vector<uint8_t> data;  // the data stage the host sent (writes)
};

// Handle on the updater of the device with this id (see installUpdater).
class Updater {
public:
    explicit Updater(int device_id) : id_(device_id) {}
    int deviceId() const { return id_; }

    // The identity answer; a request moves at most this many bytes. "DDVRUPD\0" by default.
    void setIdentity(std::vector<uint8_t> answer);
    // The status byte's bits other than bit 0 (write in progress); 0 by default.
    void setStatusBits(uint8_t bits);
    // Status polls that read busy after every erase; 0 by default.
    void setErasePolls(int polls);
    // Status polls that read busy from now on (negative: for ever).
    void setBusyPolls(int polls);
    // How long after a reset the device comes back; 0 (at once) by default.
    void setReenumerationDelayMs(int ms);
    // The version word after a reset; by default the one in the flashed image,
    // or the device's version unchanged when the flash holds no image.
    void setVersionAfterReset(std::optional<uint32_t> word);
    // Reads covering this flash offset answer its byte with bit 0 inverted.
    void corruptRead(uint32_t offset);
    void injectFault(UpdaterFault fault);
    void clearFaults();

    std::vector<uint8_t> flash(uint32_t offset, uint32_t length) const;
    void loadFlash(uint32_t offset, const std::vector<uint8_t>& bytes);  // as is, not logged
    std::vector<UpdaterRequest> log() const;
    void clearLog();
    int resets() const;  // resets performed
    // Violations of the flash protocol are recorded in violations(): commands
    // while the flash is busy, programming bytes that are not erased, chunks
    // that are not whole pages of at most 4096 bytes.

private:
    int id_;
};

// Makes the device answer the updater's requests: identity "DDVRUPD", a flash
// holding an earlier firmware (oldFlashByte), no faults, an empty log. Replaces
// an updater installed before; survives unplugging and replugging.
Updater installUpdater(const Device& device);
// The flash content before anything is erased or programmed.
uint8_t oldFlashByte(uint32_t offset);

}  // namespace quorvix::sim
