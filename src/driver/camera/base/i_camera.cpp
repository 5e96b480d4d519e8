#include <quorvix/base/logging/logger.h>
#include <quorvix/driver/camera/base/i_camera.h>

#include <stdexcept>
#include <utility>

namespace quorvix {

ICamera::ICamera(CameraDescription description) : description_(std::move(description)) {}

ICamera::~ICamera() = default;

void ICamera::setFileCacheTime(uint16_t /*time*/, const std::string& /*text*/) {}

void ICamera::setStatisticsCallback(StatisticsCallback /*callback*/) {}

bool ICamera::firmwareUpgrade(const std::string& /*path*/) { return false; }

std::shared_ptr<CameraTool> ICamera::getTool(ToolType type) const {
    const auto found = tools_.find(type);
    if (found == tools_.end()) {
        Logger::Instance().error(__FILE__, __LINE__, "Tool not found");
        return nullptr;
    }
    return found->second;
}

std::shared_ptr<CameraTool> ICamera::getTool(const std::string& tool_name) const {
    for (const auto& entry : tools_) {
        if (entry.second->getToolInfo().tool_name == tool_name) return entry.second;
    }
    return nullptr;
}

ToolInfo ICamera::getToolInfo(ToolType type) const {
    const auto found = tools_.find(type);
    if (found == tools_.end()) {
        Logger::Instance().error(__FILE__, __LINE__, "Tool not found");
        throw std::runtime_error("Tool not found");
    }
    return found->second->getToolInfo();
}

std::vector<ToolInfo> ICamera::getToolsInfo() const {
    std::vector<ToolInfo> infos;
    infos.reserve(tools_.size());
    for (const auto& entry : tools_) infos.push_back(entry.second->getToolInfo());
    return infos;
}

}  // namespace quorvix
