#pragma once

#include <quorvix/base/define/export.h>
#include <quorvix/hal/tools/camera_tool_private.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvix {

// The sensor's event rate controller, which drops events to hold the output at
// a maximum rate in millions of events per second. Enabling or disabling
// reprograms the whole block, then switches its time-drop stage. The enabled
// state and the rate are read back from the sensor; only the last accepted
// rate is remembered. Building the tool touches no register. Shares the
// camera's register controller, which must not be null; one thread at a time.
class QUORVIX_EXPORT Imx636EventRateControl : public CameraToolRegisterWithCallback {
public:
    explicit Imx636EventRateControl(std::shared_ptr<RegisterController> controller);
    ~Imx636EventRateControl() override;

    ToolInfo getToolInfo() const override;

    // Enters the record unless its name is taken.
    bool addRegister2Map(const FullParameterInfo& info);
    // The block's programming sequence: count period, default target and the
    // reserved and time-drop lookup tables.
    void initialize();
    bool setEnable(bool enable);
    bool getEnable(bool& enable);
    // Refused above the limit (negative rates included). Writes the target at
    // once, enabled or not.
    bool setMaxEventRate(int rate);
    // False, with the rate unchanged, while the count period reads 0.
    bool getMaxEventRate(int& rate);
    // The count period in microseconds; 0 when it cannot be read.
    uint32_t getCountPeriod() const;

private:
    int32_t max_event_rate;
    int32_t limit;
    std::map<std::string, std::map<uint32_t, std::array<uint32_t, 4>>> lut_tables;
    std::vector<FullParameterInfo> param_infos;
};

}  // namespace quorvix
