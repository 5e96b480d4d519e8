#pragma once

#include <quorvix/base/define/export.h>
#include <quorvix/hal/tools/camera_tool_private.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace quorvix {

// One rectangular window on the 1280 x 720 pixel array, kept ("ROI") or masked
// out ("RONI"), and its enable switch. Served by the descriptor store: values
// are cached in the tool, clamped to their ranges, and pushed to the sensor
// from onParamChanged, which refuses a window that leaves the array. Building
// the tool clears every line mask of the sensor. Shares the camera's register
// controller, which must not be null; one thread at a time.
class QUORVIX_EXPORT Imx636ROI : public CameraToolRegister {
public:
    explicit Imx636ROI(std::shared_ptr<RegisterController> controller);
    ~Imx636ROI() override;

    ToolInfo getToolInfo() const override;
    std::map<std::string, BasicParameterInfo> getAllParamInfo() override;
    // False, silently, for an unknown name or a parameter of another kind. The
    // record's getter and setter are left as they are.
    bool getParamInfo(std::string name, IntParameterInfo& info) override;
    bool getParamInfo(std::string name, FloatParameterInfo& info) override;
    bool getParamInfo(std::string name, BoolParameterInfo& info) override;
    bool getParamInfo(std::string name, EnumParameterInfo& info) override;
    bool getParamInfo(std::string name, StringParameterInfo& info) override;

    bool onParamChanged(uint8_t index, const ParamValue& old_value, const ParamValue& new_value) override;

    // Logs why and answers false for a window outside the pixel array.
    bool isRoiFeasible(int x, int y, int width, int height);
    void writeEnableRegisters(bool enable);
    // Programs the window in "ROI" mode and waits for the sensor to take it.
    // False when the sensor does not confirm within a bounded number of reads
    // and time.
    bool writeROI();
    void resetToFullRoi();

    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 720;
};

}  // namespace quorvix
