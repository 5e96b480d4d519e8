/*
 * Drives the IMX636/646 event rate control block through named register fields, exposing two
 * callback parameters, enable and max_event_rate. The constructor fills two lookup tables and
 * registers both parameters, whose lambdas capture this. initialize writes the whole block,
 * including both tables, between clearing and setting field Reserved_1_0 of Reserved_6000, and
 * every setEnable call runs it again. Rates are converted between MEv/s and a target event count
 * per reference period read from the device.
 */
#include <quorvix/hal/tools/event_rate_control/imx636_event_rate_control.h>

#include <quorvix/base/logging/logger.h>
#include <quorvix/base/utility/func_utils.h>
#include <quorvix/hal/register/register_controller.h>

#include <utility>

namespace quorvix {

namespace {
constexpr int32_t kRateLimit = 320;
constexpr uint32_t kReferencePeriodUs = 200;
// With the 200 us period this target equals 50 MEv/s.
constexpr uint32_t kInitialTarget = 10000;
constexpr uint32_t kReservedLuts = 230;
constexpr uint32_t kReservedLutBase = 0x6800;
constexpr uint32_t kTimeDropLuts = 256;
constexpr uint64_t kEventsPerMega = 1000000;
}  // namespace

Imx636EventRateControl::Imx636EventRateControl(std::shared_ptr<RegisterController> controller)
    : CameraToolRegisterWithCallback("erc/", std::move(controller)), max_event_rate(kRateLimit), limit(kRateLimit) {
    param_infos.push_back({"enable", "Set whether the Event Rate Control function is enabled",
                           ToolParameterType::BOOL,
                           BoolParameterInfo{false, [this](bool& on) { return getEnable(on); },
                                             [this](bool on) { return setEnable(on); }}});
    param_infos.push_back({"max_event_rate", "Set threshold", ToolParameterType::INT,
                           IntParameterInfo{0, kRateLimit, kRateLimit, "MEv/s",
                                            [this](int& rate) { return getMaxEventRate(rate); },
                                            [this](int rate) { return setMaxEventRate(rate); }}});
    // Both tables are keyed by entry index; t_drop_lut entry i holds 2i and 2i+1.
    for (uint32_t i = 0; i < kReservedLuts; ++i) lut_tables["Reserved"][i] = {8, 8, 8, 8};
    for (uint32_t i = 0; i < kTimeDropLuts; ++i) lut_tables["t_drop_lut"][i] = {2 * i, 2 * i + 1, 0, 0};
    for (const FullParameterInfo& info : param_infos) addRegister2Map(info);
}

Imx636EventRateControl::~Imx636EventRateControl() = default;

ToolInfo Imx636EventRateControl::getToolInfo() const {
    return {ToolType::TOOL_EVENT_RATE_CONTROL, "EventRateControl", {"enable", "max_event_rate"},
            "ERC of IMX636/646 sensor"};
}

bool Imx636EventRateControl::addRegister2Map(const FullParameterInfo& info) {
    // emplace keeps an existing entry, so a second parameter with the same name is ignored.
    param_map.emplace(info.name, info);
    return true;
}

void Imx636EventRateControl::initialize() {
    Logger::Instance().info(__FILE__, __LINE__, "Imx636 ERC Init");
    RegisterController& registers = *register_controller;
    const std::string& path = tool_path;
    // Cleared first and set last, so getEnable sees 1 only after a full pass.
    registers.writeRegisterField(path + "Reserved_6000", "Reserved_1_0", 0);
    registers.writeRegisterField(path + "in_drop_rate_control", "cfg_event_delay_fifo_en", 1);
    registers.writeRegisterField(path + "reference_period", "erc_reference_period", kReferencePeriodUs);
    registers.writeRegisterField(path + "td_target_event_rate", "target_event_rate", kInitialTarget);
    registers.writeRegisterField(path + "erc_enable", "erc_en", 1);
    registers.writeRegisterField(path + "erc_enable", "Reserved_1", 1);
    registers.writeRegisterField(path + "erc_enable", "Reserved_2", 0);

    // Set to 1 around the Reserved table writes and back to 0 after them.
    registers.writeRegisterField(path + "Reserved_602C", "Reserved_0", 1);
    for (const auto& [i, values] : lut_tables.at("Reserved")) {
        // Register names step by 4 from kReservedLutBase: entry 1 is 0x6804, entry 229 is 0x6B94.
        const std::string name = path + "Reserved_" + hexToString(static_cast<int>(kReservedLutBase + 4 * i), 4);
        registers.writeRegisterField(name, "Reserved_5_0", values[0]);
        registers.writeRegisterField(name, "Reserved_13_8", values[1]);
        registers.writeRegisterField(name, "Reserved_21_16", values[2]);
        registers.writeRegisterField(name, "Reserved_29_24", values[3]);
    }
    registers.writeRegisterField(path + "Reserved_602C", "Reserved_0", 0);

    for (const auto& [i, values] : lut_tables.at("t_drop_lut")) {
        const int index = static_cast<int>(i);
        const std::string name = path + "t_drop_lut_" + intToString(index, 2);
        registers.writeRegisterField(name, "tlut" + intToString(2 * index, 3), values[0]);
        registers.writeRegisterField(name, "tlut" + intToString(2 * index + 1, 3), values[1]);
    }

    // All dropping is left off here; setEnable then sets t_dropping_en as asked.
    registers.writeRegisterField(path + "t_dropping_control", "t_dropping_en", 0);
    registers.writeRegisterField(path + "h_dropping_control", "h_dropping_en", 0);
    registers.writeRegisterField(path + "v_dropping_control", "v_dropping_en", 0);
    registers.writeRegisterField(path + "Reserved_6000", "Reserved_1_0", 1);
}

bool Imx636EventRateControl::setEnable(bool enable) {
    initialize();
    register_controller->writeRegisterField(tool_path + "t_dropping_control", "t_dropping_en", enable ? 1 : 0);
    // initialize reset the target to kInitialTarget, so the stored rate is written again.
    if (enable) setMaxEventRate(max_event_rate);
    return true;
}

bool Imx636EventRateControl::getEnable(bool& enable) {
    uint32_t programmed = 0;
    uint32_t dropping = 0;
    register_controller->readRegisterField(tool_path + "Reserved_6000", "Reserved_1_0", programmed);
    register_controller->readRegisterField(tool_path + "t_dropping_control", "t_dropping_en", dropping);
    // Reports enabled only when initialization completed and time dropping is on.
    enable = programmed == 1 && dropping == 1;
    return true;
}

bool Imx636EventRateControl::setMaxEventRate(int rate) {
    // The unsigned compare also refuses negatives: -1 becomes 4294967295, above 320.
    if (static_cast<uint32_t>(rate) > static_cast<uint32_t>(limit)) {
        Logger::Instance().error(__FILE__, __LINE__, "Current event rate %d MEv/s exceed the limit %d MEv/s", rate,
                                 limit);
        return false;
    }
    // Stored before conversion so setEnable can write it again after initialize.
    max_event_rate = rate;
    // rate is at most the limit here, so this stays within 32 bits.
    const int32_t events_per_second = rate * static_cast<int32_t>(kEventsPerMega);
    const uint32_t period = getCountPeriod();
    // Example: 100 MEv/s with period 200 gives 100000000 * 200 / 1000000 = 20000 events per
    // period; a period of 0 writes 0.
    const uint64_t target = static_cast<uint64_t>(events_per_second) * period / kEventsPerMega;
    register_controller->writeRegister(tool_path + "td_target_event_rate", static_cast<uint32_t>(target));
    Logger::Instance().debug(__FILE__, __LINE__, "set event rate(Ev/s): %d", events_per_second);
    return true;
}

bool Imx636EventRateControl::getMaxEventRate(int& rate) {
    const uint32_t period = getCountPeriod();
    uint32_t target = 0;
    register_controller->readRegister(tool_path + "td_target_event_rate", target);
    if (period == 0) {
        Logger::Instance().error(__FILE__, __LINE__, "Event rate unknown: the count period reads 0");
        return false;
    }
    // Inverse of setMaxEventRate: target 20000 over period 200 gives 100000000 Ev/s, then 100
    // MEv/s after the final division.
    const uint64_t events_per_second = static_cast<uint64_t>(target) * kEventsPerMega / period;
    rate = static_cast<int32_t>(static_cast<uint32_t>(events_per_second)) / static_cast<int32_t>(kEventsPerMega);
    return true;
}

uint32_t Imx636EventRateControl::getCountPeriod() const {
    uint32_t period = 0;
    // A failed read also yields 0, which getMaxEventRate refuses to divide by.
    if (!register_controller->readRegister(tool_path + "reference_period", period)) period = 0;
    return period;
}

}  // namespace quorvix
