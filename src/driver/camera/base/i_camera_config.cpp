// The camera configuration file: every tool parameter of a camera as JSON,
// reached only through the generic tool interface.
#include <quorvix/driver/camera/base/i_camera.h>

#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/tools/camera_tool.h>
#include <quorvix/hal/tools/tool_info.h>

#include "base/utility/file_replace.h"
#include "base/utility/path_check.h"

#include <nlohmann/json.hpp>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quorvix {

namespace {

// The parameter's current value as the file stores it; a failed read keeps
// the starting value (the tool logs why). STRING parameters are not stored.
std::optional<nlohmann::json> readValue(CameraTool& tool, const std::string& name, ToolParameterType type) {
    switch (type) {
        case ToolParameterType::INT: {
            int value = 0;
            tool.getParam(name, value);
            return nlohmann::json(value);
        }
        case ToolParameterType::FLOAT: {
            float value = 0.0f;
            tool.getParam(name, value);
            return nlohmann::json(static_cast<double>(value));
        }
        case ToolParameterType::BOOL: {
            bool value = false;
            tool.getParam(name, value);
            return nlohmann::json(value);
        }
        case ToolParameterType::ENUM: {
            std::string value;
            tool.getParam(name, value);
            return nlohmann::json(std::move(value));
        }
        case ToolParameterType::STRING: break;
    }
    return std::nullopt;
}

// Round to nearest, with the values beyond the float range going to infinity
// as the hardware conversion would: casting them is undefined.
float nearestFloat(double value) {
    constexpr double kMax = std::numeric_limits<float>::max();
    // Halfway between the largest float and the next power of two: from here
    // on the nearest float is infinity (the tie goes to the even one).
    constexpr double kRoundsToInfinity = kMax + 0x1p103;
    const double magnitude = std::fabs(value);
    if (magnitude >= kRoundsToInfinity) return std::copysign(std::numeric_limits<float>::infinity(), value);
    if (magnitude > kMax) return std::copysign(std::numeric_limits<float>::max(), value);
    return static_cast<float>(value);
}

// The low 32 bits of any JSON integer, read as two's complement.
int lowWord(const nlohmann::json& value) {
    const uint64_t bits =
        value.is_number_unsigned() ? value.get<uint64_t>() : static_cast<uint64_t>(value.get<int64_t>());
    const uint32_t word = static_cast<uint32_t>(bits);
    if (word <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return static_cast<int32_t>(word);
    return static_cast<int32_t>(static_cast<int64_t>(word) - (int64_t{1} << 32));
}

enum class Outcome { Accepted, Refused, Skipped };

// One import's lines about what the file holds and the camera lacks (unknown
// tools and parameters, values of no settable kind): a file that lists
// millions of them would otherwise write gigabytes of log.
class ImportNotices {
public:
    // Whether one more such notice may be logged; counts the ones left out.
    bool admit() {
        if (shown_ < kShown) {
            ++shown_;
            return true;
        }
        ++left_out_;
        return false;
    }
    void summarise(const std::string& path) const {
        if (left_out_ == 0) return;
        Logger::Instance().warn(__FILE__, __LINE__, "%llu more warnings of the import from %s left out",
                                static_cast<unsigned long long>(left_out_), path.c_str());
    }

private:
    static constexpr uint64_t kShown = 20;
    uint64_t shown_ = 0;
    uint64_t left_out_ = 0;
};

// Hands one value to the setParam overload that its JSON kind chooses. A
// name the tool lacks is still offered (the tool says why it refuses it)
// while notices may be logged, and skipped after that.
Outcome applyValue(CameraTool& tool, const std::string& tool_name, const std::string& name, bool known,
                   const nlohmann::json& value, ImportNotices& notices) {
    Logger& log = Logger::Instance();
    const bool settable = value.is_boolean() || value.is_number() || value.is_string();
    if ((!settable || !known) && !notices.admit()) return Outcome::Skipped;
    if (!settable) {
        log.warn(__FILE__, __LINE__, "Unsupported parameter type for %s.%s, skipped.", tool_name.c_str(),
                 name.c_str());
        return Outcome::Skipped;
    }
    try {
        bool accepted = false;
        if (value.is_boolean()) {
            const bool typed = value.get<bool>();
            accepted = tool.setParam(name, typed);
        } else if (value.is_number_float()) {
            const float typed = nearestFloat(value.get<double>());
            accepted = tool.setParam(name, typed);
        } else if (value.is_number_integer()) {
            const int typed = lowWord(value);
            accepted = tool.setParam(name, typed);
        } else {
            accepted = tool.setParam(name, value.get_ref<const std::string&>());
        }
        log.info(__FILE__, __LINE__, "Set %s.%s = %s", tool_name.c_str(), name.c_str(), value.dump().c_str());
        return accepted ? Outcome::Accepted : Outcome::Refused;
    } catch (const std::exception& e) {
        log.error(__FILE__, __LINE__, "Failed to set %s.%s: %s", tool_name.c_str(), name.c_str(), e.what());
        return Outcome::Skipped;
    }
}

// Sets one tool's values in name order. A value refused because another one
// that comes later in that order had not been set yet (a window's position
// and size, a band's two edges) gets one more try after the pass.
void applyTool(CameraTool& tool, const std::string& tool_name, const nlohmann::json& values,
               ImportNotices& notices) {
    const std::map<std::string, BasicParameterInfo> params = tool.getAllParamInfo();
    std::vector<std::pair<std::string, const nlohmann::json*>> refused;
    for (const auto& item : values.items()) {
        const bool known = params.count(item.key()) != 0;
        if (applyValue(tool, tool_name, item.key(), known, item.value(), notices) == Outcome::Refused) {
            refused.emplace_back(item.key(), &item.value());
        }
    }
    for (const auto& [name, value] : refused) {
        applyValue(tool, tool_name, name, params.count(name) != 0, *value, notices);
    }
}

}  // namespace

bool ICamera::exportCameraConfig(const std::string& path) {
    if (refusedPath(path, "exportCameraConfig")) return false;
    Logger& log = Logger::Instance();
    nlohmann::json document;
    for (const ToolInfo& info : getToolsInfo()) {
        const std::shared_ptr<CameraTool> tool = getTool(info.tool_type);
        if (!tool) {
            log.warn(__FILE__, __LINE__, "Tool not found: %s, skipping...", info.tool_name.c_str());
            continue;
        }
        nlohmann::json values = nlohmann::json::object();
        for (const auto& [name, param] : tool->getAllParamInfo()) {
            std::optional<nlohmann::json> value = readValue(*tool, name, param.type);
            if (value) values[name] = std::move(*value);
        }
        document[info.tool_name] = std::move(values);
    }

    // Serialised before the file is touched: a string the serialiser refuses
    // must not cost the previous file.
    const std::string text = document.dump(4);
    const FileReplaceResult written = replaceFile(path, text);
    if (written.status == FileReplaceResult::Status::OpenFailed) {
        log.error(__FILE__, __LINE__, "Failed to open %s file for writing.", path.c_str());
        return false;
    }
    if (written.status == FileReplaceResult::Status::WriteFailed) {
        log.error(__FILE__, __LINE__, "Failed to write %s file: %s", path.c_str(),
                  std::generic_category().message(written.error).c_str());
        return false;
    }
    log.info(__FILE__, __LINE__, "Parameters saved to %s", path.c_str());
    return true;
}

bool ICamera::importCameraConfig(const std::string& path) {
    if (refusedPath(path, "importCameraConfig")) return false;
    Logger& log = Logger::Instance();
    // A folder opens as a stream that reads nothing, which would pass for an
    // empty file.
    std::error_code not_checked;
    std::ifstream file;
    if (!std::filesystem::is_directory(path, not_checked)) file.open(path);
    if (!file.is_open()) {
        log.error(__FILE__, __LINE__, "Failed to open config file: %s", path.c_str());
        return false;
    }
    nlohmann::json document;
    try {
        file >> document;
    } catch (const nlohmann::json::out_of_range& e) {
        // A number beyond the double range: the text cannot be read as the
        // file meant it, as with any other parse error; nothing is applied.
        log.error(__FILE__, __LINE__, "Failed to parse config file %s: %s", path.c_str(), e.what());
        return false;
    }
    file.close();

    ImportNotices notices;
    for (const auto& item : document.items()) {
        const std::shared_ptr<CameraTool> tool = getTool(item.key());
        if (!tool) {
            if (notices.admit()) log.warn(__FILE__, __LINE__, "Tool not found: %s, skipping...", item.key().c_str());
            continue;
        }
        applyTool(*tool, item.key(), item.value(), notices);
    }
    notices.summarise(path);
    log.info(__FILE__, __LINE__, "Configuration applied from %s", path.c_str());
    return true;
}

}  // namespace quorvix
