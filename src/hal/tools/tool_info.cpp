/*
 * Maps the tool and parameter-type enumerators to their fixed upper-case names.
 */
#include <quorvix/hal/tools/tool_info.h>

namespace quorvix {

std::string to_string(ToolType type) {
    switch (type) {
        case ToolType::TOOL_BIAS: return "BIAS";
        case ToolType::TOOL_TRIGGER_IN: return "TRIGGER_IN";
        case ToolType::TOOL_SYNC: return "SYNC";
        case ToolType::TOOL_ANTI_FLICKER: return "ANTI_FLICKER";
        case ToolType::TOOL_EVENT_TRAIL_FILTER: return "EVENT_TRAIL_FILTER";
        case ToolType::TOOL_EVENT_RATE_CONTROL: return "EVENT_RATE_CONTROL";
        case ToolType::TOOL_ROI: return "ROI";
    }
    // Reached for a value outside the listed enumerators, such as one cast from an integer;
    // ToolParameterTypeToString behaves the same way.
    return "UNKNOWN";
}

std::string ToolParameterTypeToString(ToolParameterType type) {
    switch (type) {
        case ToolParameterType::INT: return "INT";
        case ToolParameterType::FLOAT: return "FLOAT";
        case ToolParameterType::BOOL: return "BOOL";
        case ToolParameterType::STRING: return "STRING";
        case ToolParameterType::ENUM: return "ENUM";
    }
    return "UNKNOWN";
}

}  // namespace quorvix
