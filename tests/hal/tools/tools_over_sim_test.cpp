// The three tools over the simulated camera's register file, through the USB
// device link: what they write, read back from the sensor's side.
#include <quorvix/hal/tools/biases/imx636_biases.h>
#include <quorvix/hal/tools/trigger/imx636_sync.h>
#include <quorvix/hal/tools/trigger/imx636_trigger_in.h>

#include "hal/tools/sim_tool_fixture.h"
#include "hal/tools/tool_test_support.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace quorvix {
namespace {

using test::occurrences;
using test::ToolLog;

// Every bias register the tool writes ends up holding this word with the code in its low byte.
// Setting bias_fo to 0 replaces the reset word 0x03A1E800 at 0x1004 with exactly this word.
constexpr uint32_t kBiasPattern = 0x11A10000;

using ToolsOverSimTest = test::SimToolTest;

// Offsets count from each bias's reset code. The tool reads those codes once, at construction (the
// six reads checked next), and reports each as the parameter's default.
TEST_F(ToolsOverSimTest, BiasOffsetsCountFromTheResetCodes) {
    Imx636Biases tool(controller_);
    EXPECT_EQ(accesses(), (std::vector<std::pair<bool, uint32_t>>{
                              {false, 0x1004}, {false, 0x100C}, {false, 0x1010},
                              {false, 0x1014}, {false, 0x1018}, {false, 0x1020}}));
    for (const char* name : {"bias_fo", "bias_hpf", "bias_diff_on", "bias_diff", "bias_diff_off", "bias_refr"}) {
        int offset = 99;
        EXPECT_TRUE(tool.getParam(name, offset)) << name;
        EXPECT_EQ(offset, 0) << name;
    }
    IntParameterInfo info;
    ASSERT_TRUE(tool.getParamInfo("bias_diff", info));
    EXPECT_EQ(info.default_value, 77);
    ASSERT_TRUE(tool.getParamInfo("bias_refr", info));
    EXPECT_EQ(info.default_value, 20);

    camera_->clearAccessLog();
    // Worked: bias_diff resets to 77, so offset 23 writes code 100, and bias_refr resets to 20, so
    // 235 writes 255. The request of 200 for bias_hpf ends up as code 120 and reads back as 120,
    // so for it the stored code is not simply baseline plus offset.
    EXPECT_TRUE(tool.setParam("bias_diff", 23));
    EXPECT_TRUE(tool.setParam("bias_hpf", 200));
    EXPECT_TRUE(tool.setParam("bias_refr", 235));
    // One write per call, in call order, and no read-back.
    EXPECT_EQ(accesses(), (std::vector<std::pair<bool, uint32_t>>{{true, 0x1014}, {true, 0x100C}, {true, 0x1020}}));
    EXPECT_EQ(camera_->peek(0x1014), (77u + 23) | kBiasPattern);
    EXPECT_EQ(camera_->peek(0x100C), 120u | kBiasPattern);
    EXPECT_EQ(camera_->peek(0x1020), 255u | kBiasPattern);
    int offset = 0;
    EXPECT_TRUE(tool.getParam("bias_hpf", offset));
    EXPECT_EQ(offset, 120);

    // The sensor changed behind the tool's back: reads follow it.
    camera_->poke(0x1014, kBiasPattern | 70);
    EXPECT_TRUE(tool.getParam("bias_diff", offset));
    // 70 minus the baseline 77.
    EXPECT_EQ(offset, -7);
}

// A refused code must not reach the bus at all: the log lines are counted, the access log stays
// empty and the reset words stay as they were.
TEST_F(ToolsOverSimTest, BiasCodeBelowZeroIsRefused) {
    Imx636Biases tool(controller_);
    camera_->clearAccessLog();
    ToolLog log;
    // Baseline 0: every negative offset of these would leave the byte.
    EXPECT_FALSE(tool.setParam("bias_fo", -1));
    EXPECT_FALSE(tool.setParam("bias_diff_on", -80));
    EXPECT_FALSE(tool.setParam("bias_diff_off", -30));
    EXPECT_EQ(occurrences(log.text(), "outside 0 to 255"), 3) << log.text();
    EXPECT_TRUE(accesses().empty()) << "nothing written";
    EXPECT_EQ(camera_->peek(0x1004), 0x03A1E800u);
    EXPECT_EQ(camera_->peek(0x1010), 0x01A16300u);
    int offset = 5;
    EXPECT_TRUE(tool.getParam("bias_fo", offset));
    EXPECT_EQ(offset, 0);
    // Offset 0 is the baseline itself and is accepted.
    EXPECT_TRUE(tool.setParam("bias_fo", 0));
    EXPECT_EQ(camera_->peek(0x1004), kBiasPattern);
}

// The offset the tool reports comes from the register, so a failed write leaves the earlier offset
// 10 visible.
TEST_F(ToolsOverSimTest, RefusedBiasWriteKeepsTheOffset) {
    Imx636Biases tool(controller_);
    ASSERT_TRUE(tool.setParam("bias_diff", 10));
    // Only the write-register command to 0x1014 fails; the rest of the traffic is untouched.
    sim::FrameFault fault{sim::FrameFaultKind::CommandFailed};
    fault.command = test::kCmdWriteRegister;
    fault.address = 0x1014;
    camera_->injectFrameFault(fault);
    EXPECT_FALSE(tool.setParam("bias_diff", -10));
    EXPECT_EQ(camera_->peek(0x1014), (77u + 10) | kBiasPattern);
    int offset = 0;
    EXPECT_TRUE(tool.getParam("bias_diff", offset));
    EXPECT_EQ(offset, 10);
}

// Bit 10 is the enable field. Each preset checks that set and clear leave the other 31 bits as
// they were: all ones around it, all zeros, and a mixed pattern.
TEST_F(ToolsOverSimTest, TriggerInTouchesOnlyItsBit) {
    constexpr uint32_t kEnable = 1u << 10;
    {
        Imx636TriggerIn tool(controller_);  // the reset value has the input on
        BoolParameterInfo info;
        ASSERT_TRUE(tool.getParamInfo("enable", info));
        EXPECT_TRUE(info.default_value);
        // One read of the trigger register at construction, and nothing else.
        EXPECT_EQ(accesses(), (std::vector<std::pair<bool, uint32_t>>{{false, 0x7004}}));
    }
    for (uint32_t preset : {~kEnable, kEnable, 0x5A5A5A5Au}) {
        camera_->poke(0x7004, preset);
        Imx636TriggerIn tool(controller_);
        EXPECT_TRUE(tool.setParam("enable", true));
        EXPECT_EQ(camera_->peek(0x7004), preset | kEnable) << std::hex << preset;
        bool enabled = false;
        EXPECT_TRUE(tool.getParam("enable", enabled));
        EXPECT_TRUE(enabled);
        EXPECT_TRUE(tool.setParam("enable", false));
        EXPECT_EQ(camera_->peek(0x7004), preset & ~kEnable) << std::hex << preset;
    }
}

// Each mode rewrites only low bits of 0x9008; the preset's bit 0 and the 100 in bits 10 to 4
// survive every step. dig_pad2_ctrl at 0x0044 changes only for SLAVE.
TEST_F(ToolsOverSimTest, SyncModesSetTheTimeBaseFields) {
    camera_->poke(0x9008, 0x641);  // time_base_enable on, Reserved_10_4 at its 100
    Imx636Sync tool(controller_);
    // Unlike the other two tools, constructing the sync tool touches no register.
    EXPECT_TRUE(accesses().empty());
    struct Step {
        const char* mode;
        uint32_t time_base_ctrl;
        uint32_t dig_pad2_ctrl;
    };
    const Step steps[] = {
        {"MASTER", 0x64F, 0xCCFCFCCF},
        {"STANDALONE", 0x645, 0xCCFCFCCF},  // pad_sync stays at 12
        {"SLAVE", 0x64B, 0xCCFFFCCF},
        {"MASTER", 0x64F, 0xCCFCFCCF},
    };
    for (const Step& step : steps) {
        EXPECT_TRUE(tool.setParam("mode", step.mode)) << step.mode;
        EXPECT_EQ(camera_->peek(0x9008), step.time_base_ctrl) << step.mode;
        EXPECT_EQ(camera_->peek(0x0044), step.dig_pad2_ctrl) << step.mode;
    }
    camera_->clearAccessLog();
    // Mode names are matched with their case: a lowercase name is refused before any access, and
    // the mode stays the last one set.
    EXPECT_FALSE(tool.setParam("mode", "slave"));
    EXPECT_TRUE(accesses().empty());
    std::string mode;
    EXPECT_TRUE(tool.getParam("mode", mode));
    EXPECT_EQ(mode, "MASTER");
}

// The tools keep what they need from the controller after the test releases its own pointer to it.
TEST_F(ToolsOverSimTest, ToolsOutliveTheClosedLink) {
    auto trigger = std::make_shared<Imx636TriggerIn>(controller_);
    auto biases = std::make_shared<Imx636Biases>(controller_);
    link_->close();
    controller_.reset();
    // The trigger tool still answers set and get, yet the register keeps 0x400 with bit 10 set.
    // The value read back therefore comes from the tool, not from the sensor.
    EXPECT_TRUE(trigger->setParam("enable", false));
    bool enabled = true;
    EXPECT_TRUE(trigger->getParam("enable", enabled));
    EXPECT_FALSE(enabled);
    // The bias tool needs the closed link for its write and reports failure.
    EXPECT_FALSE(biases->setParam("bias_diff", 1));
    EXPECT_EQ(camera_->peek(0x7004), 0x400u);
}

}  // namespace
}  // namespace quorvix
