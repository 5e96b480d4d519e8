#pragma once

#include <quorvix/base/define/export.h>
#include <quorvix/hal/tools/camera_tool_private.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvix {

// The sensor's anti-flicker filter: a frequency band (low and high edge in Hz)
// that is cut or passed, a duty cycle and two counter thresholds. The settings
// live in the tool and reach the sensor as a whole when the filter is enabled;
// a change while it runs re-runs the disable and enable sequences. Whether it
// runs is read from the sensor each time. Building the tool touches no register.
// Shares the camera's register controller, which must not be null; one thread
// at a time.
class QUORVIX_EXPORT Imx636AntiFlicker : public CameraToolRegisterWithCallback {
public:
    explicit Imx636AntiFlicker(std::shared_ptr<RegisterController> controller);
    ~Imx636AntiFlicker() override;

    ToolInfo getToolInfo() const override;

    // True when the filter's pipeline runs (not bypassed).
    bool readEnabled(bool& enabled);
    // Bypasses the filter; enabling then programs every setting and starts it.
    bool setEnableStatus(bool enable);
    bool getLowFrequency(int& frequency);
    // Refused silently below 50 Hz or above the high edge.
    bool setLowFrequency(int frequency);
    bool getHighFrequency(int& frequency);
    // Refused above 520 Hz or below the low edge.
    bool setHighFrequency(int frequency);
    bool getFilteringMode(std::string& mode);
    // Any text is taken; every text but "Band cut" passes the band.
    bool setFilteringMode(std::string mode);
    // Quantised to the sensor's 4-bit code, in steps of 6.25 %.
    bool getDutyCycle(float& duty_cycle);
    // Refused unless above 0 and at most 100.
    bool setDutyCycle(float duty_cycle);
    bool getStartThreshold(int& threshold);
    bool setStartThreshold(int threshold);
    bool getStopThreshold(int& threshold);
    // Refused silently outside 0 to 7.
    bool setStopThreshold(int threshold);

    // Re-applies the settings when the filter runs; only reads when it does not.
    bool reset();
    // Cut-off period code of a band edge: 10^6 / f microseconds in units of 128.
    int32_t freqToPeriod(const unsigned int& frequency);
    // Enters the record unless its name is taken.
    bool addRegisterToMap(const FullParameterInfo& info);

private:
    uint32_t low_frequency;
    uint32_t high_frequency;
    uint32_t duty_code;
    float duty_cycle_default;
    std::string filter_mode;
    int32_t start_threshold;
    int32_t stop_threshold;
    std::vector<FullParameterInfo> param_infos;
};

}  // namespace quorvix
