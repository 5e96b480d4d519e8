/*
 * Holds the camera's description and its tools, and gives default bodies for the optional calls.
 * The tool map is never changed in place: setTool and clearTools publish a new immutable map
 * through tools_, and each reader takes one snapshot from tools() and works on that alone, so a
 * lookup is not disturbed by a concurrent change.
 */
#include <quorvix/base/logging/logger.h>
#include <quorvix/driver/camera/base/i_camera.h>

#include <stdexcept>
#include <utility>

namespace quorvix {

ICamera::ICamera(CameraDescription description)
    : description_(std::move(description)), tools_(std::make_shared<const ToolMap>()) {}

ICamera::~ICamera() = default;

void ICamera::setFileCacheTime(uint16_t /*time*/, const std::string& /*text*/) {}

void ICamera::setStatisticsCallback(StatisticsCallback /*callback*/) {}

// A camera without an upgrade path reports failure.
bool ICamera::firmwareUpgrade(const std::string& /*path*/) { return false; }

void ICamera::setTool(ToolType type, std::shared_ptr<CameraTool> tool) {
    // A null tool is dropped, so setTool never stores a null entry.
    if (!tool) return;
    tools_.update([&](const std::shared_ptr<const ToolMap>& tools) {
        // Copy, change, publish: readers holding the old snapshot keep it unchanged; an existing
        // tool of the same type is replaced.
        auto next = std::make_shared<ToolMap>(*tools);
        (*next)[type] = std::move(tool);
        return std::shared_ptr<const ToolMap>(std::move(next));
    });
}

bool ICamera::hasTool(ToolType type) const { return tools()->count(type) != 0; }

// The camera's shares go with the old map, outside the lock.
void ICamera::clearTools() { tools_.set(std::make_shared<const ToolMap>()); }

// Absence is logged and answered with nullptr; getToolInfo throws instead.
std::shared_ptr<CameraTool> ICamera::getTool(ToolType type) const {
    const std::shared_ptr<const ToolMap> tools = this->tools();
    const auto found = tools->find(type);
    if (found == tools->end()) {
        Logger::Instance().error(__FILE__, __LINE__, "Tool not found");
        return nullptr;
    }
    return found->second;
}

// A linear scan by name; if two tools share a name, the first in map order wins.
std::shared_ptr<CameraTool> ICamera::getTool(const std::string& tool_name) const {
    const std::shared_ptr<const ToolMap> tools = this->tools();
    for (const auto& entry : *tools) {
        if (entry.second->getToolInfo().tool_name == tool_name) return entry.second;
    }
    return nullptr;
}

ToolInfo ICamera::getToolInfo(ToolType type) const {
    const std::shared_ptr<const ToolMap> tools = this->tools();
    const auto found = tools->find(type);
    if (found == tools->end()) {
        Logger::Instance().error(__FILE__, __LINE__, "Tool not found");
        throw std::runtime_error("Tool not found");
    }
    return found->second->getToolInfo();
}

std::vector<ToolInfo> ICamera::getToolsInfo() const {
    const std::shared_ptr<const ToolMap> tools = this->tools();
    std::vector<ToolInfo> infos;
    infos.reserve(tools->size());
    for (const auto& entry : *tools) infos.push_back(entry.second->getToolInfo());
    return infos;
}

}  // namespace quorvix
