/*
 * Checks the tool that switches the sensor between STANDALONE, MASTER and SLAVE through its single
 * "mode" parameter. Each mode is programmed by read-modify-writes on the time-base control
 * register, and the external modes also rewrite the pad's sync field. The tests build the tool on
 * a rig's controller and read the registers back through the rig's link. They check which
 * registers each mode writes and in what order, that other spellings are refused, and that a dead
 * link still changes the stored mode. They also check that the description stays fixed and that
 * destruction touches no register.
 */
#include <quorvix/hal/tools/trigger/imx636_sync.h>

#include "hal/tools/tool_rig.h"
#include "hal/tools/tool_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvix {
namespace {

using test::bits;
using test::occurrences;
using test::ToolLog;
using test::ToolRig;

// The register addresses the tool is expected to touch; kPadSyncMask covers bits 16 to 19, the
// span readBack reports as pad_sync.
constexpr uint32_t kTimeBaseCtrl = 0x9008;
constexpr uint32_t kDigPad2Ctrl = 0x0044;
constexpr uint32_t kPadSyncMask = 0xFu << 16;

// The decoded fields in the order readBack fills them, so expected values can be written as brace
// lists.
struct TimeBase {
    uint32_t time_base_mode, external_mode, external_mode_enable, reserved_10_4, pad_sync;
};

// Each bits call takes a first bit and a width: bits 1, 2 and 3 are single flags, bits 4 to 10
// form reserved_10_4, and pad_sync comes from the second register.
TimeBase readBack(const ToolRig& rig) {
    const uint32_t ctrl = rig.link->peek(kTimeBaseCtrl);
    return {bits(ctrl, 1, 1), bits(ctrl, 2, 1), bits(ctrl, 3, 1), bits(ctrl, 4, 7),
            bits(rig.link->peek(kDigPad2Ctrl), 16, 4)};
}

class SyncTest : public ::testing::Test {
protected:
    // Decoded, this preset is time_base_mode 0, external_mode 1, external_mode_enable 0,
    // reserved_10_4 5 and pad_sync 15, so every mode must at least change reserved_10_4 to 100;
    // clearing the log leaves only the tool's own exchanges.
    void SetUp() override {
        // time_base_enable on, other fields unlike any mode's, the pad's reset value.
        rig_.link->poke(kTimeBaseCtrl, 0xFFFFF801 | (5u << 4) | (1u << 2));
        rig_.link->poke(kDigPad2Ctrl, 0xCCFFFCCF);
        rig_.link->clearLog();
    }
    ToolRig rig_;
};

TEST_F(SyncTest, StartsStandaloneWithoutTouchingTheSensor) {
    Imx636Sync tool(rig_.controller);
    std::string mode;
    EXPECT_TRUE(tool.getParam("mode", mode));
    EXPECT_EQ(mode, "STANDALONE");
    EXPECT_TRUE(rig_.exchanges().empty());
}

// Runs of several steps test transitions. MASTER then STANDALONE keeps pad_sync at 12 because
// STANDALONE leaves the pad register alone.
TEST_F(SyncTest, ModesProgramTheTimeBase) {
    struct Step {
        const char* mode;
        TimeBase expected;
    };
    // Each run starts from the preset; pad_sync is written only for the external modes.
    const std::vector<std::vector<Step>> runs = {
        {{"MASTER", {1, 1, 1, 100, 12}}},
        {{"SLAVE", {1, 0, 1, 100, 15}}},
        {{"STANDALONE", {0, 1, 0, 100, 15}}},
        {{"MASTER", {1, 1, 1, 100, 12}}, {"STANDALONE", {0, 1, 0, 100, 12}}},
        {{"SLAVE", {1, 0, 1, 100, 15}}, {"MASTER", {1, 1, 1, 100, 12}}, {"SLAVE", {1, 0, 1, 100, 15}}},
    };
    for (const auto& run : runs) {
        // A fresh rig per run, so each run starts from the same preset rather than from the
        // previous run's last mode.
        ToolRig rig;
        rig.link->poke(kTimeBaseCtrl, 0xFFFFF801 | (5u << 4) | (1u << 2));
        rig.link->poke(kDigPad2Ctrl, 0xCCFFFCCF);
        Imx636Sync tool(rig.controller);
        for (const Step& step : run) {
            EXPECT_TRUE(tool.setParam("mode", std::string(step.mode))) << step.mode;
            const TimeBase got = readBack(rig);
            EXPECT_EQ(got.time_base_mode, step.expected.time_base_mode) << step.mode;
            EXPECT_EQ(got.external_mode, step.expected.external_mode) << step.mode;
            EXPECT_EQ(got.external_mode_enable, step.expected.external_mode_enable) << step.mode;
            EXPECT_EQ(got.reserved_10_4, step.expected.reserved_10_4) << step.mode;
            EXPECT_EQ(got.pad_sync, step.expected.pad_sync) << step.mode;
            // The tool's fields only: time_base_enable and the bits above stay.
            EXPECT_EQ(rig.link->peek(kTimeBaseCtrl) & 0xFFFFF801, 0xFFFFF801u) << step.mode;
            // The pad register must keep every bit except the four sync bits.
            EXPECT_EQ(rig.link->peek(kDigPad2Ctrl) & ~kPadSyncMask, 0xCCFFFCCF & ~kPadSyncMask) << step.mode;
            std::string mode;
            EXPECT_TRUE(tool.getParam("mode", mode));
            EXPECT_EQ(mode, step.mode);
        }
    }
}

TEST_F(SyncTest, WritesInOrderAndAgainForTheSameMode) {
    Imx636Sync tool(rig_.controller);
    // Each pair is (is write, address): four read-then-write pairs on the time-base register, then
    // one on the pad register.
    const std::vector<std::pair<bool, uint32_t>> master = {
        {false, kTimeBaseCtrl}, {true, kTimeBaseCtrl}, {false, kTimeBaseCtrl}, {true, kTimeBaseCtrl},
        {false, kTimeBaseCtrl}, {true, kTimeBaseCtrl}, {false, kTimeBaseCtrl}, {true, kTimeBaseCtrl},
        {false, kDigPad2Ctrl},  {true, kDigPad2Ctrl}};
    EXPECT_TRUE(tool.setMode("MASTER"));
    EXPECT_EQ(rig_.exchanges(), master);
    rig_.link->clearLog();
    // Choosing the current mode again repeats the full sequence; the tool does not skip writes
    // when nothing changes.
    EXPECT_TRUE(tool.setMode("MASTER"));
    EXPECT_EQ(rig_.exchanges(), master);
    rig_.link->clearLog();
    EXPECT_TRUE(tool.setMode("STANDALONE"));
    // Eight exchanges are the four time-base read-modify-writes with no pad access.
    EXPECT_EQ(rig_.exchanges().size(), 8u);
}

TEST_F(SyncTest, RefusesOtherSpellings) {
    Imx636Sync tool(rig_.controller);
    ASSERT_TRUE(tool.setParam("mode", "SLAVE"));
    rig_.link->clearLog();
    // Matching is exact and case-sensitive, so the empty string and a trailing space are refused
    // too.
    for (const char* mode : {"master", "Master", "slave", "Standalone", "", "MASTER "}) {
        // A fresh capture each iteration, so each refusal is checked for exactly its own two
        // lines.
        ToolLog log;
        EXPECT_FALSE(tool.setParam("mode", mode)) << mode;
        const std::string& text = log.text();
        const size_t info = text.find(std::string("Set mode: ") + mode);
        const size_t error = text.find(std::string("unknown mode: ") + mode);
        ASSERT_NE(info, std::string::npos) << text;
        ASSERT_NE(error, std::string::npos) << text;
        // The echo of the request is logged before the error.
        EXPECT_LT(info, error);
        EXPECT_EQ(test::lineCount(text), 2);
        std::string current;
        EXPECT_TRUE(tool.getMode(current));
        EXPECT_EQ(current, "SLAVE");
    }
    // A refused mode causes no register traffic at all.
    EXPECT_TRUE(rig_.exchanges().empty());
}

// With the link down, setParam still answers true and getParam reports the new mode, so the stored
// mode can differ from what the sensor holds.
TEST_F(SyncTest, DeadLinkStillAdoptsTheMode) {
    Imx636Sync tool(rig_.controller);
    rig_.link->setConnected(false);
    EXPECT_TRUE(tool.setParam("mode", "MASTER"));
    std::string mode;
    EXPECT_TRUE(tool.getParam("mode", mode));
    EXPECT_EQ(mode, "MASTER");
}

// The description stays as the mode changes; the record routes to the tool.
TEST_F(SyncTest, TheDescriptionStaysAndTheRecordRoutesToTheTool) {
    Imx636Sync tool(rig_.controller);
    const ToolInfo before = tool.getToolInfo();
    ASSERT_TRUE(tool.setMode("SLAVE"));
    const ToolInfo after = tool.getToolInfo();
    EXPECT_EQ(after.tool_name, before.tool_name);
    EXPECT_EQ(after.parameter_names, before.parameter_names);
    EXPECT_EQ(after.description, before.description);

    // The record's getter and setter act on the live tool, so calling the setter on the record
    // changes the mode that getParam reports.
    EnumParameterInfo info;
    ASSERT_TRUE(tool.getParamInfo("mode", info));
    std::string through_copy;
    ASSERT_TRUE(info.getter(through_copy));
    EXPECT_EQ(through_copy, "SLAVE");
    EXPECT_TRUE(info.setter("MASTER"));
    std::string mode;
    EXPECT_TRUE(tool.getParam("mode", mode));
    EXPECT_EQ(mode, "MASTER");

    ToolLog log;
    int as_int = 42;
    // A request of the wrong type answers false, leaves the output at 42 and logs one line.
    // find_param with the right type logs nothing, which keeps the total at one line.
    EXPECT_FALSE(tool.getParam("mode", as_int));
    EXPECT_EQ(as_int, 42);
    EXPECT_TRUE(tool.find_param("mode", ToolParameterType::ENUM));
    EXPECT_EQ(test::lineCount(log.text()), 1);
    EXPECT_EQ(occurrences(log.text(), "Parameter mode is not of type INT"), 1);
}

TEST_F(SyncTest, ServesTheCameraToolInterfaceAndLeavesQuietly) {
    // Driven through the CameraTool base, so the same refusals and getters must work through the
    // interface.
    std::shared_ptr<CameraTool> tool = std::make_shared<Imx636Sync>(rig_.controller);
    EXPECT_TRUE(tool->setParam("mode", "MASTER"));
    {
        ToolLog log;
        EXPECT_FALSE(tool->setParam("mode", 2.5));
        EXPECT_EQ(occurrences(log.text(), "Parameter mode is not of type FLOAT"), 1);
    }
    std::string mode;
    EXPECT_TRUE(tool->getParam("mode", mode));
    EXPECT_EQ(mode, "MASTER");
    rig_.link->clearLog();
    // This was the only holder of the tool; a use count of 1 afterwards shows the tool released
    // its controller, and its destruction made no exchanges.
    tool.reset();
    EXPECT_EQ(rig_.controller.use_count(), 1);
    EXPECT_TRUE(rig_.exchanges().empty());
}

}  // namespace
}  // namespace quorvix
