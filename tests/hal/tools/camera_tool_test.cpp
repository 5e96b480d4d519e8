/*
 * Tests the CameraTool base's descriptor store, together with the printable tool and type names.
 * registerParam appends a ParamDescriptor and caches its spec's default value under a uint8_t
 * index. A write checks the value's kind against the spec, clamps numbers or checks enum options,
 * then calls onParamChanged and keeps the old value if that hook refuses or throws. A read prefers
 * what onParamRead returns and otherwise falls back to the cache. toJson and fromJson map the
 * parameters to and from a JSON object by name. StoreTool overrides the hooks so that tests can
 * record each call and decide its answer.
 */
#include <quorvix/hal/tools/camera_tool.h>
#include <quorvix/hal/tools/camera_tool_private.h>
#include <quorvix/hal/tools/tool_info.h>

#include "hal/tools/tool_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>
#include <vector>

namespace quorvix {
namespace {

using test::occurrences;
using test::ToolLog;

// These pins fail the build if an underlying type or a variant alternative changes position.
static_assert(std::is_same_v<std::underlying_type_t<ToolType>, int32_t>);
static_assert(std::is_same_v<std::underlying_type_t<ToolParameterType>, int32_t>);
static_assert(std::is_same_v<std::variant_alternative_t<3, ParamSpec>, EnumSpec>);
static_assert(std::is_same_v<std::variant_alternative_t<4, ParamSpec>, StringSpec>);
static_assert(std::is_same_v<std::variant_alternative_t<1, ParamValue>, float>);

// Any value outside the listed enumerators, including 7 and -1, prints "UNKNOWN".
TEST(ToolIdentities, PrintableNames) {
    const std::vector<std::pair<int32_t, std::string>> tool_names = {
        {0, "BIAS"}, {1, "TRIGGER_IN"}, {2, "SYNC"}, {3, "ANTI_FLICKER"}, {4, "EVENT_TRAIL_FILTER"},
        {5, "EVENT_RATE_CONTROL"}, {6, "ROI"}, {7, "UNKNOWN"}, {-1, "UNKNOWN"},
    };
    for (const auto& [value, name] : tool_names) EXPECT_EQ(to_string(static_cast<ToolType>(value)), name) << value;

    // ToolParameterType puts STRING at 3 and ENUM at 4, the reverse of ParamSpec's alternatives,
    // so a type value cannot be used as a spec index.
    const std::vector<std::pair<int32_t, std::string>> type_names = {
        {0, "INT"}, {1, "FLOAT"}, {2, "BOOL"}, {3, "STRING"}, {4, "ENUM"}, {5, "UNKNOWN"}, {-1, "UNKNOWN"},
    };
    for (const auto& [value, name] : type_names) {
        EXPECT_EQ(ToolParameterTypeToString(static_cast<ToolParameterType>(value)), name) << value;
    }
}

// Both records are aggregates, so these braces depend on the order in which their fields are
// declared.
TEST(ToolIdentities, RecordsKeepTheirFieldOrder) {
    const ToolInfo info{ToolType::TOOL_SYNC, "Sync", {"mode"}, "Sync of IMX636/646 sensors"};
    EXPECT_EQ(info.tool_type, ToolType::TOOL_SYNC);
    EXPECT_EQ(info.parameter_names, std::vector<std::string>{"mode"});
    const BasicParameterInfo param{"mode", "Set sync mode.", ToolParameterType::ENUM};
    EXPECT_EQ(param.description, "Set sync mode.");
    EXPECT_EQ(param.type, ToolParameterType::ENUM);
}

// A tool on the bare descriptor store whose hooks record their calls and
// answer as the test says.
class StoreTool : public CameraTool {
public:
    // One entry per onParamChanged call, holding the parameter's index and its values before and
    // after.
    struct Change {
        uint8_t index;
        ParamValue old_value;
        ParamValue new_value;
    };

    StoreTool() : CameraTool("test/") {}

