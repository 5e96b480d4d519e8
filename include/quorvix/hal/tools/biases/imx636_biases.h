#pragma once

#include <quorvix/base/define/export.h>
#include <quorvix/hal/tools/camera_tool_private.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace quorvix {

// The six sensor biases (FO, HPF, DIFF_ON, DIFF, DIFF_OFF, REFR) as offsets
// from the codes their registers held when the tool was built. Served by the
// descriptor store, which clamps each offset to its range; a code that would
// leave 0..255 is refused. Shares the camera's register controller, which must
// not be null; one thread at a time.
class QUORVIX_EXPORT Imx636Biases : public CameraToolRegister {
public:
    explicit Imx636Biases(std::shared_ptr<RegisterController> controller);
    ~Imx636Biases() override;

    ToolInfo getToolInfo() const override;
    std::map<std::string, BasicParameterInfo> getAllParamInfo() override;
    // Range of the offset, with the baseline code as default and unit "%".
    bool getParamInfo(std::string name, IntParameterInfo& info) override;
    // No bias has these kinds: always false.
    bool getParamInfo(std::string name, FloatParameterInfo& info) override;
    bool getParamInfo(std::string name, BoolParameterInfo& info) override;
    bool getParamInfo(std::string name, EnumParameterInfo& info) override;
    bool getParamInfo(std::string name, StringParameterInfo& info) override;

    // Writes baseline + offset to the bias register.
    bool onParamChanged(uint8_t index, const ParamValue& old_value, const ParamValue& new_value) override;
    // Reads the bias register back as an offset.
    bool onParamRead(uint8_t index, ParamValue& value) const override;

    // Takes the low byte of each bias register as its baseline (0 when unreadable).
    void readBaselines();

    static constexpr size_t kBiasCount = 6;
    struct BiasDef {
        const char* name;
        const char* description;
        int32_t min;
        int32_t max;
    };
    static const std::array<BiasDef, kBiasCount> BIAS_DEFS;

private:
    std::array<int32_t, kBiasCount> baselines{};
    std::array<std::string, kBiasCount> register_names;
};

}  // namespace quorvix
