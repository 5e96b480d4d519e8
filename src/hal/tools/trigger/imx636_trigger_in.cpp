/*
 * Exposes the trigger-in enable as a bool parameter backed by the enable field of the register at
 * "edf/trigger_in"; every get reads the sensor and every set writes it.
 */
#include <quorvix/hal/tools/trigger/imx636_trigger_in.h>

#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/register/register_controller.h>

namespace quorvix {

Imx636TriggerIn::Imx636TriggerIn(std::shared_ptr<RegisterController> controller)
    : CameraToolRegisterWithCallback("edf/trigger_in", std::move(controller)) {
    param_infos.push_back({"enable", "Trigger in enable", ToolParameterType::BOOL,
                           BoolParameterInfo{false, [this](bool& enable) { return getEnable(enable); },
                                             [this](bool enable) { return setEnable(enable); }}});
    for (const FullParameterInfo& info : param_infos) addRegister2Map(info);
}

Imx636TriggerIn::~Imx636TriggerIn() = default;

ToolInfo Imx636TriggerIn::getToolInfo() const {
    return {ToolType::TOOL_TRIGGER_IN, "TriggerIn", {"enable"}, "Trigger in of IMX636/646 sensors"};
}

bool Imx636TriggerIn::setEnable(bool enable) {
    Logger::Instance().info(__FILE__, __LINE__, "Trigger in set enable: %d", enable ? 1 : 0);
    register_controller->writeRegisterField(tool_path, "enable", enable ? 1 : 0);
    return true;
}

// value starts at 0, so a read that does not fill it reports disabled.
bool Imx636TriggerIn::getEnable(bool& enable) {
    uint32_t value = 0;
    register_controller->readRegisterField(tool_path, "enable", value);
    enable = value != 0;
    Logger::Instance().debug(__FILE__, __LINE__, "Trigger in get enable: %d", enable ? 1 : 0);
    return true;
}

// Seeds the parameter's default from the sensor's current state by calling getParam right after
// the entry is added. std::get assumes a bool parameter, which holds for the one parameter this
// class registers.
bool Imx636TriggerIn::addRegister2Map(const FullParameterInfo& info) {
    param_map.emplace(info.name, info);
    bool enabled = false;
    getParam(info.name, enabled);
    std::get<BoolParameterInfo>(param_map.find(info.name)->second.info).default_value = enabled;
    return true;
}

}  // namespace quorvix
