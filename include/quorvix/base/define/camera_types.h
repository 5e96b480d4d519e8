#pragma once

#include <cstdint>
#include <string>

namespace quorvix {

// Link kind of a camera; only USB has a device link.
enum class InterfaceType : int32_t {
    USB = 0,
    MIPI = 1,
};

// One discovered camera, copied whole wherever it goes.
struct CameraDescription {
    std::string serial;
    std::string product;
    std::string manufacturer;
    uint16_t vid = 0;
    uint16_t pid = 0;
    InterfaceType interface_type = InterfaceType::USB;
    std::string firmware_version;
};

// Metadata of a recording.
struct EvFileInfo {
    uint64_t start_timestamp = 0;  // microseconds
    uint64_t end_timestamp = 0;    // microseconds
    uint64_t max_events = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    std::string serial_number;
    uint64_t date = 0;  // local date and time, nanoseconds since the epoch
};

// How the camera cuts events into batches.
enum BatchConditionType {
    NO_CONDITION = 0,
    N_EVENTS = 1,
    N_US = 2,
};

enum CameraStatus {
    STOPPED = 0,
    STARTED = 1,
};

}  // namespace quorvix
