/*
 * Tests the six-bias tool over a register rig whose link logs each read and write. At construction
 * the tool reads a baseline code from each bias register. Each name then holds a signed offset,
 * clamped to that name's range, and a set writes the whole register as baseline plus offset in the
 * low byte, ORed with the fixed pattern 0x11A10000. A get reads the register back and subtracts
 * the baseline, and it falls back to the cached offset only when the read fails. A code outside
 * 0..255 is refused and nothing is written.
 */
#include <quorvix/hal/tools/biases/imx636_biases.h>

#include "hal/tools/tool_rig.h"
#include "hal/tools/tool_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace quorvix {
namespace {

using test::occurrences;
using test::ToolLog;
using test::ToolRig;

// The three arrays are matched by index: name i lives at kAddresses[i] and starts from baseline
// kCodes[i].
constexpr std::array<const char*, 6> kNames = {"bias_fo",   "bias_hpf",      "bias_diff_on",
                                               "bias_diff", "bias_diff_off", "bias_refr"};
constexpr std::array<uint32_t, 6> kAddresses = {0x1004, 0x100C, 0x1010, 0x1014, 0x1018, 0x1020};
// Mid-range codes, with upper bits unlike the pattern the tool writes.
constexpr std::array<uint32_t, 6> kCodes = {0x50, 0x40, 0x60, 0x4D, 0x70, 0x14};
constexpr uint32_t kPattern = 0x11A10000;

class BiasesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each register is seeded with its code under upper bits 0x03A1E8, so a write that kept
        // the old upper bits would not match kPattern.
        for (size_t i = 0; i < kAddresses.size(); ++i) rig_.link->poke(kAddresses[i], 0x03A1E800 | kCodes[i]);
    }
    // Clears the link log after construction, so a test sees only the exchanges its own calls
    // make.
    std::shared_ptr<Imx636Biases> build() {
        auto tool = std::make_shared<Imx636Biases>(rig_.controller);
        rig_.link->clearLog();
        return tool;
    }

    ToolRig rig_;
};

TEST_F(BiasesTest, ConstructionReadsTheSixBaselinesAndWritesNothing) {
    rig_.link->clearLog();
    Imx636Biases tool(rig_.controller);
    std::vector<std::pair<bool, uint32_t>> expected;
    // Construction reads each of the six addresses once, in array order, and writes nothing.
    for (uint32_t address : kAddresses) expected.emplace_back(false, address);
    EXPECT_EQ(rig_.exchanges(), expected);

    for (const char* name : kNames) {
        int offset = 99;
        EXPECT_TRUE(tool.getParam(name, offset)) << name;
        EXPECT_EQ(offset, 0) << name;
    }

    // The getter is set in advance to check that getParamInfo fills only the data fields. min and
    // max are offset limits, while default_value is the absolute baseline, 0x4D for bias_diff.
    IntParameterInfo info;
    info.getter = [](int& v) { return v = 1, true; };
    ASSERT_TRUE(tool.getParamInfo("bias_diff", info));
    EXPECT_EQ(info.min, -25);
    EXPECT_EQ(info.max, 23);
    EXPECT_EQ(info.default_value, 0x4D) << "the absolute baseline code";
    EXPECT_EQ(info.unit, "%");
    EXPECT_TRUE(info.getter) << "callables are left as they were";
    EXPECT_FALSE(info.setter);
}

