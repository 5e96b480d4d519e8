/*
 * Keeps a tool's named parameters, each with a descriptor (type and limits) and a cached value
 * held at the same index in two parallel vectors. Subclasses register parameters, then override
 * onParamRead to answer reads from the device and onParamChanged to push writes to it. get
 * consults onParamRead first and falls back to the cache; set checks the value's type, clamps or
 * validates it, stores it and calls onParamChanged, restoring the old value if the hook refuses or
 * throws. The typed getParam and setParam overloads and the JSON import and export all go through
 * get and set.
 */
#include <quorvix/hal/tools/camera_tool.h>

#include <quorvix/base/logging/logger.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>

namespace quorvix {

namespace {

// Matches the 8-bit index space, 0 to 255.
constexpr size_t kMaxParams = 256;

// Which alternative of ParamValue a parameter of this type holds, or -1 for a
// type outside the enumeration.
int valueIndexFor(uint8_t type) {
    switch (static_cast<ToolParameterType>(type)) {
        case ToolParameterType::INT: return 0;
        case ToolParameterType::FLOAT: return 1;
        case ToolParameterType::BOOL: return 2;
        // STRING and ENUM both hold a std::string; set checks enum values against the options.
        case ToolParameterType::STRING:
        case ToolParameterType::ENUM: return 3;
    }
    // Reached only when the stored type byte is not one of the enumerators.
    return -1;
}

ParamValue defaultOf(const ParamSpec& limits) {
    return std::visit(
        [](const auto& s) -> ParamValue {
            // Written out so that the string defaults never decay to bool.
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, IntSpec>) {
                return ParamValue(std::in_place_index<0>, s.default_value);
            } else if constexpr (std::is_same_v<S, FloatSpec>) {
                return ParamValue(std::in_place_index<1>, s.default_value);
            } else if constexpr (std::is_same_v<S, BoolSpec>) {
                return ParamValue(std::in_place_index<2>, s.default_value);
            } else {
                return ParamValue(std::in_place_index<3>, s.default_value);
            }
        },
        limits);
}

// Fails, logging the message, when the name is unknown or the value held is not a T, for example
// reading an INT parameter into a float; value is then left as it was.
template <class T>
bool readTyped(const CameraTool& tool, const std::string& name, T& value, const char* format) {
    std::optional<ParamValue> current = tool.get(name);
    if (current) {
        if (const T* typed = std::get_if<T>(&*current)) {
            value = *typed;
            return true;
        }
    }
    Logger::Instance().error(__FILE__, __LINE__, format, name.c_str());
    return false;
}

template <class T>
bool writeTyped(CameraTool& tool, const std::string& name, const T& value, const char* format) {
    // The name is checked here only to log; a value of the wrong type is refused later by set
    // without a message.
    if (!tool.findParamIndex(name)) {
        Logger::Instance().error(__FILE__, __LINE__, format, name.c_str());
        return false;
    }
    return tool.set(name, ParamValue(std::in_place_type<T>, value));
}

}  // namespace

CameraTool::CameraTool(std::string path) : tool_path(std::move(path)) {}

CameraTool::~CameraTool() = default;

bool CameraTool::getParam(std::string name, int& value) {
    return readTyped(*this, name, value, "Get int parameter '%s' not implemented");
}

bool CameraTool::getParam(std::string name, float& value) {
    return readTyped(*this, name, value, "Get float parameter '%s' not implemented");
}

bool CameraTool::getParam(std::string name, bool& value) {
    return readTyped(*this, name, value, "Get bool parameter '%s' not implemented");
}

bool CameraTool::getParam(std::string name, std::string& value) {
    return readTyped(*this, name, value, "Get string parameter '%s' not implemented");
}

bool CameraTool::setParam(std::string name, const int& value) {
    return writeTyped(*this, name, value, "Set int parameter '%s' not implemented");
}

bool CameraTool::setParam(std::string name, const float& value) {
    return writeTyped(*this, name, value, "Set float parameter '%s' not implemented");
}

bool CameraTool::setParam(std::string name, const double& value) {
    // Narrowed to float, then clamped by the float overload like any other float value.
    const float rounded = static_cast<float>(value);
    return setParam(std::move(name), rounded);
}

bool CameraTool::setParam(std::string name, const bool& value) {
    return writeTyped(*this, name, value, "Set bool parameter '%s' not implemented");
}

bool CameraTool::setParam(std::string name, const char* value) {
    // Throws the same kind of error std::string would, instead of building a string from null.
    if (value == nullptr) throw std::logic_error("basic_string: construction from null is not valid");
    const std::string text(value);
    return setParam(std::move(name), text);
}

bool CameraTool::setParam(std::string name, const std::string& value) {
    return writeTyped(*this, name, value, "Set string parameter '%s' not implemented");
}

// The default hook accepts every change, so a plain tool only updates its cache.
bool CameraTool::onParamChanged(uint8_t, const ParamValue&, const ParamValue&) { return true; }

// Returning false makes get use the cached value.
bool CameraTool::onParamRead(uint8_t, ParamValue&) const { return false; }

// Linear search; the first descriptor with the name wins.
std::optional<uint8_t> CameraTool::findParamIndex(std::string_view name) const {
    for (size_t i = 0; i < param_descriptors.size(); ++i) {
        if (param_descriptors[i].name == name) return static_cast<uint8_t>(i);
    }
    return std::nullopt;
}

