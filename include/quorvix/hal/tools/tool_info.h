#pragma once

#include <quorvix/base/define/export.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvix {

// Kind of a sensor tool. A camera holds at most one tool of each type, keyed
// and walked in the order of these values.
enum class ToolType : int32_t {
    TOOL_BIAS = 0,
    TOOL_TRIGGER_IN = 1,
    TOOL_SYNC = 2,
    TOOL_ANTI_FLICKER = 3,
    TOOL_EVENT_TRAIL_FILTER = 4,
    TOOL_EVENT_RATE_CONTROL = 5,
    TOOL_ROI = 6,
};

// Kind of a tool parameter. STRING and ENUM both carry a string; an ENUM
// value must be one of a fixed list of options.
enum class ToolParameterType : int32_t {
    INT = 0,
    FLOAT = 1,
    BOOL = 2,
    STRING = 3,
    ENUM = 4,
};

// Description of one tool, as the tool itself reports it.
struct ToolInfo {
    ToolType tool_type = ToolType::TOOL_BIAS;
    std::string tool_name;
    std::vector<std::string> parameter_names;
    std::string description;
};

// Summary of one tool parameter.
struct BasicParameterInfo {
    std::string name;
    std::string description;
    ToolParameterType type = ToolParameterType::INT;
};

// The enumerator without its "TOOL_" prefix ("SYNC"), or "UNKNOWN".
QUORVIX_EXPORT std::string to_string(ToolType type);

// "INT", "FLOAT", "BOOL", "STRING", "ENUM", or "UNKNOWN".
QUORVIX_EXPORT std::string ToolParameterTypeToString(ToolParameterType type);

}  // namespace quorvix
