/*
 * Programs the sensor's event trail filter through named register fields under the "stc/" path,
 * with three parameters (enable, threshold, type) reached through getter and setter callbacks. The
 * threshold and type setters only store their value. When the filter is on, they rerun the whole
 * enable sequence so the registers follow. setEnable bypasses the pipeline, requests
 * initialization, and writes either the trail or the STC fields plus timing fields looked up per
 * threshold. It returns the pipeline to running only once the sensor reports initialization done.
 */
#include <quorvix/hal/tools/event_trail_filter/imx636_event_trail_filter.h>

#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/register/register_controller.h>

#include <algorithm>
#include <utility>

namespace quorvix {

namespace {

// One row of the timing table: the three field values to program for a threshold given in whole
// milliseconds.
struct StcTiming {
    int threshold_ms;
    int presc;
    int mult;
    int dt_fifo_timeout;
};

// One row per threshold from 1 to 100 ms, the same range the threshold parameter advertises; a
// threshold outside it has no row.
constexpr StcTiming kStcTimings[] = {
    {1, 12, 15, 90}, {2, 10, 3, 90}, {3, 11, 5, 95}, {4, 9, 1, 102},
    {5, 13, 15, 90}, {6, 11, 3, 114}, {7, 11, 3, 90}, {8, 12, 5, 109},
    {9, 13, 9, 122}, {10, 13, 9, 90}, {11, 10, 1, 102}, {12, 14, 15, 109},
    {13, 13, 7, 117}, {14, 14, 13, 127}, {15, 12, 3, 138}, {16, 12, 3, 90},
    {17, 12, 3, 90}, {18, 14, 11, 99}, {19, 13, 5, 109}, {20, 13, 5, 109},
    {21, 14, 9, 122}, {22, 14, 9, 122}, {23, 11, 1, 209}, {24, 11, 1, 138},
    {25, 11, 1, 138}, {26, 15, 15, 147}, {27, 15, 15, 147}, {28, 14, 7, 158},
    {29, 14, 7, 158}, {30, 15, 13, 170}, {31, 15, 13, 170}, {32, 13, 3, 185},
    {33, 13, 3, 185}, {34, 13, 3, 185}, {35, 13, 3, 90}, {36, 13, 3, 90},
    {37, 15, 11, 202}, {38, 15, 11, 99}, {39, 15, 11, 99}, {40, 15, 11, 99},
    {41, 14, 5, 109}, {42, 14, 5, 109}, {43, 14, 5, 109}, {44, 14, 5, 109},
    {45, 15, 9, 248}, {46, 15, 9, 122}, {47, 15, 9, 122}, {48, 15, 9, 122},
    {49, 15, 9, 122}, {50, 12, 1, 280}, {51, 12, 1, 280}, {52, 12, 1, 138},
    {53, 12, 1, 138}, {54, 12, 1, 138}, {55, 12, 1, 138}, {56, 16, 15, 147},
    {57, 16, 15, 147}, {58, 16, 15, 147}, {59, 15, 7, 158}, {60, 15, 7, 158},
    {61, 15, 7, 158}, {62, 15, 7, 158}, {63, 15, 7, 158}, {64, 16, 13, 171},
    {65, 16, 13, 171}, {66, 16, 13, 171}, {67, 16, 13, 171}, {68, 16, 13, 171},
    {69, 14, 3, 185}, {70, 14, 3, 185}, {71, 14, 3, 185}, {72, 14, 3, 185},
    {73, 14, 3, 185}, {74, 16, 11, 409}, {75, 16, 11, 202}, {76, 16, 11, 202},
    {77, 16, 11, 202}, {78, 16, 11, 202}, {79, 16, 11, 202}, {80, 16, 11, 202},
    {81, 15, 5, 451}, {82, 15, 5, 223}, {83, 15, 5, 223}, {84, 15, 5, 223},
    {85, 15, 5, 223}, {86, 15, 5, 223}, {87, 15, 5, 223}, {88, 15, 5, 223},
    {89, 16, 9, 501}, {90, 16, 9, 501}, {91, 16, 9, 501}, {92, 16, 9, 248},
    {93, 16, 9, 248}, {94, 16, 9, 248}, {95, 16, 9, 248}, {96, 16, 9, 248},
    {97, 16, 9, 248}, {98, 16, 9, 248}, {99, 13, 1, 564}, {100, 13, 1, 564},
};

// Reshapes the rows into a map keyed by threshold, whose inner map names each value by the key
// timingOf asks for; emplace keeps the first row if a threshold were listed twice.
std::map<int, std::map<std::string, int>> buildThresholdTable() {
    std::map<int, std::map<std::string, int>> table;
    for (const StcTiming& row : kStcTimings) {
        table.emplace(row.threshold_ms, std::map<std::string, int>{{"presc", row.presc},
                                                                    {"mult", row.mult},
                                                                    {"dt_fifo_timeout", row.dt_fifo_timeout}});
    }
    return table;
}

}  // namespace

// Built during static initialization of this file from constexpr rows, which are ready before it
// is built.
const std::map<int, std::map<std::string, int>> stc_threshold_params = buildThresholdTable();

namespace {
constexpr uint32_t kBypass = 5;  // Reserved_0 and stc_trail_bypass
constexpr uint32_t kRunning = 1;
// Upper bound on reads of the init-done flag; the reads follow each other with no wait between
// them.
constexpr int kInitDoneReads = 3;

// A timing of the threshold's row, 0 without one. Never adds to the shared table.
uint32_t timingOf(int threshold, const char* key) {
    const auto row = stc_threshold_params.find(threshold);
    if (row == stc_threshold_params.end()) return 0;
    const auto value = row->second.find(key);
    // Example: timingOf(10, "presc") finds row 10 and returns 13; timingOf(0, "presc") finds no
    // row and returns 0.
    return value == row->second.end() ? 0 : static_cast<uint32_t>(value->second);
}
}  // namespace

// Defaults match the advertised parameter defaults: disabled, type TRAIL, threshold 10 ms. The
// callbacks capture this, so the stored parameter infos call back into this object.
Imx636EventTrailFilter::Imx636EventTrailFilter(std::shared_ptr<RegisterController> controller)
    : CameraToolRegisterWithCallback("stc/", std::move(controller)),
      enabled(false),
      filter_type("TRAIL"),
      threshold(10),
      types{"TRAIL", "STC_CUT_TRAIL", "STC_KEEP_TRAIL"} {
    param_infos.push_back({"enable", "Set whether the Event Trail Filter function is enabled",
                           ToolParameterType::BOOL,
                           BoolParameterInfo{false, [this](bool& on) { return getEnable(on); },
                                             [this](bool on) { return setEnable(on); }}});
    param_infos.push_back({"threshold", "Set threshold", ToolParameterType::INT,
                           IntParameterInfo{1, 100, 10, "ms", [this](int& t) { return getThreshold(t); },
                                            [this](int t) { return setThreshold(t); }}});
    param_infos.push_back({"type", "Set event trail filter type", ToolParameterType::ENUM,
                           EnumParameterInfo{types, "TRAIL", [this](std::string& kind) { return getType(kind); },
                                             [this](std::string kind) { return setType(std::move(kind)); }}});
    // Copies each parameter into param_map by name once all three are in param_infos.
    for (const FullParameterInfo& info : param_infos) addRegister2Map(info);
}

Imx636EventTrailFilter::~Imx636EventTrailFilter() = default;

ToolInfo Imx636EventTrailFilter::getToolInfo() const {
    return {ToolType::TOOL_EVENT_TRAIL_FILTER, "EventTrailFilter", {"enable", "threshold", "type"},
            "Event Trail Filter of IMX636/646 sensor"};
}

// emplace leaves an existing entry of the same name in place; the result is always true.
bool Imx636EventTrailFilter::addRegister2Map(const FullParameterInfo& info) {
    param_map.emplace(info.name, info);
    return true;
}

bool Imx636EventTrailFilter::setEnable(bool enable) {
    RegisterController& registers = *register_controller;
    const std::string pipeline_control = tool_path + "pipeline_control";
    const std::string initialization = tool_path + "initialization";
    // Bypass is written on every call, including when enabling, so the filter fields below are
    // changed while the pipeline is bypassed.
    registers.writeRegister(pipeline_control, kBypass);
    // Cleared before any enabling work, so a failed enable leaves the flag false and the pipeline
    // bypassed.
    enabled = false;
    if (!enable) return true;

    registers.writeRegisterField(initialization, "stc_flag_init_done", 1);
    registers.writeRegisterField(initialization, "stc_req_init", 1);

    // Milliseconds to microseconds without overflow for any stored threshold;
    // the field keeps its low bits.
    const auto threshold_us = static_cast<uint32_t>(int64_t{threshold} * 1000);
    const std::string stc_param = tool_path + "stc_param";
    const std::string trail_param = tool_path + "trail_param";
    // TRAIL turns on the trail stage only; both STC types turn on the STC stage, with
    // disable_stc_cut_trail 1 for STC_KEEP_TRAIL and 0 for STC_CUT_TRAIL. Example: threshold 10
    // writes 10000 to the chosen threshold field.
    if (filter_type == "TRAIL") {
        registers.writeRegisterField(stc_param, "stc_enable", 0);
        registers.writeRegisterField(trail_param, "trail_enable", 1);
        registers.writeRegisterField(trail_param, "trail_threshold", threshold_us);
    } else {
        registers.writeRegisterField(stc_param, "stc_enable", 1);
        registers.writeRegisterField(stc_param, "stc_threshold", threshold_us);
        registers.writeRegisterField(stc_param, "disable_stc_cut_trail", filter_type == "STC_KEEP_TRAIL" ? 1 : 0);
        registers.writeRegisterField(trail_param, "trail_enable", 0);
    }

    const std::string timestamping = tool_path + "timestamping";
    // The three timing values come from the table row of the current threshold; a threshold with
    // no row writes 0 to each.
    registers.writeRegisterField(timestamping, "prescaler", timingOf(threshold, "presc"));
    registers.writeRegisterField(timestamping, "multiplier", timingOf(threshold, "mult"));
    registers.writeRegisterField(timestamping, "enable_last_ts_update_at_every_event", 1);
    registers.writeRegisterField(tool_path + "invalidation", "dt_fifo_timeout", timingOf(threshold, "dt_fifo_timeout"));

    bool init_done = false;
    // Stops at the first read whose call returns 1, after at most kInitDoneReads calls.
    for (int read = 0; read < kInitDoneReads && !init_done; ++read) {
        uint32_t flag = 0;
        init_done = registers.readRegisterField(initialization, "stc_flag_init_done", flag) == 1;
    }
    if (!init_done) {
        Logger::Instance().error(__FILE__, __LINE__, "Set enable failed.");
        return false;
    }
    // Running is written only after initialization is confirmed, and enabled is set to match.
    registers.writeRegister(pipeline_control, kRunning);
    enabled = true;
    return true;
}

// Reports the cached flag; no register is read.
bool Imx636EventTrailFilter::getEnable(bool& enable) {
    enable = enabled;
    return true;
}

// No range check here; the value is stored even when disabled and used by the next enable. When
// enabled, a disable then enable reprograms the registers; their results are not checked, so this
// returns true either way.
bool Imx636EventTrailFilter::setThreshold(int new_threshold) {
    threshold = new_threshold;
    if (enabled) {
        setEnable(false);
        setEnable(true);
    }
    return true;
}

bool Imx636EventTrailFilter::getThreshold(int& current) {
    current = threshold;
    return true;
}

// A name outside types is rejected with the stored type unchanged; an accepted one is applied like
// a threshold change.
bool Imx636EventTrailFilter::setType(std::string type) {
    if (std::find(types.begin(), types.end(), type) == types.end()) {
        Logger::Instance().error(__FILE__, __LINE__, "The input type is incorrect.");
        return false;
    }
    filter_type = std::move(type);
    if (enabled) {
        setEnable(false);
        setEnable(true);
    }
    return true;
}

bool Imx636EventTrailFilter::getType(std::string& type) {
    type = filter_type;
    return true;
}

}  // namespace quorvix