void CameraTool::registerParam(ParamDescriptor descriptor) {
    // Indices are 8 bits wide: a 257th parameter would alias the first.
    if (param_descriptors.size() >= kMaxParams) {
        Logger::Instance().error(__FILE__, __LINE__, "Cannot register parameter '%s': a tool holds at most %zu",
                                 descriptor.name.c_str(), kMaxParams);
        return;
    }
    // The value is pushed before the descriptor so both vectors grow together and index i names
    // the same parameter in each.
    param_values.push_back(defaultOf(descriptor.spec));
    param_descriptors.push_back(std::move(descriptor));
}

std::optional<ParamValue> CameraTool::get(std::string_view name) const {
    const std::optional<uint8_t> index = findParamIndex(name);
    if (!index) return std::nullopt;
    // Starts as int 0 only so the variant is initialised; it is used only when onParamRead returns
    // true.
    ParamValue read_value(std::in_place_index<0>, 0);
    if (onParamRead(*index, read_value)) return read_value;
    return param_values[*index];
}

bool CameraTool::set(std::string_view name, const ParamValue& value) {
    const std::optional<uint8_t> index = findParamIndex(name);
    if (!index) return false;
    const ParamDescriptor& descriptor = param_descriptors[*index];
    const int expected = valueIndexFor(descriptor.type);
    // Example: a float sent to an INT parameter has index 1, not 0, and is refused with nothing
    // changed.
    if (expected < 0 || static_cast<size_t>(expected) != value.index()) return false;

    ParamValue new_value = value;
    switch (static_cast<ToolParameterType>(descriptor.type)) {
        case ToolParameterType::INT: {
            const IntSpec& limits = std::get<IntSpec>(descriptor.spec);
            int& v = std::get<int>(new_value);
            // Out-of-range values are clamped, not refused: with limits -20 to 0, setting 5 stores
            // and reports 0.
            if (v < limits.min) v = limits.min;
            if (v > limits.max) v = limits.max;
            break;
        }
        case ToolParameterType::FLOAT: {
            const FloatSpec& limits = std::get<FloatSpec>(descriptor.spec);
            float& v = std::get<float>(new_value);
            if (v < limits.min) v = limits.min;
            if (v > limits.max) v = limits.max;
            break;
        }
        case ToolParameterType::ENUM: {
            const EnumSpec& limits = std::get<EnumSpec>(descriptor.spec);
            const std::string& text = std::get<std::string>(new_value);
            bool known = false;
            for (const std::string& option : limits.options) {
                if (option == text) {
                    known = true;
                    break;
                }
            }
            // An option not in the list leaves the cache and device untouched.
            if (!known) return false;
            break;
        }
        case ToolParameterType::BOOL:
        case ToolParameterType::STRING: break;
    }

    // The new value is stored before the hook runs, so a cache read made during onParamChanged
    // already sees it.
    ParamValue old_value = std::move(param_values[*index]);
    param_values[*index] = new_value;
    bool accepted = false;
    try {
        accepted = onParamChanged(*index, old_value, new_value);
    } catch (...) {
        // The device never took it: the cache must not claim it did.
        param_values[*index] = std::move(old_value);
        throw;
    }
    if (!accepted) {
        param_values[*index] = std::move(old_value);
        return false;
    }
    return true;
}

nlohmann::json CameraTool::toJson() const {
    nlohmann::json json = nlohmann::json::object();
    for (const ParamDescriptor& descriptor : param_descriptors) {
        // Uses get, so values a subclass reads from the device are exported rather than the cache.
        const std::optional<ParamValue> value = get(descriptor.name);
        if (!value) continue;
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, int>) {
                    // Widened so the JSON holds a 64-bit integer or a double.
                    json[descriptor.name] = static_cast<int64_t>(v);
                } else if constexpr (std::is_same_v<V, float>) {
                    json[descriptor.name] = static_cast<double>(v);
                } else {
                    json[descriptor.name] = v;
                }
            },
            *value);
    }
    return json;
}

// Keys with no matching parameter and members of the wrong JSON type are skipped, the results of
// set are ignored, and the call always returns true.
bool CameraTool::fromJson(const nlohmann::json& json) {
    for (const auto& item : json.items()) {
        const std::optional<uint8_t> index = findParamIndex(item.key());
        if (!index) continue;
        const nlohmann::json& member = item.value();
        switch (static_cast<ToolParameterType>(param_descriptors[*index].type)) {
            case ToolParameterType::INT:
                // Example: 4294967295 becomes -1 and 4294967296 becomes 0, before set clamps them.
                if (member.is_number_integer()) {
                    // The low 32 bits, whatever the sign of the JSON number.
                    const auto bits = static_cast<uint32_t>(member.is_number_unsigned() ? member.get<uint64_t>()
                                                                                         : member.get<int64_t>());
                    set(item.key(), ParamValue(std::in_place_type<int>, static_cast<int32_t>(bits)));
                }
                break;
            case ToolParameterType::FLOAT:
                // Integer JSON numbers are accepted and converted, so 3 becomes 3.0f.
                if (member.is_number_unsigned()) {
                    set(item.key(), ParamValue(std::in_place_type<float>, static_cast<float>(member.get<uint64_t>())));
                } else if (member.is_number_integer()) {
                    set(item.key(), ParamValue(std::in_place_type<float>, static_cast<float>(member.get<int64_t>())));
                } else if (member.is_number_float()) {
                    set(item.key(), ParamValue(std::in_place_type<float>, static_cast<float>(member.get<double>())));
                }
                break;
            case ToolParameterType::BOOL:
                if (member.is_boolean()) set(item.key(), ParamValue(std::in_place_type<bool>, member.get<bool>()));
                break;
            case ToolParameterType::STRING:
            case ToolParameterType::ENUM:
                if (member.is_string()) {
                    set(item.key(), ParamValue(std::in_place_type<std::string>, member.get<std::string>()));
                }
                break;
        }
    }
    return true;
}

}  // namespace quorvix
