// The event trail filter tool over the simulated camera.
#include <quorvix/hal/tools/event_trail_filter/imx636_event_trail_filter.h>

#include "hal/tools/sim_tool_fixture.h"
#include "hal/tools/tool_test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace quorvix {
namespace {

using test::occurrences;
using test::Expected;
using test::fieldRead;
using test::fieldWrite;
using test::registerWrite;
using test::ToolLog;

// These are the timing fields programmed for a threshold: prescaler, multiplier and
// dt_fifo_timeout.
struct Timing {
    uint32_t presc, mult, dt_fifo_timeout;
};

// What enabling writes: `threshold_field` is the value the threshold field
// receives, `polls` the reads of the init flag, `confirmed` whether the last
// one found it set.
std::vector<Expected> enableSequence(const std::string& kind, uint32_t threshold_field, Timing timing, int polls = 1,
                                     bool confirmed = true) {
    // Enabling first sets pipeline_control to 5, the bypass value that disabling writes. It then
    // writes 1 to the init-done flag and then to the init request, before the kind and timing
    // fields.
    std::vector<Expected> s = {registerWrite("stc/pipeline_control", 5),
                               fieldWrite("stc/initialization", "stc_flag_init_done", 1),
                               fieldWrite("stc/initialization", "stc_req_init", 1)};
    if (kind == "TRAIL") {
        // TRAIL turns stc_enable off and trail_enable on. Both STC kinds turn stc_enable on and
        // trail_enable off.
        test::append(s, {fieldWrite("stc/stc_param", "stc_enable", 0), fieldWrite("stc/trail_param", "trail_enable", 1),
                         fieldWrite("stc/trail_param", "trail_threshold", threshold_field)});
    } else {
        test::append(s, {fieldWrite("stc/stc_param", "stc_enable", 1),
                         fieldWrite("stc/stc_param", "stc_threshold", threshold_field),
                         fieldWrite("stc/stc_param", "disable_stc_cut_trail", kind == "STC_KEEP_TRAIL" ? 1 : 0),
                         fieldWrite("stc/trail_param", "trail_enable", 0)});
    }
    test::append(s, {fieldWrite("stc/timestamping", "prescaler", timing.presc),
                     fieldWrite("stc/timestamping", "multiplier", timing.mult),
                     fieldWrite("stc/timestamping", "enable_last_ts_update_at_every_event", 1),
                     fieldWrite("stc/invalidation", "dt_fifo_timeout", timing.dt_fifo_timeout)});
    // The tool reads the init-done flag `polls` times after the timing writes.
    for (int i = 0; i < polls; ++i) s.push_back(fieldRead("stc/initialization", "stc_flag_init_done"));
    // pipeline_control is set to 1 only once the flag is seen set. Otherwise it stays at 5.
    if (confirmed) s.push_back(registerWrite("stc/pipeline_control", 1));
    return s;
}

class EventTrailFilterTest : public test::SimToolFixture<Imx636EventTrailFilter> {
protected:
    bool enabled() {
        // This starts at true, the opposite of the tool's default, so a disabled check passes only
        // if the getter really writes false.
        bool on = true;
        EXPECT_TRUE(tool_->getParam("enable", on));
        return on;
    }
};

// The default threshold is 10 with type TRAIL, and every getter answers from the tool without
// touching the sensor.
TEST_F(EventTrailFilterTest, BuildingTouchesNothingAndTheGettersReportTheToolsOwnState) {
    EXPECT_TRUE(accesses().empty());
    // The getters report the tool's own state.
    int t = 0;
    std::string kind;
    EXPECT_FALSE(enabled());
    EXPECT_TRUE(tool_->getParam("threshold", t));
    EXPECT_TRUE(tool_->getParam("type", kind));
    EXPECT_EQ(t, 10);
    EXPECT_EQ(kind, "TRAIL");
    EXPECT_TRUE(accesses().empty());
}

TEST_F(EventTrailFilterTest, EnablingProgramsTheKindAndItsTiming) {
    struct Case {
        const char* kind;
        int threshold;
        Timing timing;
    };
    const Case cases[] = {
        {"TRAIL", 10, {13, 9, 90}},          {"STC_KEEP_TRAIL", 100, {13, 1, 564}},
        {"STC_CUT_TRAIL", 50, {12, 1, 280}}, {"TRAIL", 1, {12, 15, 90}},
        {"STC_CUT_TRAIL", 15, {12, 3, 138}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.threshold));
        // Each case gets a fresh tool on the same controller, so no case inherits another's type
        // or threshold.
        Imx636EventTrailFilter tool(controller_);
        ASSERT_TRUE(tool.setType(c.kind));
        ASSERT_TRUE(tool.setThreshold(c.threshold));
        camera_->clearAccessLog();
        EXPECT_TRUE(tool.setParam("enable", true));
        EXPECT_TRUE(logIs(enableSequence(c.kind, static_cast<uint32_t>(c.threshold) * 1000, c.timing)));
        EXPECT_EQ(camera_->peek(addressOf("stc/pipeline_control")), 1u);
        bool on = false;
        EXPECT_TRUE(tool.getEnable(on));
        EXPECT_TRUE(on);
    }
    // The fields around the tool's keep their values.
    EXPECT_EQ(fieldValue("stc/timestamping", "Reserved_9"), 1u);
    EXPECT_EQ(fieldValue("stc/invalidation", "dt_fifo_wait_time"), 4u);
}