    // The metadata overrides return empty results or false, because these tests use only the
    // descriptor store.
    ToolInfo getToolInfo() const override { return {}; }
    std::map<std::string, BasicParameterInfo> getAllParamInfo() override { return {}; }
    bool getParamInfo(std::string, IntParameterInfo&) override { return false; }
    bool getParamInfo(std::string, FloatParameterInfo&) override { return false; }
    bool getParamInfo(std::string, BoolParameterInfo&) override { return false; }
    bool getParamInfo(std::string, EnumParameterInfo&) override { return false; }
    bool getParamInfo(std::string, StringParameterInfo&) override { return false; }

    // The call is recorded before the hook throws or answers, so refused and throwing changes are
    // still listed in changes.
    bool onParamChanged(uint8_t index, const ParamValue& old_value, const ParamValue& new_value) override {
        changes.push_back({index, old_value, new_value});
        if (change_throws) throw std::runtime_error("device gone");
        return accept_changes;
    }
    // It writes -999 before it can fail; the tests show that this value reaches neither the caller
    // nor the cache.
    bool onParamRead(uint8_t index, ParamValue& value) const override {
        ++reads;
        // A failing read that wrote first, as a device read cut short does.
        value = ParamValue(std::in_place_type<int>, -999);
        if (!device_value) return false;
        value = *device_value;
        (void)index;
        return true;
    }

