// The configuration file of an IMX636 camera brought up on the simulated
// camera: the file of a fresh camera, and saved settings of all seven tools
// coming back whole whatever the tools held before.
#include <quorvix/driver/camera/base/deduvoder_evk4_camera.h>

#include "sim/usb_sim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace quorvix {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so a
// comparison fails instead of throwing.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What a camera that nothing has changed since its bring-up saves.
const char* const kFreshExport = R"({
    "AntiFlicker": {
        "duty_cycle": 50.0,
        "enable": false,
        "fliter_mode": "Band cut",
        "high_frequency": 520,
        "low_frequency": 50,
        "start_threshold": 6,
        "stop_threshold": 4
    },
    "Biases": {
        "bias_diff": 0,
        "bias_diff_off": 0,
        "bias_diff_on": 0,
        "bias_fo": 0,
        "bias_hpf": 0,
        "bias_refr": 0
    },
    "EventRateControl": {
        "enable": false,
        "max_event_rate": 1
    },
    "EventTrailFilter": {
        "enable": false,
        "threshold": 10,
        "type": "TRAIL"
    },
    "ROI": {
        "enable": false,
        "height": 720,
        "mode": "ROI",
        "width": 1280,
        "x": 0,
        "y": 0
    },
    "Sync": {
        "mode": "STANDALONE"
    },
    "TriggerIn": {
        "enable": true
    }
})";

using Value = std::variant<int, float, bool, std::string>;

// One value for one tool's parameter. apply passes the variant's held alternative to setParam, so
// the way an entry is written picks the int, float, bool or std::string overload; for example,
// 25.0f goes as a float.
struct Setting {
    const char* tool;
    const char* parameter;
    Value value;
};

// Settings of every tool, in an order in which each one is accepted from any
// of the other states (the window shrinks before it moves, the band widens
// before it moves).
const std::vector<std::vector<Setting>> kStates = {
    {
        {"AntiFlicker", "low_frequency", 50},     {"AntiFlicker", "high_frequency", 520},
        {"AntiFlicker", "low_frequency", 100},    {"AntiFlicker", "high_frequency", 200},
        {"AntiFlicker", "duty_cycle", 25.0f},     {"AntiFlicker", "start_threshold", 5},
        {"AntiFlicker", "stop_threshold", 3},     {"AntiFlicker", "fliter_mode", std::string("Band pass")},
        {"AntiFlicker", "enable", true},          {"Biases", "bias_fo", 5},
        {"Biases", "bias_hpf", 10},               {"Biases", "bias_diff_on", 20},
        {"Biases", "bias_diff_off", 10},         {"Biases", "bias_refr", 15},
        {"EventRateControl", "max_event_rate", 100}, {"EventRateControl", "enable", true},
        {"EventTrailFilter", "threshold", 50},    {"EventTrailFilter", "type", std::string("STC_CUT_TRAIL")},
        {"EventTrailFilter", "enable", true},     {"ROI", "width", 1},
        {"ROI", "height", 1},                     {"ROI", "x", 600},
        {"ROI", "y", 300},                        {"ROI", "width", 640},
        {"ROI", "height", 400},                   {"ROI", "mode", std::string("RONI")},
        {"ROI", "enable", true},                  {"Sync", "mode", std::string("MASTER")},
        {"TriggerIn", "enable", false},
    },
    {
        {"AntiFlicker", "low_frequency", 50},     {"AntiFlicker", "high_frequency", 520},
        {"AntiFlicker", "high_frequency", 310},   {"AntiFlicker", "low_frequency", 300},
        {"AntiFlicker", "duty_cycle", 75.5f},     {"AntiFlicker", "start_threshold", 7},
        {"AntiFlicker", "stop_threshold", 0},     {"AntiFlicker", "fliter_mode", std::string("Band cut")},
        {"AntiFlicker", "enable", false},         {"Biases", "bias_fo", 1},
        {"Biases", "bias_hpf", 0},                {"Biases", "bias_diff_on", 2},
        {"Biases", "bias_diff_off", 30},          {"Biases", "bias_refr", 0},
        {"EventRateControl", "enable", false},    {"EventTrailFilter", "threshold", 99},
        {"EventTrailFilter", "type", std::string("TRAIL")}, {"EventTrailFilter", "enable", false},
        {"ROI", "width", 1},                      {"ROI", "height", 1},
        {"ROI", "x", 0},                          {"ROI", "y", 0},
        {"ROI", "width", 1280},                   {"ROI", "height", 720},
        {"ROI", "mode", std::string("ROI")},      {"ROI", "enable", true},
        {"Sync", "mode", std::string("SLAVE")},   {"TriggerIn", "enable", true},
    },
};