TEST_F(EventTrailFilterTest, TheInitFlagIsGivenThreeReads) {
    struct Case {
        int flag_reads;  // reads that still see the flag clear
        int polls;
        bool enables;
    };
    // flag_reads is how many reads still see the flag clear. The tool reads at most three times: 2
    // clear reads mean the third confirms, and 3 or more mean failure after three polls.
    for (const Case& c : {Case{0, 1, true}, Case{1, 2, true}, Case{2, 3, true}, Case{3, 3, false},
                          Case{sim::kNever, 3, false}}) {
        SCOPED_TRACE(c.flag_reads);
        tool_ = std::make_shared<Imx636EventTrailFilter>(controller_);
        camera_->setFlagRule(sim::flagRule(sim::StatusFlag::TrailFilterInitDone, c.flag_reads));
        camera_->clearAccessLog();
        ToolLog log;
        EXPECT_EQ(tool_->setEnable(true), c.enables);
        EXPECT_EQ(occurrences(log.text(), "Set enable failed."), c.enables ? 0 : 1) << log.text();
        EXPECT_TRUE(logIs(enableSequence("TRAIL", 10000, {13, 9, 90}, c.polls, c.enables)));
        EXPECT_EQ(enabled(), c.enables);
        // An unconfirmed enable leaves the pipeline in bypass at 5 and reports failure.
        EXPECT_EQ(camera_->peek(addressOf("stc/pipeline_control")), c.enables ? 1u : 5u);
    }
}

TEST_F(EventTrailFilterTest, DisablingOnlyBypasses) {
    // Disabling writes only the bypass value, even on a tool that was never enabled.
    EXPECT_TRUE(tool_->setParam("enable", false));
    EXPECT_TRUE(logIs({registerWrite("stc/pipeline_control", 5)}));
    ASSERT_TRUE(tool_->setEnable(true));
    camera_->clearAccessLog();
    EXPECT_TRUE(tool_->setEnable(false));
    EXPECT_TRUE(logIs({registerWrite("stc/pipeline_control", 5)}));
    EXPECT_FALSE(enabled());
}

