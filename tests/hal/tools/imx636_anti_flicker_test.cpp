// The anti-flicker tool over the simulated camera.
#include <quorvix/hal/tools/anti_flicker/imx636_anti_flicker.h>

#include "hal/tools/sim_tool_fixture.h"
#include "hal/tools/tool_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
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

// What enabling writes for these settings, after the bypass write.
std::vector<Expected> enableSequence(uint32_t min_period, uint32_t max_period, uint32_t duty_code, uint32_t invert,
                                     uint32_t counter_high, uint32_t counter_low) {
    // The expected access list for one enable: write 5 to afk/pipeline_control, read the init-done
    // flag, write dt_fifo_wait_time 1630, write each setting to its own field in this order, then
    // write 1. Only the two period fields, the duty code, invert and the two counters vary, so a
    // test passes just the values its settings should produce.
    return {registerWrite("afk/pipeline_control", 5),
            fieldRead("afk/initialization", "afk_flag_init_done"),
            fieldWrite("afk/invalidation", "dt_fifo_wait_time", 1630),
            fieldWrite("afk/filter_period", "min_cutoff_period", min_period),
            fieldWrite("afk/filter_period", "max_cutoff_period", max_period),
            fieldWrite("afk/filter_period", "inverted_duty_cycle", duty_code),
            fieldWrite("afk/param", "invert", invert),
            fieldWrite("afk/param", "counter_high", counter_high),
            fieldWrite("afk/param", "counter_low", counter_low),
            registerWrite("afk/pipeline_control", 1)};
}

// Default settings: high 520 Hz gives min period 15, low 50 Hz gives max period 156, 50 % duty
// gives code 8, and invert 0 with counters 6 and 4.
const std::vector<Expected> kDefaultEnable = enableSequence(15, 156, 8, 0, 6, 4);

class AntiFlickerTest : public test::SimToolFixture<Imx636AntiFlicker> {
protected:
    // Reads the tool's own "enable" parameter, so it reports what the tool sees in the sensor; a
    // failed getParam counts as a test failure and reads as false.
    bool running() {
        bool on = false;
        EXPECT_TRUE(tool_->getParam("enable", on));
        return on;
    }
};

// The records describe the construction and do not follow the settings.
TEST_F(AntiFlickerTest, BuildingTouchesNothingAndTheRecordsKeepTheirDefaults) {
    // Building the tool makes no camera access, and setDutyCycle(25) leaves the recorded default
    // at 50.
    EXPECT_TRUE(accesses().empty());
    ASSERT_TRUE(tool_->setDutyCycle(25));
    FloatParameterInfo duty;
    ASSERT_TRUE(tool_->getParamInfo("duty_cycle", duty));
    EXPECT_EQ(duty.default_value, 50.0f);
}

// Enabling from bypass logs the success line once and makes exactly the default access list,
// leaving the block running (pipeline_control 1).
TEST_F(AntiFlickerTest, EnablingProgramsEverySettingThenRuns) {
    ToolLog log;
    EXPECT_TRUE(tool_->setParam("enable", true));
    EXPECT_EQ(occurrences(log.text(), "afk init success!"), 1) << log.text();
    EXPECT_TRUE(logIs(kDefaultEnable));
    EXPECT_EQ(camera_->peek(addressOf("afk/pipeline_control")), 1u);
    // dt_fifo_wait_time sits in the low 12 bits of afk/invalidation, so masking with ~0xFFF shows
    // that the upper bits of the register kept their reset pattern.
    EXPECT_EQ(fieldValue("afk/invalidation", "dt_fifo_wait_time"), 1630u);
    // The fields around the tool's keep their reset values.
    EXPECT_EQ(camera_->peek(addressOf("afk/invalidation")) & ~0xFFFu, 0x0A05A000u);
    EXPECT_TRUE(running());

    // Disabling only writes the bypass value 5 and programs no setting.
    camera_->clearAccessLog();
    EXPECT_TRUE(tool_->setParam("enable", false));
    EXPECT_TRUE(logIs({registerWrite("afk/pipeline_control", 5)}));
    EXPECT_FALSE(running());
}

