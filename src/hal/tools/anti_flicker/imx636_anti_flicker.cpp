/*
 * Exposes the sensor's anti-flicker block as a tool with seven named parameters, each a getter and
 * setter callback pair. Every setter except enable only checks and stores its value in a member,
 * then calls reset. reset rewrites the registers under tool_path by disabling and re-enabling the
 * block, but only while it is running. Getters report the stored members, except enable, which
 * reads pipeline_control.
 */
#include <quorvix/hal/tools/anti_flicker/imx636_anti_flicker.h>

#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/register/register_controller.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace quorvix {

namespace {
constexpr uint32_t kBypass = 5;  // Reserved_0 and afk_bypass
constexpr uint32_t kRunning = 1;
constexpr uint32_t kFifoWaitTime = 1630;
constexpr int kMinFrequency = 50;
constexpr int kMaxFrequency = 520;
constexpr int kMaxThreshold = 7;
// Upper bound for duty_code, applied after rounding in setDutyCycle.
constexpr uint32_t kMaxDutyCode = 15;
}  // namespace

// duty_code 8 reads back through getDutyCycle as 100 - 8 * 6.25 = 50 %, matching
// duty_cycle_default. The other members start at the same defaults given to the parameters below.
Imx636AntiFlicker::Imx636AntiFlicker(std::shared_ptr<RegisterController> controller)
    : CameraToolRegisterWithCallback("afk/", std::move(controller)),
      low_frequency(50),
      high_frequency(520),
      duty_code(8),
      duty_cycle_default(50.0f),
      filter_mode("Band cut"),
      start_threshold(6),
      stop_threshold(4) {
    // The lambdas capture this, so the callbacks held in param_infos and param_map must not be
    // used after the tool is destroyed.
    param_infos.push_back({"enable", "Set whether the anti fliker function is enabled", ToolParameterType::BOOL,
                           BoolParameterInfo{false, [this](bool& on) { return readEnabled(on); },
                                             [this](bool on) { return setEnableStatus(on); }}});
    param_infos.push_back({"low_frequency", "Set the frequency range to low", ToolParameterType::INT,
                           IntParameterInfo{kMinFrequency, kMaxFrequency, 50, "hz",
                                            [this](int& f) { return getLowFrequency(f); },
                                            [this](int f) { return setLowFrequency(f); }}});
    param_infos.push_back({"high_frequency", "Set the frequency range to high", ToolParameterType::INT,
                           IntParameterInfo{kMinFrequency, kMaxFrequency, 520, "hz",
                                            [this](int& f) { return getHighFrequency(f); },
                                            [this](int f) { return setHighFrequency(f); }}});
    param_infos.push_back({"fliter_mode", "Set fliter mode", ToolParameterType::ENUM,
                           EnumParameterInfo{{"Band cut", "Band pass"}, "Band cut",
                                             [this](std::string& mode) { return getFilteringMode(mode); },
                                             [this](std::string mode) { return setFilteringMode(std::move(mode)); }}});
    param_infos.push_back({"duty_cycle", "Set duty cycle", ToolParameterType::FLOAT,
                           FloatParameterInfo{0.0f, 100.0f, duty_cycle_default, "%",
                                              [this](float& d) { return getDutyCycle(d); },
                                              [this](float d) { return setDutyCycle(d); }}});
    param_infos.push_back({"start_threshold", "Set start threshold", ToolParameterType::INT,
                           IntParameterInfo{0, kMaxThreshold, 6, " ", [this](int& t) { return getStartThreshold(t); },
                                            [this](int t) { return setStartThreshold(t); }}});
    param_infos.push_back({"stop_threshold", "Set stop threshold", ToolParameterType::INT,
                           IntParameterInfo{0, kMaxThreshold, 4, " ", [this](int& t) { return getStopThreshold(t); },
                                            [this](int t) { return setStopThreshold(t); }}});
    // Copies every parameter into param_map by name; getToolInfo lists the parameter names from
    // there.
    for (const FullParameterInfo& info : param_infos) addRegisterToMap(info);
}

Imx636AntiFlicker::~Imx636AntiFlicker() = default;

ToolInfo Imx636AntiFlicker::getToolInfo() const {
    ToolInfo info;
    info.tool_type = ToolType::TOOL_ANTI_FLICKER;
    info.tool_name = "AntiFlicker";
    for (const auto& entry : param_map) info.parameter_names.push_back(entry.first);
    info.description = "Anti flicker of IMX636/646 sensor.";
    return info;
}

// A failed read counts as 0. Only a value of exactly kRunning reads as enabled, and the call
// reports success either way.
bool Imx636AntiFlicker::readEnabled(bool& enabled) {
    uint32_t value = 0;
    if (!register_controller->readRegister(tool_path + "pipeline_control", value)) value = 0;
    enabled = value == kRunning;
    return true;
}

