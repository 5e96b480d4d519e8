#pragma once

#include <quorvix/base/define/export.h>
#include <quorvix/hal/tools/camera_tool_private.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvix {

// STC timing per trail-filter threshold in milliseconds (1 to 100): the
// "presc" and "mult" fields of stc/timestamping and the "dt_fifo_timeout"
// field of stc/invalidation. Built when the library loads and never changed,
// so any thread may read it; being const, look-ups cannot add rows.
QUORVIX_EXPORT extern const std::map<int, std::map<std::string, int>> stc_threshold_params;

// The sensor's event trail filter: trail filtering alone ("TRAIL"), or STC
// filtering that cuts trails ("STC_CUT_TRAIL") or keeps them ("STC_KEEP_TRAIL"),
// with a threshold in milliseconds. The settings and the enabled state live in
// the tool; an enable programs them and waits a few reads for the sensor's
// init flag, and a change while enabled re-runs the disable and enable.
// Building the tool touches no register. Shares the camera's register
// controller, which must not be null; one thread at a time.
class QUORVIX_EXPORT Imx636EventTrailFilter : public CameraToolRegisterWithCallback {
public:
    explicit Imx636EventTrailFilter(std::shared_ptr<RegisterController> controller);
    ~Imx636EventTrailFilter() override;

    ToolInfo getToolInfo() const override;

    // Enters the record unless its name is taken.
    bool addRegister2Map(const FullParameterInfo& info);
    // False when the sensor does not report its init done; the filter then
    // stays bypassed.
    bool setEnable(bool enable);
    bool getEnable(bool& enable);
    // Any value is kept; one without a timing row programs zero timings.
    bool setThreshold(int threshold);
    bool getThreshold(int& threshold);
    // Refused unless exactly one of the three kinds.
    bool setType(std::string type);
    bool getType(std::string& type);

private:
    bool enabled;
    std::string filter_type;
    int32_t threshold;
    std::vector<std::string> types;
    std::vector<FullParameterInfo> param_infos;
};

}  // namespace quorvix
