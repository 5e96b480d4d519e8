/*
 * Routes typed parameter access to getter and setter callbacks kept in per-name records, each
 * record tied to one parameter type. A null record from findRecord makes the helpers return false
 * without calling anything. String access tries the ENUM record first and then the STRING record,
 * so both kinds share the std::string overloads. getParamInfo passes the name, the expected type
 * and the caller's info to copyRecord.
 */
#include <quorvix/hal/tools/camera_tool_private.h>

#include <stdexcept>

namespace quorvix {

namespace {

// Calls a copy of the getter, so the record in the map is not touched while
// it runs; the caller's variable changes only when the getter succeeds.
template <class Record, class T>
bool callGetter(const Record* record, T& value) {
    if (record == nullptr) return false;
    const auto getter = record->getter;
    // Seeded with the caller's value, so a getter that leaves it unchanged returns it as it was.
    T read_value = value;
    if (!getter(read_value)) return false;
    value = read_value;
    return true;
}

template <class Record, class T>
bool callSetter(const Record* record, const T& value) {
    if (record == nullptr) return false;
    // Copied for the same reason as the getter above.
    const auto setter = record->setter;
    return setter(value);
}

}  // namespace

CameraToolRegisterWithCallback::~CameraToolRegisterWithCallback() = default;

bool CameraToolRegisterWithCallback::getParamInfo(std::string name, IntParameterInfo& info) {
    return copyRecord(name, ToolParameterType::INT, info);
}

bool CameraToolRegisterWithCallback::getParamInfo(std::string name, FloatParameterInfo& info) {
    return copyRecord(name, ToolParameterType::FLOAT, info);
}

bool CameraToolRegisterWithCallback::getParamInfo(std::string name, BoolParameterInfo& info) {
    return copyRecord(name, ToolParameterType::BOOL, info);
}

bool CameraToolRegisterWithCallback::getParamInfo(std::string name, EnumParameterInfo& info) {
    return copyRecord(name, ToolParameterType::ENUM, info);
}

bool CameraToolRegisterWithCallback::getParam(std::string name, int& value) {
    return callGetter(findRecord<IntParameterInfo>(name, ToolParameterType::INT), value);
}

bool CameraToolRegisterWithCallback::getParam(std::string name, float& value) {
    return callGetter(findRecord<FloatParameterInfo>(name, ToolParameterType::FLOAT), value);
}

bool CameraToolRegisterWithCallback::getParam(std::string name, bool& value) {
    return callGetter(findRecord<BoolParameterInfo>(name, ToolParameterType::BOOL), value);
}

// The string getter writes into the caller's string itself, whatever it answers.
bool CameraToolRegisterWithCallback::getParam(std::string name, std::string& value) {
    // An ENUM record is preferred; a STRING record is tried only when no ENUM record matches.
    if (const auto* record = findRecord<EnumParameterInfo>(name, ToolParameterType::ENUM)) {
        const auto getter = record->getter;
        return getter(value);
    }
    if (const auto* record = findRecord<StringParameterInfo>(name, ToolParameterType::STRING)) {
        const auto getter = record->getter;
        return getter(value);
    }
    return false;
}

bool CameraToolRegisterWithCallback::setParam(std::string name, const int& value) {
    // The setter's result is the call's result; false also when no INT record matches the name.
    return callSetter(findRecord<IntParameterInfo>(name, ToolParameterType::INT), value);
}

bool CameraToolRegisterWithCallback::setParam(std::string name, const float& value) {
    return callSetter(findRecord<FloatParameterInfo>(name, ToolParameterType::FLOAT), value);
}

bool CameraToolRegisterWithCallback::setParam(std::string name, const bool& value) {
    return callSetter(findRecord<BoolParameterInfo>(name, ToolParameterType::BOOL), value);
}

bool CameraToolRegisterWithCallback::setParam(std::string name, const char* value) {
    // Throws like std::string construction from null instead of passing null on.
    if (value == nullptr) throw std::logic_error("basic_string: construction from null is not valid");
    const std::string text(value);
    return setParam(std::move(name), text);
}

bool CameraToolRegisterWithCallback::setParam(std::string name, const std::string& value) {
    // Same ENUM-then-STRING order as the string getParam.
    if (const auto* record = findRecord<EnumParameterInfo>(name, ToolParameterType::ENUM)) {
        return callSetter(record, value);
    }
    if (const auto* record = findRecord<StringParameterInfo>(name, ToolParameterType::STRING)) {
        return callSetter(record, value);
    }
    return false;
}

}  // namespace quorvix
