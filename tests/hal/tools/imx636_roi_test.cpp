// The region-of-interest tool over the simulated camera.
#include <quorvix/hal/tools/roi/imx636_roi.h>

#include "hal/tools/sim_tool_fixture.h"
#include "hal/tools/tool_test_support.h"

#include <gtest/gtest.h>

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
using test::ToolLog;

// These are the exact log lines the tool prints for a refused or unconfirmed window.
constexpr const char* kExceeds = "Error: ROI window exceeds sensor boundaries.";
constexpr const char* kNegative = "Error: x and y must be non-negative.";
constexpr const char* kNotPositive = "Error: width and height must be positive.";
constexpr const char* kNotConfirmed = "ROI window not confirmed by the sensor";

// There are 40 column masks (x00–x39) and 23 row masks (y00–y22), 63 in all.
std::vector<std::string> lineMaskNames() {
    std::vector<std::string> names;
    char name[32];
    for (int i = 0; i < 40; ++i) {
        std::snprintf(name, sizeof name, "roi/td_roi_x%02d", i);
        names.push_back(name);
    }
    for (int i = 0; i < 23; ++i) {
        std::snprintf(name, sizeof name, "roi/td_roi_y%02d", i);
        names.push_back(name);
    }
    return names;
}

// Enable and disable write the same six fields. roi_mode is 1 for ROI and 0 for RONI. The sequence
// ends by clearing roi_master_en and roi_win_done.
std::vector<Expected> enableWrites(uint32_t enable, uint32_t roi_mode) {
    return {fieldWrite("roi_ctrl", "roi_td_en", enable),
            fieldWrite("roi_ctrl", "td_roi_roni_n_en", roi_mode),
            fieldWrite("roi_ctrl", "px_td_rstn", 1),
            fieldWrite("roi_ctrl", "roi_td_shadow_trigger", 1),
            fieldWrite("roi_win_ctrl", "roi_master_en", 0),
            fieldWrite("roi_win_ctrl", "roi_win_done", 0)};
}

// The end coordinates are exclusive (start + size). After roi_master_en is set, roi_win_done is
// read `polls` times while the tool waits.
std::vector<Expected> windowWrites(uint32_t x, uint32_t y, uint32_t width, uint32_t height, int polls = 1) {
    std::vector<Expected> writes = {fieldWrite("roi_win_start_addr", "roi_win_start_x", x),
                                    fieldWrite("roi_win_start_addr", "roi_win_start_y", y),
                                    fieldWrite("roi_win_end_addr", "roi_win_end_x", x + width),
                                    fieldWrite("roi_win_end_addr", "roi_win_end_y", y + height),
                                    fieldWrite("roi_win_ctrl", "roi_master_en", 1)};
    for (int i = 0; i < polls; ++i) writes.push_back(fieldRead("roi_win_ctrl", "roi_win_done"));
    return writes;
}

