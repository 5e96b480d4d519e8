#pragma once

#include <quorvix/base/define/export.h>
#include <quorvix/hal/tools/camera_tool_private.h>

#include <memory>
#include <vector>

namespace quorvix {

// Switches the sensor's trigger input (field enable of edf/trigger_in) through
// its one BOOL parameter "enable". Reads the field once while it is built, as
// the default of that parameter. Shares the camera's register controller, which
// must not be null; one thread at a time.
class QUORVIX_EXPORT Imx636TriggerIn : public CameraToolRegisterWithCallback {
public:
    explicit Imx636TriggerIn(std::shared_ptr<RegisterController> controller);
    ~Imx636TriggerIn() override;

    ToolInfo getToolInfo() const override;

    // Writes the field; answers true whether or not the write arrived.
    bool setEnable(bool enable);
    // Reads the field (off when the read fails); answers true.
    bool getEnable(bool& enable);
    // Enters the record unless its name is taken, then takes the device's state as its default.
    bool addRegister2Map(const FullParameterInfo& info);

private:
    std::vector<FullParameterInfo> param_infos;
};

}  // namespace quorvix
