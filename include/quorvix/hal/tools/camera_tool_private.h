#pragma once

#include <quorvix/base/define/export.h>
#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/tools/camera_tool.h>
#include <quorvix/hal/tools/tool_info.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvix {

class RegisterController;

// Typed parameter records. Limits, units, options and defaults describe the
// parameter; nothing checks a value against them before the setter runs.
// The tools bind getter and setter to themselves by plain pointer: a record
// and every copy of it may be called only while that tool lives.
struct IntParameterInfo {
    int32_t min = 0;
    int32_t max = 0;
    int32_t default_value = 0;
    std::string unit;
    std::function<bool(int&)> getter;
    std::function<bool(int)> setter;
};

struct FloatParameterInfo {
    float min = 0.0f;
    float max = 0.0f;
    float default_value = 0.0f;
    std::string unit;
    std::function<bool(float&)> getter;
    std::function<bool(float)> setter;
};

struct BoolParameterInfo {
    bool default_value = false;
    std::function<bool(bool&)> getter;
    std::function<bool(bool)> setter;
};

struct EnumParameterInfo {
    std::vector<std::string> values;
    std::string default_value;
    std::function<bool(std::string&)> getter;
    std::function<bool(std::string)> setter;
};

struct StringParameterInfo {
    std::string default_value;
    std::function<bool(std::string&)> getter;
    std::function<bool(std::string)> setter;
};

// Note the order: ENUM before STRING, unlike ToolParameterType.
using ParameterInfoVariant =
    std::variant<IntParameterInfo, FloatParameterInfo, BoolParameterInfo, EnumParameterInfo, StringParameterInfo>;

// One parameter of a callback-routed tool; `type` names the active
// alternative of `info`.
struct FullParameterInfo {
    std::string name = "NotDefined";
    std::string description = "not defined";
    ToolParameterType type = ToolParameterType::BOOL;
    ParameterInfoVariant info = BoolParameterInfo{};
};

// Keeps the callback-routed tools' parameter records by name and answers the
// parameter descriptions from them. Abstract: each tool gives getToolInfo.
// Not locked, as every tool: one thread at a time.
class QUORVIX_EXPORT CameraToolBasePrivate : public CameraTool {
public:
    ~CameraToolBasePrivate() override = default;

    // True when a record of that type is kept under the name; otherwise logs
    // why and answers false.
    bool find_param(std::string name, ToolParameterType type) const {
        const auto entry = param_map.find(name);
        if (entry == param_map.end()) {
            Logger::Instance().error(__FILE__, __LINE__, "Parameter %s not found", name.c_str());
            return false;
        }
        if (entry->second.type != type) {
            Logger::Instance().error(__FILE__, __LINE__, "Parameter %s is not of type %s", name.c_str(),
                                     ToolParameterTypeToString(type).c_str());
            return false;
        }
        return true;
    }

    std::map<std::string, BasicParameterInfo> getAllParamInfo() override {
        std::map<std::string, BasicParameterInfo> result;
        for (const auto& entry : param_map) {
            BasicParameterInfo& info = result[entry.second.name];
            info.name = entry.second.name;
            info.description = entry.second.description;
            info.type = entry.second.type;
        }
        return result;
    }

    bool getParamInfo(std::string name, IntParameterInfo& info) override {
        return copyRecord(name, ToolParameterType::INT, info);
    }
    bool getParamInfo(std::string name, FloatParameterInfo& info) override {
        return copyRecord(name, ToolParameterType::FLOAT, info);
    }
    bool getParamInfo(std::string name, BoolParameterInfo& info) override {
        return copyRecord(name, ToolParameterType::BOOL, info);
    }
    bool getParamInfo(std::string name, EnumParameterInfo& info) override {
        return copyRecord(name, ToolParameterType::ENUM, info);
    }
    bool getParamInfo(std::string name, StringParameterInfo& info) override {
        return copyRecord(name, ToolParameterType::STRING, info);
    }

protected:
    explicit CameraToolBasePrivate(std::string path) : CameraTool(std::move(path)) {}

    // The record of the given kind under the name; a record whose alternative
    // does not fit its type throws std::bad_variant_access.
    template <class Record>
    const Record* findRecord(const std::string& name, ToolParameterType type) const {
        if (!find_param(name, type)) return nullptr;
        return &std::get<Record>(param_map.find(name)->second.info);
    }

    // Copies the record, callables included, into `out`; `out` stays as it
    // was when there is none.
    template <class Record>
    bool copyRecord(const std::string& name, ToolParameterType type, Record& out) const {
        const Record* record = findRecord<Record>(name, type);
        if (record == nullptr) return false;
        out = *record;
        return true;
    }

    std::map<std::string, FullParameterInfo> param_map;
};

// A tool on the camera's shared register controller, which it keeps alive for
// as long as it lives (also after the camera has closed). One thread at a time;
// the controller it shares is thread-safe.
class QUORVIX_EXPORT CameraToolRegister : public CameraToolBasePrivate {
public:
    ~CameraToolRegister() override = default;

protected:
    CameraToolRegister(std::string path, std::shared_ptr<RegisterController> controller)
        : CameraToolBasePrivate(std::move(path)), register_controller(std::move(controller)) {}

    std::shared_ptr<RegisterController> register_controller;
};

// Serves every typed access through the getter and setter of the record kept
// under the name; ranges and options are left to the tool's own setters.
// String access tries the ENUM record first, then the STRING record. One
// thread at a time: the records' getters and setters run on the caller's thread.
class QUORVIX_EXPORT CameraToolRegisterWithCallback : public CameraToolRegister {
public:
    ~CameraToolRegisterWithCallback() override;

    // Keep the overloads that this class does not replace reachable: the
    // STRING record look-up and the double setParam.
    using CameraToolBasePrivate::getParamInfo;
    using CameraTool::setParam;

    bool getParamInfo(std::string name, IntParameterInfo& info) override;
    bool getParamInfo(std::string name, FloatParameterInfo& info) override;
    bool getParamInfo(std::string name, BoolParameterInfo& info) override;
    bool getParamInfo(std::string name, EnumParameterInfo& info) override;

    bool getParam(std::string name, int& value) override;
    bool getParam(std::string name, float& value) override;
    bool getParam(std::string name, bool& value) override;
    bool getParam(std::string name, std::string& value) override;

    bool setParam(std::string name, const int& value) override;
    bool setParam(std::string name, const float& value) override;
    bool setParam(std::string name, const bool& value) override;
    bool setParam(std::string name, const char* value) override;
    bool setParam(std::string name, const std::string& value) override;

protected:
    CameraToolRegisterWithCallback(std::string path, std::shared_ptr<RegisterController> controller)
        : CameraToolRegister(std::move(path), std::move(controller)) {}
};

}  // namespace quorvix