// Equality is needed so EXPECT_EQ can compare a whole window at once.
struct Window {
    int x, y, width, height;
    bool operator==(const Window& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

class RoiTest : public test::SimToolFixture<Imx636ROI> {
protected:
    void SetUp() override {
        SimToolFixture::SetUp();
        // Building the fixture's tool clears all 63 masks, so the log is emptied to let each test
        // see only its own accesses.
        camera_->clearAccessLog();
    }
    Window window() {
        // -1 in each field shows which getter failed to write its value.
        Window w{-1, -1, -1, -1};
        EXPECT_TRUE(tool_->getParam("x", w.x));
        EXPECT_TRUE(tool_->getParam("y", w.y));
        EXPECT_TRUE(tool_->getParam("width", w.width));
        EXPECT_TRUE(tool_->getParam("height", w.height));
        return w;
    }
};

TEST_F(RoiTest, BuildingClearsEveryLineMaskAndNothingElse) {
    // The masks and roi_ctrl are dirtied first so the new tool's clearing can be told apart from
    // untouched registers.
    camera_->poke(addressOf("roi/td_roi_x05"), 0xFFFFFFFF);
    camera_->poke(addressOf("roi/td_roi_y22"), 0xFFFFFFFF);
    camera_->poke(addressOf("roi_ctrl"), 0x12345678);
    camera_->clearAccessLog();
    Imx636ROI tool(controller_);
    std::vector<Expected> expected;
    for (const std::string& name : lineMaskNames()) expected.push_back(fieldWrite(name, "effective", 0));
    ASSERT_EQ(expected.size(), 63u);
    EXPECT_TRUE(logIs(expected));
    EXPECT_EQ(camera_->peek(addressOf("roi/td_roi_x05")), 0u);
    // The last row mask is 16 bits wide: its reserved upper bits stay.
    EXPECT_EQ(camera_->peek(addressOf("roi/td_roi_y22")), 0xFFFF0000u);
    EXPECT_EQ(camera_->peek(addressOf("roi_ctrl")), 0x12345678u);

    bool enabled = true;
    std::string mode;
    EXPECT_TRUE(tool.getParam("enable", enabled));
    EXPECT_TRUE(tool.getParam("mode", mode));
    EXPECT_FALSE(enabled);
    EXPECT_EQ(mode, "ROI");
    EXPECT_EQ(window(), (Window{0, 0, 1280, 720}));
    // 63 field writes at two accesses each make 126. The getters after them add none.
    EXPECT_EQ(accesses().size(), 126u) << "reads come from the cache";
}

TEST_F(RoiTest, EnableAndDisableWriteTheSameSixFields) {
    EXPECT_TRUE(tool_->setParam("enable", true));
    EXPECT_TRUE(logIs(enableWrites(1, 1)));
    EXPECT_EQ(fieldValue("roi_ctrl", "roi_td_en"), 1u);
    EXPECT_EQ(fieldValue("roi_ctrl", "px_td_rstn"), 1u);
    camera_->clearAccessLog();
    EXPECT_TRUE(tool_->setParam("enable", true));
    EXPECT_TRUE(logIs(enableWrites(1, 1))) << "the same value is written again";
    camera_->clearAccessLog();
    EXPECT_TRUE(tool_->setParam("enable", false));
    EXPECT_TRUE(logIs(enableWrites(0, 1)));
    EXPECT_EQ(fieldValue("roi_ctrl", "roi_td_en"), 0u);
}

TEST_F(RoiTest, AWindowChangeProgramsTheWindowAndWaitsForTheSensor) {
    // A disabled tool in ROI mode still programs the window, but does not run the enable writes.
    EXPECT_TRUE(tool_->setParam("width", 640));
    EXPECT_TRUE(logIs(windowWrites(0, 0, 640, 720)));
    EXPECT_EQ(fieldValue("roi_win_ctrl", "roi_master_en"), 1u);

    ASSERT_TRUE(tool_->setParam("enable", true));
    camera_->clearAccessLog();
    // While enabled, a window change is followed by the enable writes, which leave roi_master_en
    // at 0.
    EXPECT_TRUE(tool_->setParam("x", 640));
    std::vector<Expected> expected = windowWrites(640, 0, 640, 720);
    test::append(expected, enableWrites(1, 1));
    EXPECT_TRUE(logIs(expected));
    // The end is exclusive: x + width, y + height.
    EXPECT_EQ(fieldValue("roi_win_start_addr", "roi_win_start_x"), 640u);
    EXPECT_EQ(fieldValue("roi_win_end_addr", "roi_win_end_x"), 1280u);
    EXPECT_EQ(fieldValue("roi_win_end_addr", "roi_win_end_y"), 720u);
    EXPECT_EQ(fieldValue("roi_win_ctrl", "roi_master_en"), 0u);

    // A sensor that confirms only at the fourth read.
    camera_->setFlagRule(sim::flagRule(sim::StatusFlag::RoiWindowDone, 3));
    camera_->clearAccessLog();
    ToolLog log;
    EXPECT_TRUE(tool_->setParam("height", 620));
    EXPECT_EQ(occurrences(log.text(), kNotConfirmed), 0) << log.text();
    expected = windowWrites(640, 0, 640, 620, 4);
    test::append(expected, enableWrites(1, 1));
    EXPECT_TRUE(logIs(expected));
}

TEST_F(RoiTest, AWindowTheSensorNeverConfirmsEndsTheWaitAndStillStands) {
    camera_->setFlagRule(sim::flagRule(sim::StatusFlag::RoiWindowDone, sim::kNever));
    ASSERT_TRUE(tool_->setParam("enable", true));
    camera_->clearAccessLog();
    ToolLog log;
    EXPECT_TRUE(tool_->setParam("height", 360));
    EXPECT_EQ(occurrences(log.text(), kNotConfirmed), 1) << log.text();
    const auto log_entries = camera_->accessLog();
    int polls = 0;
    // This counts every read of roi_win_ctrl, whether it is a field-write read or a poll.
    for (const auto& a : log_entries) polls += a.kind == sim::AccessKind::Read && a.address == addressOf("roi_win_ctrl");
    // Three of the reads belong to the field writes; the wait is bounded in reads
    // (and in time), then the enable sequence follows as always.
    const int waits = polls - 3;
    EXPECT_GE(waits, 1);
    EXPECT_LE(waits, 1000);
    std::vector<Expected> expected = windowWrites(0, 0, 1280, 360, waits);
    test::append(expected, enableWrites(1, 1));
    EXPECT_TRUE(logIs(expected));
    EXPECT_EQ(window(), (Window{0, 0, 1280, 360}));
    // setParam reported success and the window is kept, but writeROI itself reports the failed
    // confirmation.
    EXPECT_FALSE(tool_->writeROI());
}

TEST_F(RoiTest, AToolOnAClosedLinkDoesNotHang) {
    // With the link closed, no access reaches the sensor and the wait ends without confirmation.
    // The setter still accepts the value and logs the message once.
    link_->close();
    ToolLog log;
    EXPECT_TRUE(tool_->setParam("width", 100));
    EXPECT_EQ(occurrences(log.text(), kNotConfirmed), 1) << log.text();
    EXPECT_TRUE(accesses().empty());
}

TEST_F(RoiTest, EachWindowValueIsJudgedWithTheOtherThree) {
    struct Step {
        const char* name;
        int value;
        bool accepted;
        const char* message;  // nullptr: none
        Window after;
    };
    // Each run starts from a fresh tool. A window passes only if x + width ≤ 1280 and y + height ≤
    // 720 with positive sizes. A refused value leaves the window and the sensor as they were, and
    // negative positions are clamped to 0.
    const std::vector<std::vector<Step>> runs = {
        {{"x", 100, false, kExceeds, {0, 0, 1280, 720}},
         {"width", 640, true, nullptr, {0, 0, 640, 720}},
         {"x", 100, true, nullptr, {100, 0, 640, 720}}},
        {{"width", 0, false, kNotPositive, {0, 0, 1280, 720}},
         {"height", 0, false, kNotPositive, {0, 0, 1280, 720}},
         {"x", -5, true, nullptr, {0, 0, 1280, 720}},   // clamped to 0
         {"y", -1, true, nullptr, {0, 0, 1280, 720}}},  // clamped to 0
        {{"width", 640, true, nullptr, {0, 0, 640, 720}},
         {"x", 640, true, nullptr, {640, 0, 640, 720}},
         {"height", 360, true, nullptr, {640, 0, 640, 360}},
         {"y", 360, true, nullptr, {640, 360, 640, 360}},
         {"y", 361, false, kExceeds, {640, 360, 640, 360}}},
        {{"width", 640, true, nullptr, {0, 0, 640, 720}},
         {"x", 600, true, nullptr, {600, 0, 640, 720}},
         {"width", 1280, false, kExceeds, {600, 0, 640, 720}},
         {"x", 0, true, nullptr, {0, 0, 640, 720}},
         {"width", 1280, true, nullptr, {0, 0, 1280, 720}}},
        {{"width", 1, true, nullptr, {0, 0, 1, 720}},
         {"x", 2000, false, kExceeds, {0, 0, 1, 720}},  // clamped to 1280, one column too far
         {"x", 1279, true, nullptr, {1279, 0, 1, 720}},
         {"width", 5000, false, kExceeds, {1279, 0, 1, 720}}},
    };
    for (const auto& run : runs) {
        tool_ = std::make_shared<Imx636ROI>(controller_);
        for (const Step& step : run) {
            SCOPED_TRACE(std::string(step.name) + " = " + std::to_string(step.value));
            camera_->clearAccessLog();
            ToolLog log;
            // Exactly one of the three messages is logged for a refusal; an accepted value logs
            // nothing and writes the window.
            EXPECT_EQ(tool_->setParam(step.name, step.value), step.accepted);
            const std::string& text = log.text();
            if (step.message) {
                EXPECT_EQ(occurrences(text, step.message), 1) << text;
                EXPECT_EQ(test::lineCount(text), 1) << text;
                EXPECT_TRUE(accesses().empty());
            } else {
                EXPECT_TRUE(text.empty()) << text;
                EXPECT_TRUE(logIs(windowWrites(step.after.x, step.after.y, step.after.width, step.after.height)));
            }
            EXPECT_EQ(window(), step.after);
        }
    }
    // Negative positions, zero sizes and sums past the edge are refused here too. A window of one
    // pixel in the last corner passes.
    EXPECT_FALSE(tool_->isRoiFeasible(-1, 0, 1, 1));
    EXPECT_FALSE(tool_->isRoiFeasible(0, 0, 1, 0));
    EXPECT_FALSE(tool_->isRoiFeasible(2147483647, 0, 1, 1));
    EXPECT_FALSE(tool_->isRoiFeasible(1, 1, 2147483647, 1)) << "no wrap of x + width";
    EXPECT_TRUE(tool_->isRoiFeasible(1279, 719, 1, 1));
}

TEST_F(RoiTest, RoniModeNeverWritesTheWindow) {
    // A mode change is only stored. It reaches roi_ctrl with the next enable sequence.
    EXPECT_TRUE(tool_->setParam("mode", "RONI"));
    EXPECT_TRUE(accesses().empty()) << "the mode waits for the next enable";
    // While disabled in RONI mode, a window change makes no access at all.
    EXPECT_TRUE(tool_->setParam("width", 640));
    EXPECT_TRUE(accesses().empty());
    EXPECT_TRUE(tool_->setParam("enable", true));
    EXPECT_TRUE(logIs(enableWrites(1, 0)));
    EXPECT_EQ(fieldValue("roi_ctrl", "td_roi_roni_n_en"), 0u);
    camera_->clearAccessLog();
    EXPECT_TRUE(tool_->setParam("x", 10));
    // While enabled in RONI mode, a window change runs only the enable writes, so roi_win_start_x
    // stays at 0.
    EXPECT_TRUE(logIs(enableWrites(1, 0)));
    EXPECT_EQ(fieldValue("roi_win_start_addr", "roi_win_start_x"), 0u);

    // Back to ROI: the next window change writes the window again.
    camera_->clearAccessLog();
    EXPECT_TRUE(tool_->setParam("mode", "ROI"));
    EXPECT_TRUE(accesses().empty());
    // The stored x = 10 and width = 640 from the RONI period are written now.
    EXPECT_TRUE(tool_->setParam("height", 700));
    std::vector<Expected> expected = windowWrites(10, 0, 640, 700);
    test::append(expected, enableWrites(1, 1));
    EXPECT_TRUE(logIs(expected));
}

TEST_F(RoiTest, ValuesOfAnotherKindOrOptionAreRefusedQuietly) {
    ToolLog log;
    // Mode names are case-sensitive, and a value of the wrong type for a parameter is refused
    // without a log line or sensor access.
    EXPECT_FALSE(tool_->setParam("mode", "roi"));
    EXPECT_FALSE(tool_->setParam("mode", ""));
    EXPECT_FALSE(tool_->setParam("x", 1.5f));
    EXPECT_FALSE(tool_->setParam("x", 1.5));
    EXPECT_FALSE(tool_->setParam("enable", 1));
    EXPECT_FALSE(tool_->setParam("width", true));
    EXPECT_TRUE(log.text().empty()) << log.text();
    EXPECT_TRUE(accesses().empty());
    std::string mode;
    EXPECT_TRUE(tool_->getParam("mode", mode));
    EXPECT_EQ(mode, "ROI");
    EXPECT_EQ(window(), (Window{0, 0, 1280, 720}));
}

// A record of the right kind leaves the caller's callables as they were; one
// of another kind, or of no parameter, is refused without a line.
TEST_F(RoiTest, RecordsFromTheStoreKeepTheCallablesAndRefuseOtherKindsQuietly) {
    IntParameterInfo x;
    // The getter is set beforehand so the check can tell whether getParamInfo replaced it.
    x.getter = [](int& v) {
        v = 7;
        return true;
    };
    ASSERT_TRUE(tool_->getParamInfo("x", x));
    // The record's limits come from the tool, e.g. x has a maximum of 1280.
    EXPECT_EQ(x.max, 1280);
    ASSERT_TRUE(x.getter) << "the callables are left as they were";
    EnumParameterInfo mode;

    ToolLog log;
    StringParameterInfo as_string;
    FloatParameterInfo as_float;
    IntParameterInfo as_int;
    EXPECT_FALSE(tool_->getParamInfo("mode", as_string));
    EXPECT_FALSE(tool_->getParamInfo("x", as_float));
    EXPECT_FALSE(tool_->getParamInfo("mode", as_int));
    EXPECT_FALSE(tool_->getParamInfo("nothing", as_int));
    // An enum record asked of the boolean enable parameter is refused like the other kind
    // mismatches.
    EXPECT_FALSE(tool_->getParamInfo("enable", mode));
    EXPECT_TRUE(log.text().empty()) << log.text();
    EXPECT_TRUE(accesses().empty());
}

TEST_F(RoiTest, DroppingTheToolLeavesTheSensorAlone) {
    ASSERT_TRUE(tool_->setParam("enable", true));
    // Releasing an enabled tool makes no sensor access.
    expectQuietRelease();
}

}  // namespace
}  // namespace quorvix
