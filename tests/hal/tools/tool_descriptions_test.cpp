// How each of the seven IMX636 tools describes itself and its parameters: the
// texts and limits an application shows, one row per tool. Describing reads
// and writes nothing on the sensor.
#include <quorvix/hal/tools/anti_flicker/imx636_anti_flicker.h>
#include <quorvix/hal/tools/biases/imx636_biases.h>
#include <quorvix/hal/tools/camera_tool_private.h>
#include <quorvix/hal/tools/event_rate_control/imx636_event_rate_control.h>
#include <quorvix/hal/tools/event_trail_filter/imx636_event_trail_filter.h>
#include <quorvix/hal/tools/roi/imx636_roi.h>
#include <quorvix/hal/tools/trigger/imx636_sync.h>
#include <quorvix/hal/tools/trigger/imx636_trigger_in.h>

#include "hal/tools/tool_rig.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace quorvix {
namespace {

using test::ToolRig;

// The expected min, max, default and unit of an INT or FLOAT parameter, compared field by field
// with the tool's record.
template <class T>
struct Range {
    T min, max, default_value;
    const char* unit;
};
using IntLimits = Range<int>;
using FloatLimits = Range<float>;
// The expected choices, in the tool's order, and the default choice of an ENUM parameter.
struct EnumLimits {
    std::vector<std::string> values;
    const char* default_value;
};
// A BOOL parameter's record is checked for its default only.
struct BoolDefault {
    bool default_value;
};
// What the parameter's record of its own kind holds; monostate where the tool's
// own test covers it (the biases' limits follow the sensor's baselines).
using Limits = std::variant<std::monostate, IntLimits, FloatLimits, EnumLimits, BoolDefault>;

// One parameter as its BasicParameterInfo must describe it, plus the limits its typed record must
// hold.
struct ParamRow {
    const char* name;
    ToolParameterType type;
    const char* description;
    Limits limits;
};

// One tool's expected self-description. build makes the tool on a given controller, so every row
// can be built on a fresh rig.
struct ToolRow {
    std::function<std::shared_ptr<CameraTool>(std::shared_ptr<RegisterController>)> build;
    ToolType type;
    const char* name;
    const char* description;
    std::vector<std::string> parameter_names;  // in the order the tool gives them
    std::vector<ParamRow> params;              // every parameter
};

// Adapts each tool's constructor to the factory type ToolRow::build expects.
template <class Tool>
std::shared_ptr<CameraTool> make(std::shared_ptr<RegisterController> controller) {
    return std::make_shared<Tool>(std::move(controller));
}

constexpr auto INT = ToolParameterType::INT;
constexpr auto FLOAT = ToolParameterType::FLOAT;
constexpr auto BOOL = ToolParameterType::BOOL;
constexpr auto ENUM = ToolParameterType::ENUM;

// Seven rows, one per tool. All texts are compared character for character, so they must match the
// tools' strings exactly. The anti-flicker's parameter_names order differs from its params order:
// the first is the tool's own order, and params may come in any order.
const std::vector<ToolRow> kTools = {
    {make<Imx636Biases>,
     ToolType::TOOL_BIAS,
     "Biases",
     "Biases of IMX636/646 sensor",
     {"bias_fo", "bias_hpf", "bias_diff_on", "bias_diff", "bias_diff_off", "bias_refr"},
     {{"bias_fo", INT, "FO bias", {}},
      {"bias_hpf", INT, "HPF bias", {}},
      {"bias_diff_on", INT, "DIFF_ON bias", {}},
      {"bias_diff", INT, "DIFF bias", {}},
      {"bias_diff_off", INT, "DIFF_OFF bias", {}},
      {"bias_refr", INT, "REFR bias", {}}}},
    {make<Imx636TriggerIn>,
     ToolType::TOOL_TRIGGER_IN,
     "TriggerIn",
     "Trigger in of IMX636/646 sensors",
     {"enable"},
     {{"enable", BOOL, "Trigger in enable", {}}}},
    {make<Imx636Sync>,
     ToolType::TOOL_SYNC,
     "Sync",
     "Sync of IMX636/646 sensors",
     {"mode"},
     {{"mode", ENUM, "Set sync mode.", EnumLimits{{"STANDALONE", "MASTER", "SLAVE"}, "STANDALONE"}}}},
    {make<Imx636AntiFlicker>,
     ToolType::TOOL_ANTI_FLICKER,
     "AntiFlicker",
     "Anti flicker of IMX636/646 sensor.",
     {"duty_cycle", "enable", "fliter_mode", "high_frequency", "low_frequency", "start_threshold", "stop_threshold"},
     {{"enable", BOOL, "Set whether the anti fliker function is enabled", BoolDefault{false}},
      {"low_frequency", INT, "Set the frequency range to low", IntLimits{50, 520, 50, "hz"}},
      {"high_frequency", INT, "Set the frequency range to high", IntLimits{50, 520, 520, "hz"}},
      {"fliter_mode", ENUM, "Set fliter mode", EnumLimits{{"Band cut", "Band pass"}, "Band cut"}},
      {"duty_cycle", FLOAT, "Set duty cycle", FloatLimits{0.0f, 100.0f, 50.0f, "%"}},
      {"start_threshold", INT, "Set start threshold", IntLimits{0, 7, 6, " "}},
      {"stop_threshold", INT, "Set stop threshold", IntLimits{0, 7, 4, " "}}}},
    {make<Imx636EventTrailFilter>,
     ToolType::TOOL_EVENT_TRAIL_FILTER,
     "EventTrailFilter",
     "Event Trail Filter of IMX636/646 sensor",
     {"enable", "threshold", "type"},
     {{"enable", BOOL, "Set whether the Event Trail Filter function is enabled", BoolDefault{false}},
      {"threshold", INT, "Set threshold", IntLimits{1, 100, 10, "ms"}},
      {"type", ENUM, "Set event trail filter type", EnumLimits{{"TRAIL", "STC_CUT_TRAIL", "STC_KEEP_TRAIL"}, "TRAIL"}}}},
    {make<Imx636EventRateControl>,
     ToolType::TOOL_EVENT_RATE_CONTROL,
     "EventRateControl",
     "ERC of IMX636/646 sensor",
     {"enable", "max_event_rate"},
     {{"enable", BOOL, "Set whether the Event Rate Control function is enabled", BoolDefault{false}},
      {"max_event_rate", INT, "Set threshold", IntLimits{0, 320, 320, "MEv/s"}}}},
    {make<Imx636ROI>,
     ToolType::TOOL_ROI,
     "ROI",
     "ROI of IMX636/646 sensor",
     {"enable", "mode", "x", "y", "width", "height"},
     {{"enable", BOOL, "Set whether ROI is enabled", BoolDefault{false}},
      {"mode", ENUM, "Set ROI mode.", EnumLimits{{"ROI", "RONI"}, "ROI"}},
      {"x", INT, "Set ROI x.", IntLimits{0, 1280, 0, "pixel"}},
      {"y", INT, "Set ROI y.", IntLimits{0, 720, 0, "pixel"}},
      {"width", INT, "Set ROI width.", IntLimits{0, 1280, 1280, "pixel"}},
      {"height", INT, "Set ROI height.", IntLimits{0, 720, 720, "pixel"}}}},
};

// How many of the five kinds of record the tool gives for the parameter (the
// refusals log a line each).
int recordsGiven(CameraTool& tool, const std::string& name) {
    // Refusals log a line each; the capture keeps these out of the test's output.
    test::LogCapture quiet;
    IntParameterInfo i;
    FloatParameterInfo f;
    BoolParameterInfo b;
    EnumParameterInfo e;
    StringParameterInfo s;
    // Each successful getParamInfo adds 1, so a BOOL parameter that only fills BoolParameterInfo
    // gives 1, and an unknown name gives 0.
    return tool.getParamInfo(name, i) + tool.getParamInfo(name, f) + tool.getParamInfo(name, b) +
           tool.getParamInfo(name, e) + tool.getParamInfo(name, s);
}

// Info is the record type to request and T the type of the limits, so one template serves INT and
// FLOAT.
template <class Info, class T>
void expectRange(CameraTool& tool, const std::string& name, const Range<T>& want) {
    Info got;
    ASSERT_TRUE(tool.getParamInfo(name, got));
    EXPECT_EQ(got.min, want.min);
    EXPECT_EQ(got.max, want.max);
    EXPECT_EQ(got.default_value, want.default_value);
    EXPECT_EQ(got.unit, want.unit);
}

// Checks the typed record that the variant's alternative selects; monostate checks nothing,
// leaving those limits to the tool's own test.
void expectLimits(CameraTool& tool, const std::string& name, const Limits& limits) {
    if (const auto* want = std::get_if<IntLimits>(&limits)) {
        expectRange<IntParameterInfo>(tool, name, *want);
    } else if (const auto* want = std::get_if<FloatLimits>(&limits)) {
        expectRange<FloatParameterInfo>(tool, name, *want);
    } else if (const auto* want = std::get_if<EnumLimits>(&limits)) {
        EnumParameterInfo got;
        ASSERT_TRUE(tool.getParamInfo(name, got));
        EXPECT_EQ(got.values, want->values);
        EXPECT_EQ(got.default_value, want->default_value);
    } else if (const auto* want = std::get_if<BoolDefault>(&limits)) {
        BoolParameterInfo got;
        // The record starts with the opposite default, so a tool that answers true without filling
        // the record fails.
        got.default_value = !want->default_value;
        ASSERT_TRUE(tool.getParamInfo(name, got));
        EXPECT_EQ(got.default_value, want->default_value);
    }
}

TEST(ToolDescriptions, EachToolDescribesItselfAndEveryParameter) {
    for (const ToolRow& row : kTools) {
        SCOPED_TRACE(row.name);
        ToolRig rig;
        const std::shared_ptr<CameraTool> tool = row.build(rig.controller);
        rig.link->clearLog();

        const ToolInfo info = tool->getToolInfo();
        EXPECT_EQ(info.tool_type, row.type);
        EXPECT_EQ(info.tool_name, row.name);
        EXPECT_EQ(info.description, row.description);
        EXPECT_EQ(info.parameter_names, row.parameter_names);

        // By name, one entry per parameter, each with its own name.
        const auto all = tool->getAllParamInfo();
        // getAllParamInfo returns its entries ordered by name, so they are compared with the
        // sorted names rather than with the tool's order.
        std::vector<std::string> sorted = row.parameter_names;
        std::sort(sorted.begin(), sorted.end());
        std::vector<std::string> keys;
        for (const auto& entry : all) keys.push_back(entry.first);
        EXPECT_EQ(keys, sorted);
        // Guards the table itself: each named parameter must have a row.
        ASSERT_EQ(row.params.size(), row.parameter_names.size());
        for (const ParamRow& p : row.params) {
            SCOPED_TRACE(p.name);
            ASSERT_EQ(all.count(p.name), 1u);
            const BasicParameterInfo& basic = all.at(p.name);
            EXPECT_EQ(basic.name, p.name);
            EXPECT_EQ(basic.type, p.type);
            EXPECT_EQ(basic.description, p.description);
            expectLimits(*tool, p.name, p.limits);
            // A parameter must give exactly one kind of record; for example, a BOOL parameter must
            // refuse the INT, FLOAT, ENUM and STRING requests.
            EXPECT_EQ(recordsGiven(*tool, p.name), 1) << "only the record of its own kind";
        }
        // An unknown name gets no record of any kind.
        EXPECT_EQ(recordsGiven(*tool, "nothing"), 0);
        EXPECT_TRUE(rig.exchanges().empty()) << "describing touched the sensor";
    }
}

}  // namespace
}  // namespace quorvix