TEST_F(BiasesTest, WritesTheWholeRegisterWithTheFixedPattern) {
    auto tool = build();
    // 200 is clamped to 120 and written without a read first, giving (0x40 + 120) | kPattern =
    // 0xB8 | 0x11A10000.
    EXPECT_TRUE(tool->setParam("bias_hpf", 200));  // clamped to 120
    EXPECT_EQ(rig_.exchanges(), (std::vector<std::pair<bool, uint32_t>>{{true, 0x100C}})) << "no read before";
    EXPECT_EQ(rig_.link->peek(0x100C), (0x40u + 120) | kPattern);
    int offset = 0;
    EXPECT_TRUE(tool->getParam("bias_hpf", offset));
    EXPECT_EQ(offset, 120);

    struct Case {
        const char* name;
        int given, stored;
    };
    // Out-of-range offsets are clamped per name, for example bias_fo to −20..0, bias_diff to
    // −25..23 and bias_refr up to 235. In-range values are kept.
    const Case cases[] = {
        {"bias_fo", 5, 0},        {"bias_fo", -100, -20},   {"bias_diff_on", -80, -80}, {"bias_diff_on", 146, 145},
        {"bias_diff", -30, -25},  {"bias_diff", 23, 23},    {"bias_diff_off", 50, 50},  {"bias_refr", -20, -20},
        {"bias_refr", 300, 235},  {"bias_hpf", -1, 0},
    };
    for (const Case& c : cases) {
        const size_t index = std::find(kNames.begin(), kNames.end(), std::string(c.name)) - kNames.begin();
        EXPECT_TRUE(tool->setParam(c.name, c.given)) << c.name << " " << c.given;
        EXPECT_EQ(rig_.link->peek(kAddresses[index]), (kCodes[index] + c.stored) | kPattern) << c.name;
        EXPECT_TRUE(tool->getParam(c.name, offset));
        EXPECT_EQ(offset, c.stored) << c.name << " " << c.given;
    }
}

TEST_F(BiasesTest, ReadsFollowTheRegisterNotTheCache) {
    auto tool = build();
    // Only the low byte counts as the code: upper bits of 0xFFFFFF are ignored, and 0x70 + 17
    // reads as offset 17.
    rig_.link->poke(0x1018, 0xFFFFFF00 | (kCodes[4] + 17));
    int offset = 0;
    EXPECT_TRUE(tool->getParam("bias_diff_off", offset));
    EXPECT_EQ(offset, 17);
    rig_.link->poke(0x1018, kCodes[4] - 5);
    EXPECT_TRUE(tool->getParam("bias_diff_off", offset));
    EXPECT_EQ(offset, -5);

    const nlohmann::json json = tool->toJson();
    EXPECT_EQ(json["bias_diff_off"], -5);
    EXPECT_EQ(json.size(), 6u);
    // toJson reads each of the six registers once, so two gets plus six reads give 8 exchanges.
    EXPECT_EQ(rig_.exchanges().size(), 2u + 6u);
}

TEST_F(BiasesTest, RefusesOtherKindsAndUnknownNames) {
    auto tool = build();
    // Only int values are accepted for a bias, and refused kinds reach the link not at all.
    EXPECT_FALSE(tool->setParam("bias_fo", 1.0f));
    EXPECT_FALSE(tool->setParam("bias_fo", 1.0));
    EXPECT_FALSE(tool->setParam("bias_fo", true));
    EXPECT_FALSE(tool->setParam("bias_fo", "1"));
    EXPECT_TRUE(rig_.exchanges().empty());

    ToolLog log;
    float f = 0;
    EXPECT_FALSE(tool->getParam("bias_fo", f));
    EXPECT_FALSE(tool->setParam("bias_xx", 1));
    EXPECT_EQ(occurrences(log.text(), "Get float parameter 'bias_fo' not implemented"), 1);
    EXPECT_EQ(occurrences(log.text(), "Set int parameter 'bias_xx' not implemented"), 1);

    // An unknown name leaves the info untouched, so default_value is still 3.
    IntParameterInfo int_info{1, 2, 3, "u", nullptr, nullptr};
    EXPECT_FALSE(tool->getParamInfo("bias_xx", int_info));
    EXPECT_EQ(int_info.default_value, 3);
    EnumParameterInfo enum_info;
    FloatParameterInfo float_info;
    BoolParameterInfo bool_info;
    StringParameterInfo string_info;
    for (const char* name : kNames) {
        EXPECT_FALSE(tool->getParamInfo(name, enum_info));
        EXPECT_FALSE(tool->getParamInfo(name, float_info));
        EXPECT_FALSE(tool->getParamInfo(name, bool_info));
        EXPECT_FALSE(tool->getParamInfo(name, string_info));
    }
}