// With the init-done flag never set, the enable logs "afk init failed!" once but still writes the
// full list and ends running.
TEST_F(AntiFlickerTest, AMissingInitFlagIsLoggedAndTheEnableGoesOn) {
    camera_->setFlagRule(sim::flagRule(sim::StatusFlag::AntiFlickerInitDone, sim::kNever));
    ToolLog log;
    EXPECT_TRUE(tool_->setEnableStatus(true));
    EXPECT_EQ(occurrences(log.text(), "afk init failed!"), 1) << log.text();
    EXPECT_TRUE(logIs(kDefaultEnable));
    EXPECT_TRUE(running());
}

TEST_F(AntiFlickerTest, OnlyAPipelineValueOfOneReadsAsRunning) {
    // The whole register must equal 1: 0x101 has bit 0 set yet reads as not running, as do 0, 3
    // and 5.
    for (uint32_t value : {0u, 5u, 3u, 0x101u}) {
        camera_->poke(addressOf("afk/pipeline_control"), value);
        EXPECT_FALSE(running()) << value;
    }
    camera_->poke(addressOf("afk/pipeline_control"), 1);
    EXPECT_TRUE(running());
    // With reads of pipeline_control failing, running() is false, and the accepted setter below
    // leaves the access log empty.
    failReadsOf("afk/pipeline_control");
    EXPECT_FALSE(running()) << "an unreadable block reads as bypassed";
    camera_->clearAccessLog();
    EXPECT_TRUE(tool_->setLowFrequency(100));
    EXPECT_TRUE(accesses().empty()) << "a setter then only stores";
}

