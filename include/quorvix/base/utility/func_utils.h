#pragma once

#include <quorvix/base/define/camera_types.h>
#include <quorvix/base/define/event_types.h>
#include <quorvix/base/define/export.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// Small stateless helpers shared across the library; every function may be
// called from any thread.
namespace quorvix {

// The first event in [first, last) whose timestamp is at least `timestamp`,
// or `last`; the events must be in ascending timestamp order.
QUORVIX_EXPORT Event2D* binarySearchTimestamp(uint64_t timestamp, Event2D* first, Event2D* last);

// Nanoseconds since the epoch of a local "%Y-%m-%d %H:%M:%S[.fraction]" text.
// Throws std::invalid_argument for an empty text and std::runtime_error for a
// text that does not parse.
QUORVIX_EXPORT uint64_t parseLocalTimeString(const std::string& text);

// The local time as "%Y-%m-%d %H:%M:%S.uuuuuu".
QUORVIX_EXPORT std::string getSysTime();
QUORVIX_EXPORT std::string timePointToString(
    const std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>& point);

// Decimal or upper-case hexadecimal, zero-padded on the left to `width`.
QUORVIX_EXPORT std::string intToString(int value, int width);
QUORVIX_EXPORT std::string hexToString(int value, int width);

QUORVIX_EXPORT std::string interfaceTypetoString(InterfaceType type);

// Swaps the bytes of every complete 16-bit pair in place.
QUORVIX_EXPORT void convertEndian(std::vector<uint8_t>& buffer);
QUORVIX_EXPORT uint32_t bufToU32BE(const uint8_t* bytes);

// Dotted IPv4 texts; the first part is the most significant byte.
QUORVIX_EXPORT uint32_t stringToIP(const std::string& text);
QUORVIX_EXPORT bool isValidIP(const std::string& text);
QUORVIX_EXPORT std::string ipToString(const uint8_t* bytes);
QUORVIX_EXPORT std::string ipToString(uint32_t address);

// Logs the request and answers false: no device is touched.
QUORVIX_EXPORT bool restartUSBDevice(uint16_t vid, uint16_t pid);

}  // namespace quorvix
