/*
 * Small helpers for the rest of the library: conversion of local time text to and from nanoseconds
 * since the epoch, zero-padded decimal and hex text, byte-order and IPv4 conversions, and a binary
 * search over events ordered by timestamp. timePointToString writes the format that
 * parseLocalTimeString reads, so the pair round-trips to the microsecond. The functions keep no
 * state of their own.
 */
#include <quorvix/base/utility/func_utils.h>

#include <quorvix/base/logging/logger.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace quorvix {

namespace {

// "7" with width 3 becomes "007"; a width of zero or less, or text already that long, returns the
// text unchanged.
std::string padLeft(std::string text, int width) {
    if (width > 0 && text.size() < static_cast<size_t>(width)) {
        text.insert(0, static_cast<size_t>(width) - text.size(), '0');
    }
    return text;
}

}  // namespace

// The range must be sorted by timestamp. The result is the first event at or after the timestamp,
// or last when there is none.
Event2D* binarySearchTimestamp(uint64_t timestamp, Event2D* first, Event2D* last) {
    return std::lower_bound(first, last, timestamp,
                            [](const Event2D& event, uint64_t t) { return event.timestamp < t; });
}

uint64_t parseLocalTimeString(const std::string& text) {
    if (text.empty()) throw std::invalid_argument("Time string is empty");
    std::istringstream in(text);
    std::tm local{};
    in >> std::ws >> std::get_time(&local, "%Y-%m-%d %H:%M:%S");
    if (in.fail()) throw std::runtime_error("Failed to parse time string: invalid format");

    uint64_t micros = 0;
    if (in.peek() == '.') {
        in.get();
        std::string fraction;
        std::getline(in, fraction);
        if (!fraction.empty()) {
            // The leading digits are the fraction of a second; anything after
            // them (a zone name, a carriage return) is not part of it.
            size_t digits = 0;
            while (digits < fraction.size() && digits < 6 && fraction[digits] >= '0' && fraction[digits] <= '9') {
                ++digits;
            }
            if (digits == 0) throw std::runtime_error("Invalid microsecond part");
            // A fraction of "5" is padded to "500000" and becomes 500000 microseconds, which adds
            // 500000000 ns; digits beyond the sixth are dropped.
            std::string six = fraction.substr(0, digits);
            six.resize(6, '0');
            micros = std::stoul(six);
        }
    }

    // mktime reads the fields as local time, so the result depends on the process's time zone.
    local.tm_isdst = -1;  // whether daylight saving applies is the date's business
    time_t seconds = std::mktime(&local);
    if (seconds == static_cast<time_t>(-1)) throw std::runtime_error("mktime failed");
    return static_cast<uint64_t>(seconds) * 1000000000ULL + micros * 1000ULL;
}

std::string getSysTime() {
    return timePointToString(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::string timePointToString(
    const std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>& point) {
    long long ns = point.time_since_epoch().count();
    long long seconds = ns / 1000000000LL;
    long long within = ns % 1000000000LL;
    // For example, -1 ns gives seconds -1 and within 999999999, which prints as "...:59.999999".
    if (within < 0) {  // before 1970: keep the fraction positive
        within += 1000000000LL;
        --seconds;
    }
    time_t t = static_cast<time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    char text[64];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    // The fraction is truncated to microseconds, never rounded.
    std::snprintf(text + n, sizeof text - n, ".%06lld", within / 1000);
    return text;
}

std::string intToString(int value, int width) { return padLeft(std::to_string(value), width); }

std::string hexToString(int value, int width) {
    char text[16];
    // The cast makes negative values print as their 32-bit pattern, so -1 becomes "FFFFFFFF".
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
    return padLeft(text, width);
}

std::string interfaceTypetoString(InterfaceType type) { return type == InterfaceType::USB ? "USB" : "UNDEFINED"; }

void convertEndian(std::vector<uint8_t>& buffer) {
    // An odd final byte has no partner and stays where it is.
    for (size_t i = 0; i + 1 < buffer.size(); i += 2) std::swap(buffer[i], buffer[i + 1]);
}

uint32_t bufToU32BE(const uint8_t* bytes) {
    // The first byte is the most significant, so {192, 168, 1, 2} gives 0xC0A80102.
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

uint32_t stringToIP(const std::string& text) {
    uint8_t bytes[4] = {0, 0, 0, 0};
    std::istringstream in(text);
    std::string part;
    // Missing parts stay 0, parts after the fourth are ignored, and each part keeps only its low 8
    // bits, so "300" becomes 44.
    for (int index = 0; std::getline(in, part, '.') && index < 4; ++index) {
        bytes[index] = static_cast<uint8_t>(std::stoi(part) & 0xFF);
    }
    return bufToU32BE(bytes);
}

bool isValidIP(const std::string& text) {
    std::istringstream in(text);
    std::string part;
    int parts = 0;
    while (std::getline(in, part, '.')) {
        // Empty parts, leading zeros such as "01", more than three characters and non-digits are
        // all refused before stoi runs.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
        }
        if (std::stoi(part) > 255) return false;
        ++parts;
    }
    return parts == 4;
}

std::string ipToString(const uint8_t* bytes) {
    return std::to_string(bytes[0]) + '.' + std::to_string(bytes[1]) + '.' + std::to_string(bytes[2]) + '.' +
           std::to_string(bytes[3]);
}

std::string ipToString(uint32_t address) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                              static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    return ipToString(bytes);
}

bool restartUSBDevice(uint16_t vid, uint16_t pid) {
    Logger::Instance().info(__FILE__, __LINE__, "Restart USB device: %04x:%04x", vid, pid);
    return false;
}

}  // namespace quorvix
