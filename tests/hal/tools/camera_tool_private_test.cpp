/*
 * Tests CameraToolRegisterWithCallback, where each parameter is a FullParameterInfo record kept in
 * param_map, holding a variant of typed info plus getter and setter callables. CallbackTool builds
 * one record of each kind, whose callables read or write its own fields, count their calls and
 * return the shared `answer` flag. This lets each test see whether the base routed a request to a
 * callable, what value crossed, and what the caller is left with when a callable fails. ToolLog
 * captures the log, so the exact lines for a name that is not found or has the wrong type can be
 * counted and compared.
 */
#include <quorvix/hal/tools/camera_tool_private.h>

#include "hal/tools/tool_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace quorvix {
namespace {

using test::occurrences;
using test::ToolLog;
using test::lineCount;

// A callback-routed tool with one parameter of each kind; its callables record
// what reached them and answer as the test says.
class CallbackTool : public CameraToolRegisterWithCallback {
public:
    // Records are first listed in param_infos and then inserted into the map one by one, keyed by
    // their name.
    CallbackTool() : CameraToolRegisterWithCallback("cb/", nullptr) {
        param_infos = {
            {"gain", "Gain", ToolParameterType::INT,
             IntParameterInfo{0, 10, 5, "dB", [this](int& v) { return get(v, gain); },
                              [this](int v) { return put(v, gain); }}},
            {"ratio", "Ratio", ToolParameterType::FLOAT,
             FloatParameterInfo{0.0f, 1.0f, 0.5f, "", [this](float& v) { return get(v, ratio); },
                                [this](float v) { return put(v, ratio); }}},
            {"on", "Switch", ToolParameterType::BOOL,
             BoolParameterInfo{true, [this](bool& v) { return get(v, on); }, [this](bool v) { return put(v, on); }}},
            {"mode", "Mode", ToolParameterType::ENUM,
             EnumParameterInfo{{"A", "B"}, "A",
                               [this](std::string& v) {
                                   // Written out by hand instead of through get(), but with the
                                   // same behaviour: it writes the caller's string, counts the
                                   // call, then returns answer.
                                   v = mode;
                                   ++getter_calls;
                                   return answer;
                               },
                               [this](std::string v) { return put(v, mode); }}},
            {"label", "Label", ToolParameterType::STRING,
             StringParameterInfo{"none", [this](std::string& v) { return get(v, label); },
                                 [this](std::string v) { return put(v, label); }}},
        };
        // emplace does not replace an existing key, so if two records shared a name the first one
        // would be kept.
        for (const FullParameterInfo& info : param_infos) addRegister2Map(info);
    }

    ToolInfo getToolInfo() const override { return {ToolType::TOOL_ROI, "Callback", {}, "test"}; }

    // Stores the record under its own name, and always reports success.
    bool addRegister2Map(const FullParameterInfo& info) {
        param_map.emplace(info.name, info);
        return true;
    }
    // Assigns under any key, replacing what is there, so a test can store a record whose key
    // differs from its name, or a record that is broken.
    void putRecord(const std::string& key, FullParameterInfo info) { param_map[key] = std::move(info); }

