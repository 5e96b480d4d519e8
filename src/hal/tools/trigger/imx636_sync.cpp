/*
 * Sets the sensor's time-base sync mode through one enum parameter. setMode maps each mode name to
 * a pair of flags, timeBaseConfig writes them as register fields, and the mode is stored only
 * after the writes.
 */
#include <quorvix/hal/tools/trigger/imx636_sync.h>

#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/register/register_controller.h>

namespace quorvix {

// The initial STANDALONE mode is only recorded; nothing is written to the sensor until setMode
// runs.
Imx636Sync::Imx636Sync(std::shared_ptr<RegisterController> controller)
    : CameraToolRegisterWithCallback("trigger_out", std::move(controller)),
      current_mode("STANDALONE"),
      modes{"STANDALONE", "MASTER", "SLAVE"} {
    param_infos.push_back({"mode", "Set sync mode.", ToolParameterType::ENUM,
                           EnumParameterInfo{modes, "STANDALONE", [this](std::string& mode) { return getMode(mode); },
                                             [this](std::string mode) { return setMode(std::move(mode)); }}});
    for (const FullParameterInfo& info : param_infos) addRegister2Map(info);
}

Imx636Sync::~Imx636Sync() = default;

ToolInfo Imx636Sync::getToolInfo() const {
    return {ToolType::TOOL_SYNC, "Sync", {"mode"}, "Sync of IMX636/646 sensors"};
}

bool Imx636Sync::getMode(std::string& mode) {
    mode = current_mode;
    return true;
}

// STANDALONE passes external false and master true; MASTER passes both true; SLAVE passes external
// true and master false. An unknown name logs an error and leaves current_mode unchanged.
bool Imx636Sync::setMode(std::string mode) {
    Logger::Instance().info(__FILE__, __LINE__, "Set mode: %s", mode.c_str());
    if (mode == "STANDALONE") {
        timeBaseConfig(false, true);
    } else if (mode == "MASTER") {
        timeBaseConfig(true, true);
    } else if (mode == "SLAVE") {
        timeBaseConfig(true, false);
    } else {
        Logger::Instance().error(__FILE__, __LINE__, "unknown mode: %s", mode.c_str());
        return false;
    }
    current_mode = std::move(mode);
    return true;
}

// The sync pad is written only for external modes: 12 for master, 15 otherwise. Register names
// here are absolute and do not use tool_path.
void Imx636Sync::timeBaseConfig(bool external, bool master) {
    register_controller->writeRegisterField("ro/time_base_ctrl", "time_base_mode", external ? 1 : 0);
    register_controller->writeRegisterField("ro/time_base_ctrl", "external_mode", master ? 1 : 0);
    register_controller->writeRegisterField("ro/time_base_ctrl", "external_mode_enable", external ? 1 : 0);
    register_controller->writeRegisterField("ro/time_base_ctrl", "Reserved_10_4", 100);
    if (external) register_controller->writeRegisterField("dig_pad2_ctrl", "pad_sync", master ? 12 : 15);
}

bool Imx636Sync::addRegister2Map(const FullParameterInfo& info) {
    param_map.emplace(info.name, info);
    return true;
}

}  // namespace quorvix