TEST_F(BiasesTest, UnreadableBaselinesCountFromZero) {
    // With every baseline read failing, the tool logs one line per bias name and uses baseline 0.
    // A set of 50 then writes 50 | kPattern, and gets answer from the cache.
    for (uint32_t address : kAddresses) rig_.link->failReads(address);
    ToolLog log;
    Imx636Biases tool(rig_.controller);
    const std::string& text = log.text();
    for (const char* name : kNames) {
        EXPECT_EQ(occurrences(text, std::string("Failed to read baseline register: bias/") + name + "\n"), 1) << name;
    }
    IntParameterInfo info;
    ASSERT_TRUE(tool.getParamInfo("bias_refr", info));
    EXPECT_EQ(info.default_value, 0);

    // Reads keep failing, so the cached offsets answer.
    int offset = -1;
    EXPECT_TRUE(tool.getParam("bias_hpf", offset));
    EXPECT_EQ(offset, 0);
    EXPECT_TRUE(tool.setParam("bias_hpf", 50));
    EXPECT_EQ(rig_.link->peek(0x100C), 50u | kPattern);
    EXPECT_TRUE(tool.getParam("bias_hpf", offset));
    EXPECT_EQ(offset, 50);
}

TEST_F(BiasesTest, FailedWriteKeepsTheCachedOffset) {
    auto tool = build();
    ASSERT_TRUE(tool->setParam("bias_diff", 10));
    // A failed write returns false and keeps the cached offset. Because reads of the register also
    // fail, the get returns that cache, 10.
    rig_.link->failWrites(0x1014);
    rig_.link->failReads(0x1014);
    EXPECT_FALSE(tool->setParam("bias_diff", -10));
    int offset = 0;
    EXPECT_TRUE(tool->getParam("bias_diff", offset));
    EXPECT_EQ(offset, 10);
}

TEST_F(BiasesTest, RefusesCodesOutsideTheByte) {
    // Baseline 0 (the table's reset value of bias_fo) and 200.
    rig_.link->poke(0x1004, 0x03A1E800);
    rig_.link->poke(0x100C, 0x03A1FFC8);
    rig_.link->poke(0x1010, 0x03A1FF6E);  // 110: +145 gives exactly 255
    auto tool = build();

    ToolLog log;
    EXPECT_FALSE(tool->setParam("bias_fo", -1));
    EXPECT_FALSE(tool->setParam("bias_hpf", 56));
    EXPECT_TRUE(rig_.exchanges().empty()) << "nothing written";
    EXPECT_EQ(occurrences(log.text(), "bias_fo"), 1) << log.text();
    EXPECT_EQ(occurrences(log.text(), "bias_hpf"), 1);
    EXPECT_EQ(rig_.link->peek(0x1004), 0x03A1E800u);

    // With reads failing, the gets show the cached offsets, which the refusals left at 0.
    rig_.link->failReads(0x1004);
    rig_.link->failReads(0x100C);
    int offset = 7;
    EXPECT_TRUE(tool->getParam("bias_fo", offset));
    EXPECT_EQ(offset, 0) << "the store kept the old offset";
    EXPECT_TRUE(tool->getParam("bias_hpf", offset));
    EXPECT_EQ(offset, 0);

    EXPECT_TRUE(tool->setParam("bias_fo", 0));
    EXPECT_TRUE(tool->setParam("bias_hpf", 55));
    // An offset of 200 is clamped to 145, and 110 + 145 = 255 is still accepted. Likewise 200 + 55
    // gives 255 for bias_hpf.
    EXPECT_TRUE(tool->setParam("bias_diff_on", 200));
    EXPECT_EQ(rig_.link->peek(0x1004), kPattern);
    EXPECT_EQ(rig_.link->peek(0x100C), 255u | kPattern);
    EXPECT_EQ(rig_.link->peek(0x1010), 255u | kPattern);
}

TEST_F(BiasesTest, DestructionReleasesTheControllerAndTouchesNothing) {
    auto tool = build();
    // The tool holds one shared reference to the controller, releases it on destruction, and makes
    // no exchange when it does so.
    EXPECT_EQ(rig_.controller.use_count(), 2);
    tool.reset();
    EXPECT_EQ(rig_.controller.use_count(), 1);
    EXPECT_TRUE(rig_.exchanges().empty());
}

}  // namespace
}  // namespace quorvix