    int gain = 3;
    float ratio = 0.25f;
    bool on = true;
    std::string mode = "B";
    std::string label = "text";
    // The result of every callable; setting it to false makes each getter and setter report
    // failure.
    bool answer = true;
    // The two counters let a test prove that a lookup or a refused request never reached a
    // callable.
    int getter_calls = 0;
    int setter_calls = 0;
    std::vector<FullParameterInfo> param_infos;

private:
    // Writes the caller's value before returning answer, so a failed read has still written.
    template <class T>
    bool get(T& out, const T& current) {
        ++getter_calls;
        // Written also when the answer is false, as a getter whose device read failed half-way does.
        out = current;
        return answer;
    }
    // Assigns the field before returning answer, so a refused write has still changed the stored
    // value.
    template <class T>
    bool put(const T& in, T& current) {
        ++setter_calls;
        current = in;
        return answer;
    }
};

// A default record is BOOL with a false default and empty callables.
TEST(ParameterRecords, DefaultFullRecord) {
    const FullParameterInfo info;
    EXPECT_EQ(info.name, "NotDefined");
    EXPECT_EQ(info.description, "not defined");
    EXPECT_EQ(info.type, ToolParameterType::BOOL);
    ASSERT_TRUE(std::holds_alternative<BoolParameterInfo>(info.info));
    const auto& record = std::get<BoolParameterInfo>(info.info);
    EXPECT_FALSE(record.default_value);
    EXPECT_FALSE(record.getter);
    EXPECT_FALSE(record.setter);
    // Pins EnumParameterInfo at alternative 3 of the variant.
    static_assert(std::is_same_v<std::variant_alternative_t<3, ParameterInfoVariant>, EnumParameterInfo>);
}

// The lookup checks the name, then the type, and logs one line per miss; names match
// case-sensitively, so "Mode" does not find "mode".
TEST(PrivateBase, FindParamLogsWhyItFails) {
    CallbackTool tool;
    ToolLog log;
    EXPECT_TRUE(tool.find_param("mode", ToolParameterType::ENUM));
    EXPECT_FALSE(tool.find_param("mode", ToolParameterType::INT));
    EXPECT_FALSE(tool.find_param("Mode", ToolParameterType::ENUM));
    // An empty name still produces a line, with two spaces between "Parameter" and "not".
    EXPECT_FALSE(tool.find_param("", ToolParameterType::ENUM));
    const std::string& text = log.text();
    EXPECT_EQ(lineCount(text), 3) << text;
    EXPECT_EQ(occurrences(text, "Parameter mode is not of type INT"), 1);
    EXPECT_EQ(occurrences(text, "Parameter Mode not found"), 1);
    EXPECT_EQ(occurrences(text, "Parameter  not found"), 1);
    EXPECT_EQ(occurrences(text, "camera_tool_private.h"), 3) << "logged from the header";
}

// The summary is built from the map alone, so no getter runs; its keys come out sorted, which
// gives the alphabetical order below.
TEST(PrivateBase, AllParamInfoSummarisesTheMapWithoutCallingAnything) {
    CallbackTool tool;
    const auto all = tool.getAllParamInfo();
    ASSERT_EQ(all.size(), 5u);
    std::vector<std::string> names;
    for (const auto& [key, info] : all) {
        EXPECT_EQ(key, info.name);
        names.push_back(key);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"gain", "label", "mode", "on", "ratio"}));
    EXPECT_EQ(all.at("mode").description, "Mode");
    EXPECT_EQ(all.at("mode").type, ToolParameterType::ENUM);
    EXPECT_EQ(all.at("on").type, ToolParameterType::BOOL);
    EXPECT_EQ(tool.getter_calls, 0);

    // Summaries are keyed by the record's own name.
    FullParameterInfo odd = tool.param_infos[0];
    // The record is stored under "zzz" but keeps the name "other", and the summary lists it under
    // "other".
    odd.name = "other";
    tool.putRecord("zzz", odd);
    EXPECT_EQ(tool.getAllParamInfo().count("other"), 1u);
    EXPECT_EQ(tool.getAllParamInfo().count("zzz"), 0u);
}