    std::vector<Change> changes;
    bool accept_changes = true;
    bool change_throws = false;
    // When empty, every device read fails, so reads fall back to the cached value.
    std::optional<ParamValue> device_value;
    // Mutable because onParamRead is const.
    mutable int reads = 0;
};

// Each helper sets the type byte to match its spec alternative; the fields are name, type,
// description, unit and spec.
ParamDescriptor intParam(std::string name, int min, int max, int def = 0) {
    return {std::move(name), static_cast<uint8_t>(ToolParameterType::INT), "an int", "%", IntSpec{min, max, def}};
}
ParamDescriptor floatParam(std::string name, float min, float max, float def = 0.0f) {
    return {std::move(name), static_cast<uint8_t>(ToolParameterType::FLOAT), "a float", "", FloatSpec{min, max, def}};
}
ParamDescriptor boolParam(std::string name, bool def = false) {
    return {std::move(name), static_cast<uint8_t>(ToolParameterType::BOOL), "a bool", "", BoolSpec{def}};
}
ParamDescriptor enumParam(std::string name, std::vector<std::string> options, std::string def) {
    return {std::move(name), static_cast<uint8_t>(ToolParameterType::ENUM), "an enum", "",
            EnumSpec{std::move(options), std::move(def)}};
}
ParamDescriptor stringParam(std::string name, std::string def = "") {
    return {std::move(name), static_cast<uint8_t>(ToolParameterType::STRING), "a string", "", StringSpec{def}};
}

// On an empty store each typed accessor logs "not implemented" once per call with its kind, so the
// double write counts under float and the text write under string.
TEST(DescriptorStore, EmptyStoreRefusesEverythingWithItsLines) {
    StoreTool tool;
    EXPECT_FALSE(tool.get("x"));
    EXPECT_FALSE(tool.set("x", ParamValue(1)));
    EXPECT_FALSE(tool.findParamIndex("x"));
    EXPECT_TRUE(tool.toJson().is_object());
    EXPECT_TRUE(tool.toJson().empty());

    ToolLog log;
    int i = 0;
    float f = 0;
    bool b = false;
    std::string s;
    // These plain value overloads are not routed through StoreTool's overrides, so every one of
    // them reaches the base and logs.
    EXPECT_FALSE(tool.setParam("x", 1));
    EXPECT_FALSE(tool.setParam("x", 1.0f));
    EXPECT_FALSE(tool.setParam("x", 1.0));
    EXPECT_FALSE(tool.setParam("x", true));
    EXPECT_FALSE(tool.setParam("x", "text"));
    EXPECT_FALSE(tool.setParam("x", std::string("text")));
    EXPECT_FALSE(tool.getParam("x", i));
    EXPECT_FALSE(tool.getParam("x", f));
    EXPECT_FALSE(tool.getParam("x", b));
    EXPECT_FALSE(tool.getParam("x", s));
    const std::string& text = log.text();
    EXPECT_EQ(occurrences(text, "Set int parameter 'x' not implemented"), 1);
    EXPECT_EQ(occurrences(text, "Set float parameter 'x' not implemented"), 2);  // float and double
    EXPECT_EQ(occurrences(text, "Set bool parameter 'x' not implemented"), 1);
    EXPECT_EQ(occurrences(text, "Set string parameter 'x' not implemented"), 2);  // text and string
    for (const char* kind : {"int", "float", "bool", "string"}) {
        EXPECT_EQ(occurrences(text, std::string("Get ") + kind + " parameter 'x' not implemented"), 1) << kind;
    }
    EXPECT_TRUE(tool.changes.empty());
}

// Each get returns the spec's default, because registration caches it without calling
// onParamChanged.
TEST(DescriptorStore, RegistrationTakesTheDefaultFromTheSpec) {
    StoreTool tool;
    tool.registerParam(intParam("i", -5, 5, 3));
    tool.registerParam(floatParam("f", 0, 1, 0.25f));
    tool.registerParam(boolParam("b", true));
    tool.registerParam(enumParam("e", {"A", "B"}, "B"));
    tool.registerParam(stringParam("s", "hello"));
    // The alternative held in the descriptor decides, not the type.
    tool.registerParam({"odd", static_cast<uint8_t>(ToolParameterType::BOOL), "", "", IntSpec{0, 9, 4}});

    // findParamIndex gives the insertion position, so "s", the fifth registered, is at index 4.
    ASSERT_EQ(tool.descriptors().size(), 6u);
    EXPECT_EQ(tool.findParamIndex("s"), std::optional<uint8_t>(4));
    EXPECT_EQ(tool.get("i"), ParamValue(3));
    EXPECT_EQ(tool.get("f"), ParamValue(0.25f));
    EXPECT_EQ(tool.get("b"), ParamValue(true));
    EXPECT_EQ(tool.get("e"), ParamValue(std::string("B")));
    EXPECT_EQ(tool.get("s"), ParamValue(std::string("hello")));
    EXPECT_EQ(tool.get("odd"), ParamValue(4));
    EXPECT_TRUE(tool.changes.empty());
}

// The lower bound is applied before the upper one, so when min exceeds max the max wins: with
// 10..5 and 0 given, the value is raised to 10 and then lowered to 5.
TEST(DescriptorStore, ClampsIntegersMinFirstThenMax) {
    struct Case {
        int min, max, given, stored;
    };
    // The old value is always 0 because intParam defaults to 0.
    const Case cases[] = {
        {-20, 0, 50, 0}, {-20, 0, -21, -20}, {-20, 0, -7, -7}, {-20, 0, 0, 0},
        {10, 5, 0, 5},  // min above max: max wins
        {10, 5, 7, 5},
        {std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), std::numeric_limits<int>::min(),
         std::numeric_limits<int>::min()},
    };
    for (const Case& c : cases) {
        StoreTool tool;
        tool.registerParam(intParam("x", c.min, c.max));
        int value = 12345;
        EXPECT_TRUE(tool.setParam("x", c.given)) << c.given;
        ASSERT_TRUE(tool.getParam("x", value));
        EXPECT_EQ(value, c.stored) << c.min << ".." << c.max << " given " << c.given;
        ASSERT_EQ(tool.changes.size(), 1u);
        EXPECT_EQ(tool.changes[0].new_value, ParamValue(c.stored));
        EXPECT_EQ(tool.changes[0].old_value, ParamValue(0));
    }
}

// Every comparison with NaN is false, so neither bound moves it, and the NaN is stored.
TEST(DescriptorStore, ClampsFloatsAndLetsNaNThrough) {
    StoreTool tool;
    tool.registerParam(floatParam("f", -1.0f, 1.0f));
    float value = 0;
    EXPECT_TRUE(tool.setParam("f", 3.0f));
    EXPECT_TRUE(tool.getParam("f", value));
    EXPECT_EQ(value, 1.0f);
    EXPECT_TRUE(tool.setParam("f", -3.0f));
    EXPECT_TRUE(tool.getParam("f", value));
    EXPECT_EQ(value, -1.0f);
    EXPECT_TRUE(tool.setParam("f", std::numeric_limits<float>::quiet_NaN()));
    EXPECT_TRUE(tool.getParam("f", value));
    EXPECT_TRUE(std::isnan(value));
}

// A value of the wrong kind for a known name is refused without conversion, without any hook call
// and without a log line; a type byte of 9 matches no kind.
TEST(DescriptorStore, RefusesOtherKindsWithoutConversion) {
    StoreTool tool;
    tool.registerParam(intParam("i", -100, 100, 5));
    tool.registerParam(floatParam("f", -100, 100, 1.5f));
    tool.registerParam(boolParam("b"));
    tool.registerParam(stringParam("s", "keep"));
    tool.registerParam({"bad_type", 9, "", "", IntSpec{0, 10, 1}});

    {
        ToolLog log;
        EXPECT_FALSE(tool.setParam("i", 1.5f));
        EXPECT_FALSE(tool.setParam("i", true));
        EXPECT_FALSE(tool.setParam("i", "7"));
        EXPECT_FALSE(tool.setParam("f", 2));
        EXPECT_FALSE(tool.setParam("b", 1));
        EXPECT_FALSE(tool.setParam("s", 1));
        EXPECT_FALSE(tool.setParam("bad_type", 1));
        EXPECT_EQ(log.text(), "") << "refusals of a known name are silent";
    }
    EXPECT_TRUE(tool.changes.empty());
    EXPECT_EQ(tool.get("i"), ParamValue(5));
    EXPECT_EQ(tool.get("f"), ParamValue(1.5f));

    // A getter of the wrong kind does log "not implemented" and leaves the caller's variable as it
    // was.
    ToolLog log;
    float f = 99;
    std::string s = "untouched";
    EXPECT_FALSE(tool.getParam("i", f));
    EXPECT_FALSE(tool.getParam("i", s));
    EXPECT_EQ(f, 99);
    EXPECT_EQ(s, "untouched");
    EXPECT_EQ(occurrences(log.text(), "Get float parameter 'i' not implemented"), 1);
    EXPECT_EQ(occurrences(log.text(), "Get string parameter 'i' not implemented"), 1);
}

// Enum text must equal one of the options exactly, with case and spaces counting; a STRING
// parameter accepts any text, including "".
TEST(DescriptorStore, EnumTextMustBeAnOption) {
    StoreTool tool;
    tool.registerParam(enumParam("mode", {"ROI", "RONI"}, "ROI"));
    tool.registerParam(enumParam("none", {}, ""));
    tool.registerParam(stringParam("free", "x"));

    EXPECT_TRUE(tool.setParam("mode", "RONI"));
    // Only "RONI" was accepted, so changes holds a single entry.
    for (const char* refused : {"roni", "Roni", "RON", "RONI ", ""}) {
        EXPECT_FALSE(tool.setParam("mode", refused)) << refused;
    }
    std::string value;
    EXPECT_TRUE(tool.getParam("mode", value));
    EXPECT_EQ(value, "RONI");
    EXPECT_EQ(tool.changes.size(), 1u);

    // An enum with no options refuses every text, even "".
    EXPECT_FALSE(tool.setParam("none", ""));
    EXPECT_TRUE(tool.setParam("free", ""));
    EXPECT_TRUE(tool.getParam("free", value));
    EXPECT_EQ(value, "");
}

// A refused hook makes the write answer false and leaves the cached 10.
TEST(DescriptorStore, RefusedChangeRestoresTheOldValue) {
    StoreTool tool;
    tool.registerParam(intParam("x", 0, 100, 10));
    tool.accept_changes = false;
    EXPECT_FALSE(tool.setParam("x", 42));
    ASSERT_EQ(tool.changes.size(), 1u);
    EXPECT_EQ(tool.changes[0].old_value, ParamValue(10));
    EXPECT_EQ(tool.changes[0].new_value, ParamValue(42));
    EXPECT_EQ(tool.get("x"), ParamValue(10));

    // A hook that throws leaves the value the device still has.
    tool.change_throws = true;
    EXPECT_THROW(tool.setParam("x", 43), std::runtime_error);
    EXPECT_EQ(tool.get("x"), ParamValue(10));
    tool.change_throws = false;

    // The hook runs on every accepted write, also when nothing changes.
    tool.accept_changes = true;
    // Counting gives four hook calls: the refused 42, the throwing 43 and two writes of 10 that
    // change nothing.
    EXPECT_TRUE(tool.setParam("x", 10));
    EXPECT_TRUE(tool.setParam("x", 10));
    EXPECT_EQ(tool.changes.size(), 4u);
}

// The device value is returned but not cached: once it is cleared, the read gives the default
// again.
TEST(DescriptorStore, DeviceReadWinsButLeavesTheCache) {
    StoreTool tool;
    tool.registerParam(intParam("x", 0, 100, 10));
    tool.device_value.emplace(std::in_place_type<int>, 77);
    int value = 0;
    EXPECT_TRUE(tool.getParam("x", value));
    EXPECT_EQ(value, 77);
    tool.device_value.reset();
    EXPECT_TRUE(tool.getParam("x", value));
    EXPECT_EQ(value, 10);

    // A read of another kind than the accessor's is a failed read.
    tool.device_value.emplace(std::in_place_type<float>, 1.0f);
    ToolLog log;
    // A device value of float kind does not satisfy an int read, so the read fails, logs, and
    // leaves the caller's 10.
    EXPECT_FALSE(tool.getParam("x", value));
    EXPECT_EQ(value, 10);
    EXPECT_EQ(occurrences(log.text(), "Get int parameter 'x' not implemented"), 1);
}

// Replaces the float and string writes, as the callback-routed tools do.
class OverridingTool : public StoreTool {
public:
    using CameraTool::setParam;
    // Declaring any setParam here hides every base overload of that name, which is why the
    // using-declaration brings the others back.
    bool setParam(std::string name, const float& value) override {
        floats.emplace_back(name, value);
        return true;
    }
    bool setParam(std::string name, const std::string& value) override {
        strings.emplace_back(name, value);
        return false;
    }
    std::vector<std::pair<std::string, float>> floats;
    std::vector<std::pair<std::string, std::string>> strings;
};

// A double is converted to float and passed to the virtual float form, so an override receives it;
// the text form likewise goes through the virtual string form.
TEST(DescriptorStore, DoubleAndTextWritesGoThroughTheVirtualForms) {
    StoreTool plain;
    plain.registerParam(floatParam("f", 0, 10));
    EXPECT_TRUE(plain.setParam("f", 2.5));
    EXPECT_EQ(plain.get("f"), ParamValue(2.5f));
    // 0.1 has no exact float, so the stored value is the float nearest to it.
    EXPECT_TRUE(plain.setParam("f", 0.1));  // rounded to the nearest float
    EXPECT_EQ(plain.get("f"), ParamValue(0.1f));

    OverridingTool tool;
    EXPECT_TRUE(tool.setParam("f", 2.5));
    EXPECT_FALSE(tool.setParam("s", "text"));
    CameraTool& base = tool;
    // Called through the base reference, the double 1e300 still reaches the override, which
    // records an infinite float.
    EXPECT_TRUE(base.setParam("g", 1e300));
    ASSERT_EQ(tool.floats.size(), 2u);
    EXPECT_EQ(tool.floats[0], std::make_pair(std::string("f"), 2.5f));
    EXPECT_EQ(tool.floats[1].first, "g");
    EXPECT_TRUE(std::isinf(tool.floats[1].second));
    ASSERT_EQ(tool.strings.size(), 1u);
    EXPECT_EQ(tool.strings[0], std::make_pair(std::string("s"), std::string("text")));

    // The null text throws while it is being turned into a std::string, before the override can
    // record it.
    const char* null_text = nullptr;
    try {
        tool.setParam("s", null_text);
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "basic_string: construction from null is not valid");
    }
    EXPECT_EQ(tool.strings.size(), 1u);
}