TEST_F(EventTrailFilterTest, ChangesReachTheSensorOnlyWhileEnabled) {
    // While disabled, the setters only store the new values and make no sensor access.
    EXPECT_TRUE(tool_->setParam("threshold", 50));
    EXPECT_TRUE(tool_->setParam("type", "STC_KEEP_TRAIL"));
    EXPECT_TRUE(accesses().empty());

    ASSERT_TRUE(tool_->setEnable(true));
    camera_->clearAccessLog();
    // While enabled, a change bypasses and then runs the full enable sequence. Threshold 20 gives
    // a field of 20000 and the timing row {13, 5, 109}.
    EXPECT_TRUE(tool_->setParam("threshold", 20));
    std::vector<Expected> expected = {registerWrite("stc/pipeline_control", 5)};
    test::append(expected, enableSequence("STC_KEEP_TRAIL", 20000, {13, 5, 109}));
    EXPECT_TRUE(logIs(expected));

    camera_->clearAccessLog();
    EXPECT_TRUE(tool_->setParam("type", "TRAIL"));
    expected = {registerWrite("stc/pipeline_control", 5)};
    test::append(expected, enableSequence("TRAIL", 20000, {13, 5, 109}));
    EXPECT_TRUE(logIs(expected));

    // A re-enable the sensor does not confirm still takes the value.
    camera_->setFlagRule(sim::flagRule(sim::StatusFlag::TrailFilterInitDone, sim::kNever));
    // The re-enable fails, so the filter is left off, yet setParam succeeds and the new threshold
    // is kept.
    EXPECT_TRUE(tool_->setParam("threshold", 30));
    EXPECT_FALSE(enabled());
    int t = 0;
    EXPECT_TRUE(tool_->getParam("threshold", t));
    EXPECT_EQ(t, 30);
}

TEST_F(EventTrailFilterTest, OnlyTheThreeKindsAreTaken) {
    ASSERT_TRUE(tool_->setEnable(true));
    camera_->clearAccessLog();
    // Type names match exactly and case-sensitively. A lowercase name, a prefix or a trailing
    // space is refused, and the stored type and the sensor stay as they were.
    for (const char* kind : {"trail", "", "STC", "TRAIL ", "stc_cut_trail"}) {
        ToolLog log;
        EXPECT_FALSE(tool_->setParam("type", kind)) << kind;
        EXPECT_EQ(occurrences(log.text(), "The input type is incorrect."), 1) << log.text();
    }
    EXPECT_TRUE(accesses().empty());
    std::string kind;
    EXPECT_TRUE(tool_->getType(kind));
    EXPECT_EQ(kind, "TRAIL");
    EXPECT_TRUE(enabled());
}

TEST_F(EventTrailFilterTest, ThresholdsWithoutATimingRowAreKeptAndProgramZeroTimings) {
    // These thresholds have no row in stc_threshold_params, so all three timing fields are written
    // as 0. The threshold itself is still stored and returned unchanged.
    for (int threshold : {0, 101, -5, 2147483, 2147484, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(threshold);
        EXPECT_TRUE(tool_->setThreshold(threshold));
        int stored = 0;
        EXPECT_TRUE(tool_->getThreshold(stored));
        EXPECT_EQ(stored, threshold);
        camera_->clearAccessLog();
        // Disabling and then enabling forces the full sequence with the new threshold.
        ASSERT_TRUE(tool_->setEnable(false));
        ASSERT_TRUE(tool_->setEnable(true));
        // The threshold in microseconds, cut to the field's 19 bits.
        const auto field = static_cast<uint32_t>(static_cast<int64_t>(threshold) * 1000) & 0x7FFFF;
        std::vector<Expected> expected = {registerWrite("stc/pipeline_control", 5)};
        test::append(expected, enableSequence("TRAIL", field, {0, 0, 0}));
        EXPECT_TRUE(logIs(expected));
    }
    // The table has 100 rows, and neither 0 nor 101 is among them.
    EXPECT_EQ(stc_threshold_params.size(), 100u);
    EXPECT_EQ(stc_threshold_params.count(0), 0u);
    EXPECT_EQ(stc_threshold_params.count(101), 0u);
}

TEST_F(EventTrailFilterTest, DroppingTheToolLeavesTheSensorAlone) {
    ASSERT_TRUE(tool_->setEnable(true));
    // Releasing the tool makes no accesses, so the filter stays active with pipeline_control at 1.
    expectQuietRelease();
    EXPECT_EQ(camera_->peek(addressOf("stc/pipeline_control")), 1u);
}

}  // namespace
}  // namespace quorvix
