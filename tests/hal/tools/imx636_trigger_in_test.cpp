/*
 * Checks the trigger-in tool, which controls bit 10 of one register through a single "enable"
 * parameter. At construction the tool reads that register once, logs the bit and takes it as the
 * parameter's default; a failed read gives a default of false. Setting the parameter is a
 * read-modify-write of that bit alone, made on every call and logged. A dead link still answers
 * true, while reading through it reports false. Other kinds of parameter and other names are
 * refused with one log line each, and destruction touches nothing.
 */
#include <quorvix/hal/tools/trigger/imx636_trigger_in.h>

#include "hal/tools/tool_rig.h"
#include "hal/tools/tool_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvix {
namespace {

using test::occurrences;
using test::ToolLog;
using test::ToolRig;

// kEnableBit is bit 10 of kTriggerIn, the only bit the tool may change.
constexpr uint32_t kTriggerIn = 0x7004;
constexpr uint32_t kEnableBit = 1u << 10;

TEST(TriggerIn, DefaultFollowsTheInputAtConstruction) {
    struct Case {
        const char* what;
        uint32_t preset;
        bool fail_read;
        bool expected;
    };
    // The "among other bits" cases show that only bit 10 decides the default, and the unreadable
    // case shows that a failed read counts as off.
    const Case cases[] = {
        {"on", kEnableBit, false, true},
        {"on among other bits", 0xFFFFFFFF, false, true},
        {"off", 0, false, false},
        {"off among other bits", ~kEnableBit, false, false},
        {"unreadable", kEnableBit, true, false},
    };
    for (const Case& c : cases) {
        ToolRig rig;
        rig.link->poke(kTriggerIn, c.preset);
        // Set before construction, because the tool reads the register only while being built.
        if (c.fail_read) rig.link->failReads(kTriggerIn);
        ToolLog log;
        Imx636TriggerIn tool(rig.controller);
        EXPECT_EQ(occurrences(log.text(), std::string("Trigger in get enable: ") + (c.expected ? "1" : "0")), 1)
            << c.what << "\n"
            << log.text();
        EXPECT_EQ(test::lineCount(log.text()), 1) << c.what;
        EXPECT_EQ(rig.exchanges(), (std::vector<std::pair<bool, uint32_t>>{{false, kTriggerIn}})) << c.what;
        EXPECT_EQ(rig.link->peek(kTriggerIn), c.preset) << c.what;

        BoolParameterInfo info;
        ASSERT_TRUE(tool.getParamInfo("enable", info)) << c.what;
        // The default in the parameter's record is the value read at construction.
        EXPECT_EQ(info.default_value, c.expected) << c.what;
    }
}

TEST(TriggerIn, SetTouchesOnlyItsBit) {
    // Every other bit of each preset must survive both setting and clearing the enable bit.
    for (uint32_t preset : {0u, ~kEnableBit, kEnableBit, 0xFFFFFFFFu, 0x12345678u}) {
        ToolRig rig;
        rig.link->poke(kTriggerIn, preset);
        Imx636TriggerIn tool(rig.controller);
        bool enabled = false;
        EXPECT_TRUE(tool.setParam("enable", true));
        EXPECT_EQ(rig.link->peek(kTriggerIn), preset | kEnableBit) << std::hex << preset;
        EXPECT_TRUE(tool.getParam("enable", enabled));
        EXPECT_TRUE(enabled);
        EXPECT_TRUE(tool.setParam("enable", false));
        EXPECT_EQ(rig.link->peek(kTriggerIn), preset & ~kEnableBit) << std::hex << preset;
        EXPECT_TRUE(tool.getParam("enable", enabled));
        EXPECT_FALSE(enabled);
    }
}

// Two identical sets give two read-write pairs and two log lines, so the tool never skips a write
// as redundant.
TEST(TriggerIn, SetWritesEveryTimeAndLogs) {
    ToolRig rig;
    Imx636TriggerIn tool(rig.controller);
    rig.link->clearLog();
    ToolLog log;
    EXPECT_TRUE(tool.setEnable(true));
    EXPECT_TRUE(tool.setEnable(true));
    EXPECT_EQ(occurrences(log.text(), "Trigger in set enable: 1"), 2);
    EXPECT_EQ(rig.exchanges(), (std::vector<std::pair<bool, uint32_t>>{
                                   {false, kTriggerIn}, {true, kTriggerIn}, {false, kTriggerIn}, {true, kTriggerIn}}));
}

// The register holds the bit set, yet through a dead link set answers true and get answers true
// with false, logging "get enable: 0".
TEST(TriggerIn, DeadLinkStillAnswersTrue) {
    ToolRig rig;
    rig.link->poke(kTriggerIn, kEnableBit);
    Imx636TriggerIn tool(rig.controller);
    rig.link->setConnected(false);
    ToolLog log;
    EXPECT_TRUE(tool.setParam("enable", true));
    bool enabled = true;
    EXPECT_TRUE(tool.getParam("enable", enabled));
    EXPECT_FALSE(enabled);
    EXPECT_EQ(occurrences(log.text(), "Trigger in set enable: 1"), 1);
    EXPECT_EQ(occurrences(log.text(), "Trigger in get enable: 0"), 1);
}

TEST(TriggerIn, OtherKindsAndNamesAreRefusedWithALine) {
    ToolRig rig;
    Imx636TriggerIn tool(rig.controller);
    rig.link->clearLog();

    ToolLog log;
    // The string record starts as "keep" to show that a refused request leaves it untouched.
    StringParameterInfo text{"keep", nullptr, nullptr};
    EXPECT_FALSE(tool.getParamInfo("enable", text));
    EXPECT_EQ(text.default_value, "keep");
    std::string s;
    EXPECT_FALSE(tool.getParam("enable", s));
    // The capitalised name is not found: parameter names are case-sensitive.
    EXPECT_FALSE(tool.setParam("Enable", true));
    EXPECT_EQ(occurrences(log.text(), "Parameter enable is not of type STRING"), 2);
    EXPECT_EQ(occurrences(log.text(), "Parameter enable is not of type ENUM"), 1);
    EXPECT_EQ(occurrences(log.text(), "Parameter Enable not found"), 1);
    // No refusal reaches the sensor.
    EXPECT_TRUE(rig.exchanges().empty());
}

TEST(TriggerIn, DestructionReleasesTheControllerAndTouchesNothing) {
    ToolRig rig;
    auto tool = std::make_shared<Imx636TriggerIn>(rig.controller);
    rig.link->clearLog();
    // Two holders, the rig and the tool; the count drops back to 1 once the tool is gone.
    EXPECT_EQ(rig.controller.use_count(), 2);
    tool.reset();
    EXPECT_EQ(rig.controller.use_count(), 1);
    EXPECT_TRUE(rig.exchanges().empty());
}

}  // namespace
}  // namespace quorvix