// Both entries are kept, but lookup by name stops at the first, so the second "x" can never be
// reached.
TEST(DescriptorStore, DuplicateNamesReachOnlyTheFirst) {
    StoreTool tool;
    tool.registerParam(intParam("x", 0, 10, 1));
    tool.registerParam(intParam("x", 0, 10, 2));
    EXPECT_EQ(tool.descriptors().size(), 2u);
    EXPECT_EQ(tool.findParamIndex("x"), std::optional<uint8_t>(0));
    EXPECT_TRUE(tool.setParam("x", 5));
    ASSERT_EQ(tool.changes.size(), 1u);
    EXPECT_EQ(tool.changes[0].index, 0);
    EXPECT_EQ(tool.get("x"), ParamValue(5));
}

// Indices are uint8_t, so 256 parameters (0 to 255) fit and a 257th is refused.
TEST(DescriptorStore, RefusesParameter257) {
    StoreTool tool;
    for (int i = 0; i < 256; ++i) tool.registerParam(intParam("p" + std::to_string(i), 0, 1000, i));
    EXPECT_EQ(tool.findParamIndex("p255"), std::optional<uint8_t>(255));
    {
        ToolLog log;
        // The refusal logs a line that names the rejected parameter, and the parameters already
        // stored are left intact.
        tool.registerParam(intParam("p256", 0, 1000, 256));
        EXPECT_EQ(occurrences(log.text(), "p256"), 1) << log.text();
    }
    EXPECT_EQ(tool.descriptors().size(), 256u);
    EXPECT_FALSE(tool.findParamIndex("p256"));
    EXPECT_FALSE(tool.get("p256"));
    EXPECT_TRUE(tool.setParam("p255", 7));
    EXPECT_EQ(tool.changes.back().index, 255);
    EXPECT_EQ(tool.get("p0"), ParamValue(0));
}