// All tests share one camera on the simulated device, brought up once for the suite. Tests that
// change settings leave them changed, so a test can count only on fresh.json, which is written
// before any test runs.
class ConfigOverSimTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(sim::reset());
        sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "CONFIG0001"));
        CameraDescription description;
        description.serial = "CONFIG0001";
        description.vid = DeduvoderEvk4Camera::vendor_id;
        description.pid = DeduvoderEvk4Camera::product_id;
        camera_ = std::make_shared<DeduvoderEvk4Camera>(description);
        ASSERT_TRUE(camera_->init());
        // mkdtemp fills in the six X characters of the array itself; dir_ copies the result before
        // the array leaves scope.
        char pattern[] = "/tmp/quorvix_config_sim_XXXXXX";
        dir_ = ::mkdtemp(pattern);
        ASSERT_TRUE(camera_->exportCameraConfig(dir_ + "/fresh.json"));
    }
    // The camera is closed and released first, so its close has run when sim::checkClean is asked,
    // and the check must report nothing. The temporary folder is removed whatever it holds.
    static void TearDownTestSuite() {
        if (camera_) camera_->close();
        camera_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        EXPECT_EQ(sim::checkClean(), "");
    }

    // Applies settings in list order, because a later setting may be accepted only after the ones
    // before it. A refused setting fails the test but returns from apply only, so the caller goes
    // on.
    static void apply(const std::vector<Setting>& state) {
        for (const Setting& s : state) {
            std::shared_ptr<CameraTool> tool = camera_->getTool(std::string(s.tool));
            ASSERT_TRUE(tool) << s.tool;
            const bool accepted = std::visit([&](const auto& v) { return tool->setParam(s.parameter, v); }, s.value);
            ASSERT_TRUE(accepted) << s.tool << "." << s.parameter;
        }
    }

    static std::shared_ptr<ICamera> camera_;
    static std::string dir_;
};

std::shared_ptr<ICamera> ConfigOverSimTest::camera_;
std::string ConfigOverSimTest::dir_;

// A byte-for-byte match with the export taken at setup fixes the key order, the indentation, the
// number formatting and every value the seven tools start with.
TEST_F(ConfigOverSimTest, AFreshCameraSavesItsSevenToolsAsBroughtUp) {
    EXPECT_EQ(readFile(dir_ + "/fresh.json"), kFreshExport);
}

TEST_F(ConfigOverSimTest, ExportImportExportGivesTheSameFileFromEveryState) {
    const std::string saved = dir_ + "/saved.json";
    const std::string again = dir_ + "/again.json";
    // Runs each ordered pair of different states; with two states that is 0 over 1, then 1 over 0.
    // The camera saves the wanted state, is moved to the other state, and then imports the save,
    // and its second export must match the first. Pairs of one state with itself are skipped,
    // because the import would then have nothing to change.
    for (size_t wanted = 0; wanted < kStates.size(); ++wanted) {
        for (size_t before = 0; before < kStates.size(); ++before) {
            if (before == wanted) continue;
            SCOPED_TRACE("state " + std::to_string(wanted) + " over state " + std::to_string(before));
            apply(kStates[wanted]);
            ASSERT_TRUE(camera_->exportCameraConfig(saved));
            apply(kStates[before]);
            ASSERT_TRUE(camera_->importCameraConfig(saved));
            ASSERT_TRUE(camera_->exportCameraConfig(again));
            EXPECT_EQ(readFile(again), readFile(saved));
        }
    }
    // Back to the bring-up's settings from a changed camera.
    ASSERT_TRUE(camera_->importCameraConfig(dir_ + "/fresh.json"));
    // The loop ends with state 1 imported, so the import above has to undo every setting of state
    // 1 for this export to match the bring-up text.
    ASSERT_TRUE(camera_->exportCameraConfig(again));
    EXPECT_EQ(readFile(again), kFreshExport);
}

// Saved, closed, opened again: new tools that know nothing of the old ones'
// settings take them all from the file.
TEST_F(ConfigOverSimTest, ASavedFileRestoresACameraOpenedAgain) {
    const std::string saved = dir_ + "/before_close.json";
    const std::string again = dir_ + "/after_open.json";
    apply(kStates[0]);
    ASSERT_TRUE(camera_->exportCameraConfig(saved));
    // Closing and bringing the camera up again gives new tools that start at their bring-up
    // values.
    ASSERT_TRUE(camera_->close());
    ASSERT_TRUE(camera_->init());
    ASSERT_TRUE(camera_->exportCameraConfig(again));
    // The files must differ, or the import below would pass with nothing to restore.
    ASSERT_NE(readFile(again), readFile(saved));
    ASSERT_TRUE(camera_->importCameraConfig(saved));
    ASSERT_TRUE(camera_->exportCameraConfig(again));
    EXPECT_EQ(readFile(again), readFile(saved));
}

}  // namespace
}  // namespace quorvix