TEST_F(AntiFlickerTest, SettersCheckTheirOwnValues) {
    // One table row per setter call: the value, whether it is accepted and the single log line
    // expected. Low and stop refusals log nothing, while high, duty and start refusals each log
    // one line.
    struct Case {
        const char* what;
        std::function<bool(Imx636AntiFlicker&)> call;
        bool accepted;
        const char* message;  // nullptr: none
    };
    const Case cases[] = {
        {"low 49", [](Imx636AntiFlicker& t) { return t.setLowFrequency(49); }, false, nullptr},
        {"low 600 above high", [](Imx636AntiFlicker& t) { return t.setLowFrequency(600); }, false, nullptr},
        {"low -1", [](Imx636AntiFlicker& t) { return t.setLowFrequency(-1); }, false, nullptr},
        {"low 100", [](Imx636AntiFlicker& t) { return t.setLowFrequency(100); }, true, nullptr},
        {"low 520 = high", [](Imx636AntiFlicker& t) { return t.setLowFrequency(520); }, true, nullptr},
        {"high 521", [](Imx636AntiFlicker& t) { return t.setHighFrequency(521); }, false, "Set high freq value error."},
        {"high 40 below low", [](Imx636AntiFlicker& t) { return t.setHighFrequency(40); }, false,
         "Set high freq value error."},
        {"high -1", [](Imx636AntiFlicker& t) { return t.setHighFrequency(-1); }, false, "Set high freq value error."},
        {"high 50 = low", [](Imx636AntiFlicker& t) { return t.setHighFrequency(50); }, true, nullptr},
        {"duty 0", [](Imx636AntiFlicker& t) { return t.setDutyCycle(0); }, false, "The duty cycle value is incorrect"},
        {"duty -3", [](Imx636AntiFlicker& t) { return t.setDutyCycle(-3); }, false,
         "The duty cycle value is incorrect"},
        {"duty 100.5", [](Imx636AntiFlicker& t) { return t.setDutyCycle(100.5f); }, false,
         "The duty cycle value is incorrect"},
        {"duty NaN", [](Imx636AntiFlicker& t) { return t.setDutyCycle(std::numeric_limits<float>::quiet_NaN()); },
         false, "The duty cycle value is incorrect"},
        {"duty 100", [](Imx636AntiFlicker& t) { return t.setDutyCycle(100); }, true, nullptr},
        {"start 8", [](Imx636AntiFlicker& t) { return t.setStartThreshold(8); }, false,
         "The start threshold  is incorrect."},
        {"start -1", [](Imx636AntiFlicker& t) { return t.setStartThreshold(-1); }, false,
         "The start threshold  is incorrect."},
        {"start 0", [](Imx636AntiFlicker& t) { return t.setStartThreshold(0); }, true, nullptr},
        {"stop 8", [](Imx636AntiFlicker& t) { return t.setStopThreshold(8); }, false, nullptr},
        {"stop -1", [](Imx636AntiFlicker& t) { return t.setStopThreshold(-1); }, false, nullptr},
        {"stop 7", [](Imx636AntiFlicker& t) { return t.setStopThreshold(7); }, true, nullptr},
        {"mode empty", [](Imx636AntiFlicker& t) { return t.setFilteringMode(""); }, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh tool for each row keeps the defaults (low 50, high 520) as the bounds, so a
        // value accepted in one row cannot move the range checked in the next.
        Imx636AntiFlicker tool(controller_);
        camera_->clearAccessLog();
        ToolLog log;
        EXPECT_EQ(c.call(tool), c.accepted);
        const std::string& text = log.text();
        if (c.message) {
            EXPECT_EQ(occurrences(text, c.message), 1) << text;
            // The refusal must log exactly one line, holding exactly one copy of the message.
            EXPECT_EQ(test::lineCount(text), 1) << text;
        } else {
            EXPECT_TRUE(text.empty()) << text;
        }
        // While bypassed an accepted value only looks whether the block runs.
        if (c.accepted) {
            EXPECT_TRUE(logIs({registerRead("afk/pipeline_control")}));
        } else {
            EXPECT_TRUE(accesses().empty());
        }
    }
    // A refused value keeps the stored one.
    Imx636AntiFlicker tool(controller_);
    // Low 60 is accepted, so high 59 falls below it and is refused, and high keeps its default
    // 520.
    ASSERT_TRUE(tool.setLowFrequency(60));
    ASSERT_FALSE(tool.setHighFrequency(59));
    int low = 0, high = 0;
    EXPECT_TRUE(tool.getParam("low_frequency", low));
    EXPECT_TRUE(tool.getParam("high_frequency", high));
    EXPECT_EQ(low, 60);
    EXPECT_EQ(high, 520);
}

// The rows fit code = 16 − duty / 6.25, with halves rounded to the larger code and the result
// capped at 15, and a read-back of (16 − code) × 6.25. For example, 96.875 gives 0.5, which
// becomes code 1 and reads back 93.75, and 0.5 % gives 15.92, which becomes code 15 and reads back
// 6.25.
TEST_F(AntiFlickerTest, DutyCycleIsQuantisedToTheSensorCode) {
    struct Case {
        float set;
        uint32_t code;
        float reads_back;
    };
    const Case cases[] = {{100, 0, 100},    {50, 8, 50},    {0.5f, 15, 6.25f},     {1, 15, 6.25f},
                          {25, 12, 25},     {96.875f, 1, 93.75f}, {90.625f, 2, 87.5f}, {3.125f, 15, 6.25f},
                          {99.9f, 0, 100}};
    camera_->poke(addressOf("afk/pipeline_control"), 1);  // running: every change reaches the sensor
    for (const Case& c : cases) {
        ASSERT_TRUE(tool_->setParam("duty_cycle", c.set)) << c.set;
        // Because the block runs, each accepted duty cycle is in the register field at once and
        // can be checked before the next row.
        EXPECT_EQ(fieldValue("afk/filter_period", "inverted_duty_cycle"), c.code) << c.set;
        float got = -1;
        EXPECT_TRUE(tool_->getParam("duty_cycle", got));
        EXPECT_EQ(got, c.reads_back) << c.set;
    }
    EXPECT_TRUE(tool_->setParam("duty_cycle", 50.0));  // double, rounded to float first
    EXPECT_EQ(fieldValue("afk/filter_period", "inverted_duty_cycle"), 8u);
}

// The pairs fit 7812.5 / f with the fraction dropped: 50 gives 156.25, so 156, and 400 gives
// 19.53, so 19. The step is coarse at the top, since 500 and 520 both give 15.
TEST_F(AntiFlickerTest, BandEdgesBecomeCrossedPeriods) {
    Imx636AntiFlicker& tool = *tool_;
    struct Case {
        unsigned frequency;
        int32_t period;
    };
    for (const Case& c : {Case{50, 156}, Case{60, 130}, Case{100, 78}, Case{120, 65}, Case{400, 19}, Case{500, 15},
                          Case{520, 15}}) {
        EXPECT_EQ(tool.freqToPeriod(c.frequency), c.period) << c.frequency;
    }
    ASSERT_TRUE(tool.setHighFrequency(120));
    ASSERT_TRUE(tool.setLowFrequency(60));
    ASSERT_TRUE(tool.setEnableStatus(true));
    // The high edge sets the shortest period.
    EXPECT_EQ(fieldValue("afk/filter_period", "min_cutoff_period"), 65u);
    // The low edge, 60 Hz, sets the longest period, 130.
    EXPECT_EQ(fieldValue("afk/filter_period", "max_cutoff_period"), 130u);
}

// While the block runs, a setter first reads pipeline_control, then bypasses the block and replays
// the whole enable list with the new value. Here low 100 Hz gives max period 78, and the other
// values stay at their defaults.
TEST_F(AntiFlickerTest, AChangeWhileRunningRestartsTheFilterWithIt) {
    ASSERT_TRUE(tool_->setEnableStatus(true));
    camera_->clearAccessLog();
    EXPECT_TRUE(tool_->setParam("low_frequency", 100));
    std::vector<Expected> expected = {registerRead("afk/pipeline_control"), registerWrite("afk/pipeline_control", 5)};
    test::append(expected, enableSequence(15, 78, 8, 0, 6, 4));
    EXPECT_TRUE(logIs(expected));

    const struct {
        const char* mode;
        uint32_t invert;
    } modes[] = {{"Band pass", 1}, {"", 1}, {"band cut", 1}, {"Band cut", 0}, {"Band cut ", 1}};
    for (const auto& m : modes) {
        camera_->clearAccessLog();
        EXPECT_TRUE(tool_->setParam("fliter_mode", m.mode)) << m.mode;
        EXPECT_EQ(fieldValue("afk/param", "invert"), m.invert) << m.mode;
        std::string stored;
        EXPECT_TRUE(tool_->getParam("fliter_mode", stored));
        // The mode string is stored as given, trailing space included, and is not normalised.
        EXPECT_EQ(stored, m.mode);
    }
    camera_->clearAccessLog();
    // Threshold changes also reach the sensor while running: start goes to counter_high and stop
    // goes to counter_low, and the block still runs after each restart.
    EXPECT_TRUE(tool_->setParam("start_threshold", 2));
    EXPECT_TRUE(tool_->setParam("stop_threshold", 1));
    EXPECT_EQ(fieldValue("afk/param", "counter_high"), 2u);
    EXPECT_EQ(fieldValue("afk/param", "counter_low"), 1u);
    EXPECT_TRUE(running());
}

// Dropping an enabled tool does not bypass the block, and pipeline_control stays 1.
TEST_F(AntiFlickerTest, LeavesTheSensorAsItIsWhenDropped) {
    ASSERT_TRUE(tool_->setEnableStatus(true));
    expectQuietRelease();
    EXPECT_EQ(camera_->peek(addressOf("afk/pipeline_control")), 1u);
}

}  // namespace
}  // namespace quorvix