// Registration accepts a spec that does not match the type, but the first write throws
// bad_variant_access, before onParamChanged runs.
TEST(DescriptorStore, SpecThatDoesNotFitItsTypeThrowsOnWrite) {
    StoreTool tool;
    tool.registerParam({"x", static_cast<uint8_t>(ToolParameterType::INT), "", "", BoolSpec{true}});
    tool.registerParam({"e", static_cast<uint8_t>(ToolParameterType::ENUM), "", "", StringSpec{"a"}});
    EXPECT_THROW(tool.set("x", ParamValue(1)), std::bad_variant_access);
    EXPECT_THROW(tool.set("e", ParamValue(std::string("a"))), std::bad_variant_access);
    EXPECT_TRUE(tool.changes.empty());
}

// toJson reads each parameter through onParamRead exactly once, which gives four reads; with no
// device value, each falls back to its cached default.
TEST(DescriptorStore, ToJsonReadsEveryParameterOnce) {
    StoreTool tool;
    tool.registerParam(stringParam("zeta", "z"));
    tool.registerParam(intParam("alpha", -10, 10, -3));
    tool.registerParam(floatParam("mid", 0, 1, 0.5f));
    tool.registerParam(boolParam("beta", true));
    const nlohmann::json json = tool.toJson();
    EXPECT_EQ(tool.reads, 4);
    // The keys come out sorted because nlohmann::json objects are ordered by key, not by
    // registration order.
    EXPECT_EQ(json.dump(), R"({"alpha":-3,"beta":true,"mid":0.5,"zeta":"z"})");
    EXPECT_TRUE(json["alpha"].is_number_integer());
    EXPECT_TRUE(json["mid"].is_number_float());
}

