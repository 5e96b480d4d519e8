#pragma once

#include <quorvix/base/define/export.h>
#include <quorvix/hal/tools/camera_tool_private.h>

#include <memory>
#include <string>
#include <vector>

namespace quorvix {

// Selects the sensor's synchronisation mode through its one ENUM parameter
// "mode": "STANDALONE", "MASTER" or "SLAVE". The mode is remembered, never read
// back; building the tool touches no register. Shares the camera's register
// controller, which must not be null; one thread at a time.
class QUORVIX_EXPORT Imx636Sync : public CameraToolRegisterWithCallback {
public:
    explicit Imx636Sync(std::shared_ptr<RegisterController> controller);
    ~Imx636Sync() override;

    ToolInfo getToolInfo() const override;

    bool getMode(std::string& mode);
    // Programs the time base for one of the three modes (case counts); any other
    // text is refused with false. The register writes' results are not reported.
    bool setMode(std::string mode);
    void timeBaseConfig(bool external, bool master);
    // Enters the record unless its name is taken.
    bool addRegister2Map(const FullParameterInfo& info);

private:
    std::string current_mode;
    std::vector<std::string> modes;
    std::vector<FullParameterInfo> param_infos;
};

}  // namespace quorvix