// Always writes the bypass value first, so each call starts from bypass; disabling stops there.
// Enabling writes the stored frequencies, duty code, mode and thresholds, then sets kRunning. A
// missing init-done flag is only logged, and true is returned whatever the writes report.
bool Imx636AntiFlicker::setEnableStatus(bool enable) {
    RegisterController& registers = *register_controller;
    registers.writeRegister(tool_path + "pipeline_control", kBypass);
    if (!enable) return true;

    uint32_t init_done = 0;
    registers.readRegisterField(tool_path + "initialization", "afk_flag_init_done", init_done);
    if (init_done == 1) {
        Logger::Instance().info(__FILE__, __LINE__, "afk init success!");
    } else {
        Logger::Instance().error(__FILE__, __LINE__, "afk init failed!");
    }

    // A higher frequency gives a shorter period, so high_period goes to min_cutoff_period and
    // low_period to max_cutoff_period. For example, 50 Hz gives 1000000 / 50 = 20000, and 20000 >>
    // 7 = 156; 520 Hz gives 1923, and 1923 >> 7 = 15.
    const int32_t high_period = freqToPeriod(high_frequency);
    const int32_t low_period = freqToPeriod(low_frequency);
    const std::string filter_period = tool_path + "filter_period";
    const std::string param = tool_path + "param";
    registers.writeRegisterField(tool_path + "invalidation", "dt_fifo_wait_time", kFifoWaitTime);
    registers.writeRegisterField(filter_period, "min_cutoff_period", static_cast<uint32_t>(high_period));
    registers.writeRegisterField(filter_period, "max_cutoff_period", static_cast<uint32_t>(low_period));
    registers.writeRegisterField(filter_period, "inverted_duty_cycle", duty_code);
    // Any mode other than exactly "Band cut" sets invert to 1.
    registers.writeRegisterField(param, "invert", filter_mode == "Band cut" ? 0 : 1);
    registers.writeRegisterField(param, "counter_high", static_cast<uint32_t>(start_threshold));
    registers.writeRegisterField(param, "counter_low", static_cast<uint32_t>(stop_threshold));
    registers.writeRegister(tool_path + "pipeline_control", kRunning);
    return true;
}

bool Imx636AntiFlicker::getLowFrequency(int& frequency) {
    frequency = static_cast<int>(low_frequency);
    return true;
}

// The value must lie between kMinFrequency and the current high_frequency, so widening the range
// upward may need setHighFrequency first.
bool Imx636AntiFlicker::setLowFrequency(int frequency) {
    if (frequency < kMinFrequency || static_cast<uint32_t>(frequency) > high_frequency) return false;
    low_frequency = static_cast<uint32_t>(frequency);
    return reset();
}

bool Imx636AntiFlicker::getHighFrequency(int& frequency) {
    frequency = static_cast<int>(high_frequency);
    return true;
}

// Requires low_frequency <= frequency <= kMaxFrequency. Equal low and high values are accepted.
bool Imx636AntiFlicker::setHighFrequency(int frequency) {
    if (frequency > kMaxFrequency || frequency < static_cast<int>(low_frequency)) {
        Logger::Instance().error(__FILE__, __LINE__, "Set high freq value error.");
        return false;
    }
    high_frequency = static_cast<uint32_t>(frequency);
    return reset();
}

bool Imx636AntiFlicker::getFilteringMode(std::string& mode) {
    mode = filter_mode;
    return true;
}

bool Imx636AntiFlicker::setFilteringMode(std::string mode) {
    filter_mode = std::move(mode);
    return reset();
}

// Converts back from the stored code, not from the last value set. For example, 30 % is stored as
// code 11 and reads back as 31.25 %.
bool Imx636AntiFlicker::getDutyCycle(float& duty_cycle) {
    duty_cycle = static_cast<float>(100.0 - duty_code * 100 * 0.0625);
    return true;
}

bool Imx636AntiFlicker::setDutyCycle(float duty_cycle) {
    // Written so that NaN is refused too.
    if (!(duty_cycle > 0.0f) || duty_cycle > 100.0f) {
        Logger::Instance().error(__FILE__, __LINE__, "The duty cycle value is incorrect");
        return false;
    }
    // For example, 50 % gives (50 * 16 / 100) = 8, and 100 % gives 0. Values at or below 3.125 %
    // round to 16 and are capped at 15.
    const float code = static_cast<float>((100.0 - duty_cycle) * 16 / 100);
    duty_code = std::min(kMaxDutyCode, static_cast<uint32_t>(std::round(code)));
    return reset();
}

bool Imx636AntiFlicker::getStartThreshold(int& threshold) {
    threshold = start_threshold;
    return true;
}

bool Imx636AntiFlicker::setStartThreshold(int threshold) {
    if (threshold < 0 || threshold > kMaxThreshold) {
        Logger::Instance().error(__FILE__, __LINE__, "The start threshold  is incorrect.");
        return false;
    }
    start_threshold = threshold;
    return reset();
}

bool Imx636AntiFlicker::getStopThreshold(int& threshold) {
    threshold = stop_threshold;
    return true;
}

bool Imx636AntiFlicker::setStopThreshold(int threshold) {
    if (threshold < 0 || threshold > kMaxThreshold) return false;
    stop_threshold = threshold;
    return reset();
}

// Touches the hardware only while the block is running; otherwise new values wait for the next
// enable. setEnableStatus(false) returns true, so the result is that of the re-enable.
bool Imx636AntiFlicker::reset() {
    bool running = false;
    readEnabled(running);
    if (!running) return true;
    if (!setEnableStatus(false)) return false;
    return setEnableStatus(true);
}

// Takes whole microseconds per cycle and divides by 128, dropping the fraction. The setters keep
// every stored frequency at or above kMinFrequency, so 0 never reaches the division from them.
int32_t Imx636AntiFlicker::freqToPeriod(const unsigned int& frequency) {
    return static_cast<int32_t>(1000000.0 / frequency) >> 7;
}

bool Imx636AntiFlicker::addRegisterToMap(const FullParameterInfo& info) {
    param_map.emplace(info.name, info);
    return true;
}

}  // namespace quorvix
