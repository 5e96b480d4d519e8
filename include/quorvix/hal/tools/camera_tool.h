#pragma once

#include <quorvix/base/define/export.h>
#include <quorvix/hal/tools/tool_info.h>

// Only the declaration of the JSON type: callers of toJson and fromJson
// include <nlohmann/json.hpp> themselves.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvix {

// Typed parameter records of the callback-routed tools (camera_tool_private.h).
struct IntParameterInfo;
struct FloatParameterInfo;
struct BoolParameterInfo;
struct EnumParameterInfo;
struct StringParameterInfo;

// Value of one parameter; INT holds int, FLOAT float, BOOL bool, STRING and
// ENUM the string.
using ParamValue = std::variant<int, float, bool, std::string>;

struct IntSpec {
    int32_t min = 0;
    int32_t max = 0;
    int32_t default_value = 0;
};

struct FloatSpec {
    float min = 0.0f;
    float max = 0.0f;
    float default_value = 0.0f;
};

struct BoolSpec {
    bool default_value = false;
};

struct EnumSpec {
    std::vector<std::string> options;
    std::string default_value;
};

struct StringSpec {
    std::string default_value;
};

// Note the order: ENUM before STRING, unlike ToolParameterType.
using ParamSpec = std::variant<IntSpec, FloatSpec, BoolSpec, EnumSpec, StringSpec>;

// One parameter of the descriptor store. The limits alternative must fit the
// type (INT with IntSpec, ..., STRING with StringSpec).
struct ParamDescriptor {
    std::string name;
    uint8_t type = 0;  // a ToolParameterType value
    std::string description;
    std::string unit;
    ParamSpec spec;
};

// The interface of every sensor tool: a description, named typed parameters
// and their typed accessors. It also carries a descriptor store: a derived
// tool registers its parameters, the store checks, clamps and caches values
// and reaches the device through onParamChanged and onParamRead. Tools are held
// by shared pointer and run on the caller's thread; nothing here locks.
class QUORVIX_EXPORT CameraTool {
public:
    virtual ~CameraTool();
    // Derived tools bind callables to their own address: never copied.
    CameraTool(const CameraTool&) = delete;
    CameraTool& operator=(const CameraTool&) = delete;

    virtual ToolInfo getToolInfo() const = 0;
    virtual std::map<std::string, BasicParameterInfo> getAllParamInfo() = 0;

    virtual bool getParamInfo(std::string name, IntParameterInfo& info) = 0;
    virtual bool getParamInfo(std::string name, FloatParameterInfo& info) = 0;
    virtual bool getParamInfo(std::string name, BoolParameterInfo& info) = 0;
    virtual bool getParamInfo(std::string name, EnumParameterInfo& info) = 0;
    virtual bool getParamInfo(std::string name, StringParameterInfo& info) = 0;

    // Reads from the store; false (with an error line) for an unknown name or
    // a parameter of another kind, the value left unchanged.
    virtual bool getParam(std::string name, int& value);
    virtual bool getParam(std::string name, float& value);
    virtual bool getParam(std::string name, bool& value);
    virtual bool getParam(std::string name, std::string& value);

    // Writes into the store; an unknown name logs an error line, a refused
    // value answers false silently.
    virtual bool setParam(std::string name, const int& value);
    virtual bool setParam(std::string name, const float& value);
    // Rounds to float and calls the float setParam, whoever overrides it.
    virtual bool setParam(std::string name, const double& value);
    virtual bool setParam(std::string name, const bool& value);
    // Calls the string setParam; a null pointer throws std::logic_error.
    virtual bool setParam(std::string name, const char* value);
    virtual bool setParam(std::string name, const std::string& value);

    // Called after set() stored an accepted value; false restores the old one.
    virtual bool onParamChanged(uint8_t index, const ParamValue& old_value, const ParamValue& new_value);
    // Called by get() before the cached value is reported; true replaces it.
    virtual bool onParamRead(uint8_t index, ParamValue& value) const;

    // The descriptor store.
    const std::vector<ParamDescriptor>& descriptors() const { return param_descriptors; }
    std::optional<uint8_t> findParamIndex(std::string_view name) const;
    // At most 256 parameters: a further one is refused with an error line.
    void registerParam(ParamDescriptor descriptor);
    std::optional<ParamValue> get(std::string_view name) const;
    bool set(std::string_view name, const ParamValue& value);
    nlohmann::json toJson() const;
    // Assigns the members that name a parameter and hold its kind; always true.
    bool fromJson(const nlohmann::json& json);

protected:
    explicit CameraTool(std::string path);

    std::string tool_path;
    std::vector<ParamDescriptor> param_descriptors;
    std::vector<ParamValue> param_values;
};

}  // namespace quorvix
