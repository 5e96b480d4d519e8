// The event rate control tool over the simulated camera.
#include <quorvix/hal/tools/event_rate_control/imx636_event_rate_control.h>

#include "hal/tools/sim_tool_fixture.h"
#include "hal/tools/tool_test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace quorvix {
namespace {

using test::occurrences;
using test::Expected;
using test::fieldRead;
using test::fieldWrite;
using test::registerRead;
using test::registerWrite;
using test::ToolLog;

// The block's programming sequence, written out from its description.
std::vector<Expected> programmingSequence() {
    // The block is switched off first (Reserved_1_0 to 0) and switched back on only as the last
    // write. The sequence leaves a period of 200 and a target of 10000, so it reads back as 10000
    // / 200 = 50 until a rate is written after it.
    std::vector<Expected> s = {fieldWrite("erc/Reserved_6000", "Reserved_1_0", 0),
                               fieldWrite("erc/in_drop_rate_control", "cfg_event_delay_fifo_en", 1),
                               fieldWrite("erc/reference_period", "erc_reference_period", 200),
                               fieldWrite("erc/td_target_event_rate", "target_event_rate", 10000),
                               fieldWrite("erc/erc_enable", "erc_en", 1),
                               fieldWrite("erc/erc_enable", "Reserved_1", 1),
                               fieldWrite("erc/erc_enable", "Reserved_2", 0),
                               fieldWrite("erc/Reserved_602C", "Reserved_0", 1)};
    char name[32], low[16], high[16];
    // These are 230 registers from 0x6800 in steps of 4, each with four fields set to 8. A peek of
    // each word therefore gives 0x08080808.
    for (unsigned i = 0; i < 230; ++i) {
        std::snprintf(name, sizeof name, "erc/Reserved_%04X", 0x6800 + 4 * i);
        for (const char* field : {"Reserved_5_0", "Reserved_13_8", "Reserved_21_16", "Reserved_29_24"}) {
            s.push_back(fieldWrite(name, field, 8));
        }
    }
    s.push_back(fieldWrite("erc/Reserved_602C", "Reserved_0", 0));
    // Each of the 256 time-drop registers holds two table entries set to their own indices. For
    // example, i = 3 writes tlut006 = 6 and tlut007 = 7, so the word reads 6 | 7 << 16.
    for (unsigned i = 0; i < 256; ++i) {
        std::snprintf(name, sizeof name, "erc/t_drop_lut_%02u", i);
        std::snprintf(low, sizeof low, "tlut%03u", 2 * i);
        std::snprintf(high, sizeof high, "tlut%03u", 2 * i + 1);
        s.push_back(fieldWrite(name, low, 2 * i));
        s.push_back(fieldWrite(name, high, 2 * i + 1));
    }
    s.push_back(fieldWrite("erc/t_dropping_control", "t_dropping_en", 0));
    s.push_back(fieldWrite("erc/h_dropping_control", "h_dropping_en", 0));
    s.push_back(fieldWrite("erc/v_dropping_control", "v_dropping_en", 0));
    // Entry count: 8 opening writes + 230 × 4 + 1 + 256 × 2 + 3 dropping enables + this one =
    // 1445.
    s.push_back(fieldWrite("erc/Reserved_6000", "Reserved_1_0", 1));
    return s;
}

// The tool reads the count period before it writes the target, and the target is the rate in MEv/s
// times that period.
std::vector<Expected> rateWrite(uint32_t target) {
    return {registerRead("erc/reference_period"), registerWrite("erc/td_target_event_rate", target)};
}

// The whole block is reprogrammed whatever `on` is. Only an enable adds the rate write, and it
// comes after t_dropping_en.
std::vector<Expected> enableSequence(bool on, uint32_t target) {
    std::vector<Expected> s = programmingSequence();
    s.push_back(fieldWrite("erc/t_dropping_control", "t_dropping_en", on ? 1 : 0));
    if (on) test::append(s, rateWrite(target));
    return s;
}

class EventRateControlTest : public test::SimToolFixture<Imx636EventRateControl> {
protected:
    // A failed getParam leaves the value as it was, so a failure shows up here as -1.
    int rate() {
        int value = -1;
        EXPECT_TRUE(tool_->getParam("max_event_rate", value));
        return value;
    }
    bool enabled() {
        bool on = false;
        EXPECT_TRUE(tool_->getParam("enable", on));
        return on;
    }
    // These set the two registers the rate is computed from, without going through the tool.
    void setRegisters(uint32_t period, uint32_t target) {
        camera_->poke(addressOf("erc/reference_period"), period);
        camera_->poke(addressOf("erc/td_target_event_rate"), target);
    }
};

TEST_F(EventRateControlTest, BuildingTouchesNothing) { EXPECT_TRUE(accesses().empty()); }

TEST_F(EventRateControlTest, EnablingProgramsTheWholeBlockThenTheRate) {
    ToolLog log;
    EXPECT_TRUE(tool_->setParam("enable", true));
    const std::string& text = log.text();
    EXPECT_EQ(occurrences(text, "Imx636 ERC Init"), 1) << text;
    EXPECT_EQ(occurrences(text, "set event rate(Ev/s): 320000000"), 1) << text;
    // The programming sequence has just set the period to 200, so the default 320 MEv/s becomes
    // 320 × 200 = 64000.
    const std::vector<Expected> expected = enableSequence(true, 64000);
    // The 1445 programming writes, plus the dropping enable, plus the period read and target
    // write.
    ASSERT_EQ(expected.size(), 1445u + 1 + 2);
    EXPECT_TRUE(logIs(expected));

    // The time-drop table maps every index to itself; the reserved tables hold 8s.
    for (uint32_t i = 0; i < 256; ++i) {
        ASSERT_EQ(camera_->peek(0x6400 + 4 * i), (2 * i) | ((2 * i + 1) << 16)) << i;
    }
    for (uint32_t i = 0; i < 230; ++i) ASSERT_EQ(camera_->peek(0x6800 + 4 * i), 0x08080808u) << i;
    EXPECT_EQ(camera_->peek(addressOf("erc/td_target_event_rate")), 64000u);
    // 64000 / 200 = 320.
    EXPECT_EQ(rate(), 320);
    EXPECT_TRUE(enabled());
}

TEST_F(EventRateControlTest, EveryEnableOrDisableReprogramsTheBlock) {
    // The rate is taken here with the reset period of 128. On enable it is written again against
    // the period of 200, as 100 × 200 = 20000.
    ASSERT_TRUE(tool_->setMaxEventRate(100));
    camera_->clearAccessLog();
    EXPECT_TRUE(tool_->setEnable(true));
    // A second enable while already on repeats the full sequence; it is not skipped.
    EXPECT_TRUE(tool_->setEnable(true));
    std::vector<Expected> twice = enableSequence(true, 20000);
    test::append(twice, enableSequence(true, 20000));
    EXPECT_TRUE(logIs(twice));
    EXPECT_EQ(rate(), 100);

    camera_->clearAccessLog();
    EXPECT_TRUE(tool_->setEnable(false));
    EXPECT_TRUE(logIs(enableSequence(false, 0)));
    // The sequence left its own target: 10000 per 200 us.
    EXPECT_EQ(rate(), 50);
    EXPECT_FALSE(enabled());
    // The last accepted rate is what the next enable programs.
    EXPECT_TRUE(tool_->setEnable(true));
    EXPECT_EQ(rate(), 100);
    EXPECT_TRUE(enabled());
    expectQuietRelease();
}

TEST_F(EventRateControlTest, RatesAboveTheLimitAreRefused) {
    struct Case {
        int rate;
        bool accepted;
        const char* message;  // nullptr: none
    };
    // The limit of 320 is inclusive. Any negative value, including INT_MIN, is refused, and the
    // message prints it unchanged.
    const Case cases[] = {
        {320, true, nullptr},
        {0, true, nullptr},
        {100, true, nullptr},
        {321, false, "Current event rate 321 MEv/s exceed the limit 320 MEv/s"},
        {500, false, "Current event rate 500 MEv/s exceed the limit 320 MEv/s"},
        {-1, false, "Current event rate -1 MEv/s exceed the limit 320 MEv/s"},
        {INT_MIN, false, "Current event rate -2147483648 MEv/s exceed the limit 320 MEv/s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        camera_->clearAccessLog();
        ToolLog log;
        // Through the parameter interface: the bases check no range.
        EXPECT_EQ(tool_->setParam("max_event_rate", c.rate), c.accepted);
        if (c.accepted) {
            // Written at once, with the count period the sensor holds (128 at reset).
            EXPECT_TRUE(logIs(rateWrite(static_cast<uint32_t>(c.rate) * 128)));
            EXPECT_EQ(rate(), c.rate);
        } else {
            EXPECT_EQ(occurrences(log.text(), c.message), 1) << log.text();
            EXPECT_TRUE(accesses().empty());
        }
    }
    // A refused rate is not remembered either.
    ASSERT_TRUE(tool_->setEnable(true));
    // The last accepted rate in the loop was 100. 321 and the refused rates after it left it
    // unchanged, so the enable programs 100 × 200 again.
    EXPECT_EQ(rate(), 100);
}

TEST_F(EventRateControlTest, TheRateIsReadBackFromTheSensorTruncated) {
    struct Case {
        uint32_t period, target;
        int rate;
    };
    // The rate is target / period in integer division: 399 / 200 = 1.995 gives 1, and 199 / 200
    // gives 0. The read is not held to the 320 limit: 2000 / 1 gives 2000.
    for (const Case& c : {Case{200, 199, 0}, Case{200, 399, 1}, Case{200, 64000, 320}, Case{128, 128, 1},
                          Case{200, 10000, 50}, Case{1, 2000, 2000}}) {
        setRegisters(c.period, c.target);
        EXPECT_EQ(rate(), c.rate) << c.period << " " << c.target;
    }
    // The count period is the raw register value, here the last case's 1.
    EXPECT_EQ(tool_->getCountPeriod(), 1u);
}

TEST_F(EventRateControlTest, AZeroCountPeriodGivesNoRate) {
    setRegisters(0, 64000);
    ToolLog log;
    int value = 77;
    // With a period of 0 there is no division. The getter fails, logs the reason and leaves
    // `value` alone.
    EXPECT_FALSE(tool_->getParam("max_event_rate", value));
    EXPECT_EQ(value, 77);
    EXPECT_EQ(occurrences(log.text(), "the count period reads 0"), 1) << log.text();

    setRegisters(200, 64000);
    failReadsOf("erc/reference_period");
    // A failed read of the period gives 0, the same as a period register holding 0.
    EXPECT_EQ(tool_->getCountPeriod(), 0u);
    EXPECT_FALSE(tool_->getMaxEventRate(value));
    EXPECT_EQ(value, 77);
    // Setting a rate with an unreadable period writes a target of 0 and is taken.
    EXPECT_TRUE(tool_->setMaxEventRate(10));
    EXPECT_EQ(camera_->peek(addressOf("erc/td_target_event_rate")), 0u);
}

TEST_F(EventRateControlTest, UnreadableRegistersReadAsDisabled) {
    ASSERT_TRUE(tool_->setEnable(true));
    ASSERT_TRUE(enabled());
    failReadsOf("erc/Reserved_6000");
    camera_->clearAccessLog();
    // The enable state needs both Reserved_6000 and t_dropping_en. A failed read counts as off,
    // leaves no entry in the access log, and the second read is made anyway.
    EXPECT_FALSE(enabled());
    // Both reads are made whatever the first gave.
    EXPECT_TRUE(logIs({fieldRead("erc/t_dropping_control", "t_dropping_en")}));
}

TEST_F(EventRateControlTest, WritesTheSensorRefusesAreNotReported) {
    failWritesOf("erc/t_dropping_control");
    // The refused write to t_dropping_control does not make setEnable fail. The readback shows the
    // flag off, but the rate write after it still lands: 64000 / 200 = 320.
    EXPECT_TRUE(tool_->setEnable(true));
    EXPECT_FALSE(enabled());
    EXPECT_EQ(rate(), 320);
}

}  // namespace
}  // namespace quorvix