// fromJson assigns a member only when its JSON type fits the parameter's kind, ignores names it
// does not know, and still answers true.
TEST(DescriptorStore, FromJsonAssignsOnlyFittingMembers) {
    StoreTool tool;
    tool.registerParam(intParam("x", -1000, 1000, 1));
    tool.registerParam(floatParam("f", -1000, 1000, 0.5f));
    tool.registerParam(boolParam("b"));
    tool.registerParam(enumParam("e", {"A", "B"}, "A"));
    tool.registerParam(stringParam("s", "s"));
    tool.registerParam(intParam("0", -1000, 1000, 0));
    tool.registerParam(intParam("wide", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));

    // 7.9 is not an integer, so x keeps its default of 1.
    EXPECT_TRUE(tool.fromJson(nlohmann::json::parse(R"({"x": 7.9})")));
    EXPECT_EQ(tool.get("x"), ParamValue(1));
    EXPECT_TRUE(tool.fromJson(nlohmann::json::parse(R"({"x": 7, "nothing": 3})")));
    EXPECT_EQ(tool.get("x"), ParamValue(7));

    EXPECT_TRUE(tool.fromJson(nlohmann::json::parse(
        R"({"f": 3, "b": 1, "e": "C", "s": 5, "x": "8", "wide": 4294967301})")));
    EXPECT_EQ(tool.get("f"), ParamValue(3.0f));
    EXPECT_EQ(tool.get("b"), ParamValue(false));
    EXPECT_EQ(tool.get("e"), ParamValue(std::string("A")));
    EXPECT_EQ(tool.get("s"), ParamValue(std::string("s")));
    EXPECT_EQ(tool.get("x"), ParamValue(7));
    // 4294967301 is 2^32 + 5, and the low 32 bits leave 5, which lies within wide's full int
    // range.
    EXPECT_EQ(tool.get("wide"), ParamValue(5)) << "the low 32 bits";

    EXPECT_TRUE(tool.fromJson(nlohmann::json::parse(R"({"f": -2.25, "b": true, "e": "B", "s": "", "wide": -2})")));
    EXPECT_EQ(tool.get("f"), ParamValue(-2.25f));
    EXPECT_EQ(tool.get("b"), ParamValue(true));
    EXPECT_EQ(tool.get("e"), ParamValue(std::string("B")));
    EXPECT_EQ(tool.get("s"), ParamValue(std::string("")));
    EXPECT_EQ(tool.get("wide"), ParamValue(-2));

    // An array's items are keyed "0", "1", ...; null has none.
    EXPECT_TRUE(tool.fromJson(nlohmann::json::parse("[42, 43]")));
    EXPECT_EQ(tool.get("0"), ParamValue(42));
    const size_t writes = tool.changes.size();
    // null and a bare number have no members, so no parameter is written and the change count
    // stays the same.
    EXPECT_TRUE(tool.fromJson(nlohmann::json()));
    EXPECT_TRUE(tool.fromJson(nlohmann::json(5)));
    EXPECT_EQ(tool.changes.size(), writes);
}

// Both tools register the same parameters, so every key that source writes out is one that target
// accepts.
TEST(DescriptorStore, JsonRoundTrip) {
    StoreTool source;
    StoreTool target;
    for (StoreTool* tool : {&source, &target}) {
        tool->registerParam(intParam("x", -10, 10));
        tool->registerParam(floatParam("f", -10, 10));
        tool->registerParam(boolParam("b"));
        tool->registerParam(enumParam("e", {"A", "B"}, "A"));
    }
    source.setParam("x", -4);
    source.setParam("f", 1.25f);
    source.setParam("b", true);
    source.setParam("e", "B");
    // The comparison goes through toJson on both sides, so it checks values as read back through
    // onParamRead, not the caches directly.
    EXPECT_TRUE(target.fromJson(source.toJson()));
    EXPECT_EQ(target.toJson(), source.toJson());
}

}  // namespace
}  // namespace quorvix