// The copy keeps the callables, so calling the copied getter reaches the same tool state as
// getParam; that makes two getter calls in total.
TEST(CallbackRouting, ParamInfoCopiesTheRecordWithItsCallables) {
    CallbackTool tool;
    EnumParameterInfo mode;
    ASSERT_TRUE(tool.getParamInfo("mode", mode));
    EXPECT_EQ(mode.values, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(mode.default_value, "A");
    std::string through_copy;
    std::string through_tool;
    ASSERT_TRUE(mode.getter(through_copy));
    ASSERT_TRUE(tool.getParam("mode", through_tool));
    EXPECT_EQ(through_copy, through_tool);

    IntParameterInfo gain;
    ASSERT_TRUE(tool.getParamInfo("gain", gain));
    EXPECT_EQ(gain.min, 0);
    EXPECT_EQ(gain.max, 10);
    EXPECT_EQ(gain.default_value, 5);
    EXPECT_EQ(gain.unit, "dB");
    EXPECT_EQ(tool.getter_calls, 2) << "getParamInfo calls nothing";

    // The STRING record look-up stays reachable on the derived type.
    StringParameterInfo label;
    ASSERT_TRUE(tool.getParamInfo("label", label));
    EXPECT_EQ(label.default_value, "none");
    FloatParameterInfo ratio;
    BoolParameterInfo on;
    EXPECT_TRUE(tool.getParamInfo("ratio", ratio));
    EXPECT_TRUE(tool.getParamInfo("on", on));
    EXPECT_TRUE(on.default_value);
}

// Neither a type miss nor a name miss touches the caller's record, not even its callables: the
// sentinel getter still runs and the empty setter stays empty.
TEST(CallbackRouting, FailedParamInfoLeavesTheCallersRecord) {
    CallbackTool tool;
    int sentinel_calls = 0;
    // The bounds are deliberately nonsensical (min -1, max -2) so that any overwrite would be
    // visible.
    IntParameterInfo info{-1, -2, -3, "u", [&](int&) { return ++sentinel_calls > 0; }, nullptr};
    ToolLog log;
    EXPECT_FALSE(tool.getParamInfo("mode", info));
    EXPECT_FALSE(tool.getParamInfo("missing", info));
    StringParameterInfo text{"keep", nullptr, nullptr};
    EXPECT_FALSE(tool.getParamInfo("on", text));
    EXPECT_EQ(occurrences(log.text(), "Parameter mode is not of type INT"), 1);
    EXPECT_EQ(occurrences(log.text(), "Parameter missing not found"), 1);
    EXPECT_EQ(occurrences(log.text(), "Parameter on is not of type STRING"), 1);
    EXPECT_EQ(info.min, -1);
    EXPECT_EQ(info.max, -2);
    EXPECT_EQ(info.default_value, -3);
    EXPECT_EQ(info.unit, "u");
    int dummy = 0;
    // The sentinel getter still answers and counts once, so the record was not replaced.
    EXPECT_TRUE(info.getter(dummy));
    EXPECT_EQ(sentinel_calls, 1);
    EXPECT_FALSE(info.setter);
    EXPECT_EQ(text.default_value, "keep");
}

// Typed reads and writes go straight to the record's callables; nothing is checked against min,
// max or the enum options.
TEST(CallbackRouting, TypedAccessCallsTheRecordsCallables) {
    CallbackTool tool;
    int i = 0;
    float f = 0;
    bool b = false;
    ToolLog log;
    EXPECT_TRUE(tool.getParam("gain", i));
    EXPECT_TRUE(tool.getParam("ratio", f));
    EXPECT_TRUE(tool.getParam("on", b));
    EXPECT_EQ(i, 3);
    EXPECT_EQ(f, 0.25f);
    EXPECT_TRUE(b);

    // No range check: the setter decides.
    EXPECT_TRUE(tool.setParam("gain", 1000));
    EXPECT_EQ(tool.gain, 1000);
    EXPECT_TRUE(tool.setParam("ratio", 2.5));  // double lands in the float setter
    EXPECT_EQ(tool.ratio, 2.5f);
    EXPECT_TRUE(tool.setParam("on", false));
    EXPECT_FALSE(tool.on);
    EXPECT_TRUE(tool.setParam("mode", "not an option"));
    EXPECT_EQ(tool.mode, "not an option");
    EXPECT_EQ(log.text(), "");

    // With answer false the setter still runs and stores the value; only the returned flag
    // changes.
    tool.answer = false;
    EXPECT_FALSE(tool.setParam("gain", 4));
    EXPECT_EQ(tool.gain, 4) << "the setter ran and its answer came back";
}

// get() writes its output even when it answers false, yet the caller's int, float and bool keep
// their values, so on failure that write does not reach the caller.
TEST(CallbackRouting, FailingGetterKeepsTheCallersValue) {
    CallbackTool tool;
    tool.answer = false;
    int i = -7;
    float f = -7;
    bool b = false;
    EXPECT_FALSE(tool.getParam("gain", i));
    EXPECT_FALSE(tool.getParam("ratio", f));
    EXPECT_FALSE(tool.getParam("on", b));
    EXPECT_EQ(i, -7);
    EXPECT_EQ(f, -7);
    EXPECT_FALSE(b);

    // The string getter writes into the caller's string, whatever it answers.
    std::string s = "before";
    // The string form does pass the caller's string to the getter, so "B" lands there even though
    // the read failed.
    EXPECT_FALSE(tool.getParam("mode", s));
    EXPECT_EQ(s, "B");
}

// Each mismatch logs one line and calls no callable; 2.5 selects the float form, 1 the int form
// and true the bool form.
TEST(CallbackRouting, TypeMismatchLogsAndAnswersFalse) {
    CallbackTool tool;
    int i = 99;
    ToolLog log;
    EXPECT_FALSE(tool.getParam("mode", i));
    EXPECT_FALSE(tool.setParam("gain", 2.5));
    EXPECT_FALSE(tool.setParam("ratio", 1));
    EXPECT_FALSE(tool.setParam("gain", true));
    EXPECT_FALSE(tool.getParam("nothing", i));
    EXPECT_EQ(i, 99);
    const std::string& text = log.text();
    EXPECT_EQ(lineCount(text), 5) << text;
    EXPECT_EQ(occurrences(text, "Parameter mode is not of type INT"), 1);
    EXPECT_EQ(occurrences(text, "Parameter gain is not of type FLOAT"), 1);
    EXPECT_EQ(occurrences(text, "Parameter ratio is not of type INT"), 1);
    EXPECT_EQ(occurrences(text, "Parameter gain is not of type BOOL"), 1);
    EXPECT_EQ(occurrences(text, "Parameter nothing not found"), 1);
    EXPECT_EQ(tool.setter_calls + tool.getter_calls, 0);
}

// For a string, the ENUM record is tried first and then the STRING record, with a logged line for
// each miss; every row runs both the read and the write on a fresh tool.
TEST(CallbackRouting, StringFormsTryEnumThenString) {
    struct Case {
        const char* name;
        bool answer;
        std::vector<std::string> lines;
    };
    // A name that is absent misses both lookups, so "not found" appears twice.
    const Case cases[] = {
        {"mode", true, {}},
        {"label", true, {"Parameter label is not of type ENUM"}},
        {"gain", false, {"Parameter gain is not of type ENUM", "Parameter gain is not of type STRING"}},
        {"on", false, {"Parameter on is not of type ENUM", "Parameter on is not of type STRING"}},
        {"absent", false, {"Parameter absent not found", "Parameter absent not found"}},
    };
    for (const Case& c : cases) {
        for (int write = 0; write < 2; ++write) {
            CallbackTool tool;
            std::string value = "B";
            ToolLog log;
            const bool answer = write ? tool.setParam(c.name, value) : tool.getParam(c.name, value);
            EXPECT_EQ(answer, c.answer) << c.name << " write=" << write;
            const std::string& text = log.text();
            EXPECT_EQ(lineCount(text), static_cast<int>(c.lines.size())) << c.name << "\n" << text;
            // The search resumes after each match, so the expected lines must appear in this
            // order.
            size_t at = 0;
            for (const std::string& line : c.lines) {
                at = text.find(line, at);
                ASSERT_NE(at, std::string::npos) << line;
                at += line.size();
            }
        }
    }
    CallbackTool tool;
    std::string label;
    EXPECT_TRUE(tool.getParam("label", label));
    EXPECT_EQ(label, "text");
    EXPECT_TRUE(tool.setParam("label", std::string("new")));
    EXPECT_EQ(tool.label, "new");
}

// The const char* form turns the text into a std::string before any routing, so a null pointer
// throws logic_error and no setter runs; setter_calls stays at the 1 from the write of "A".
TEST(CallbackRouting, TextPointerWrites) {
    CallbackTool tool;
    EXPECT_TRUE(tool.setParam("mode", "A"));
    EXPECT_EQ(tool.mode, "A");
    const char* null_text = nullptr;
    EXPECT_THROW(tool.setParam("mode", null_text), std::logic_error);
    EXPECT_EQ(tool.setter_calls, 1);
}

// Records are used without checks: empty callables throw bad_function_call, and a BOOL alternative
// under an INT type throws bad_variant_access, also from getParamInfo.
TEST(CallbackRouting, BrokenRecordsThrow) {
    CallbackTool tool;
    tool.putRecord("empty", {"empty", "no callables", ToolParameterType::INT, IntParameterInfo{}});
    tool.putRecord("mismatch", {"mismatch", "wrong alternative", ToolParameterType::INT, BoolParameterInfo{}});
    int i = 0;
    EXPECT_THROW(tool.getParam("empty", i), std::bad_function_call);
    EXPECT_THROW(tool.setParam("empty", 1), std::bad_function_call);
    EXPECT_THROW(tool.getParam("mismatch", i), std::bad_variant_access);
    IntParameterInfo info;
    EXPECT_THROW(tool.getParamInfo("mismatch", info), std::bad_variant_access);
}

// registerParam fills the base's descriptor store, which this tool's getParam does not consult; it
// searches param_map alone and logs "not found" instead of "not implemented".
TEST(CallbackRouting, DescriptorStoreIsNotConsulted) {
    CallbackTool tool;
    tool.registerParam({"x", static_cast<uint8_t>(ToolParameterType::INT), "", "", IntSpec{0, 9, 1}});
    int i = 0;
    ToolLog log;
    EXPECT_FALSE(tool.getParam("x", i));
    EXPECT_EQ(occurrences(log.text(), "Parameter x not found"), 1);
    EXPECT_EQ(occurrences(log.text(), "not implemented"), 0);
}

}  // namespace
}  // namespace quorvix
