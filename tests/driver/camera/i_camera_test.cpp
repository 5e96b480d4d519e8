// Tool look-ups of the camera interface: by type and by exact name, in type
// order, with the answers for what the camera lacks.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/test_event_camera.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvix::test {
namespace {

// A tool that only describes itself, and counts how often it was asked.
class NamedTool : public CameraTool {
public:
    NamedTool(ToolType type, std::string name, bool throws = false)
        : CameraTool("fake/"), type_(type), name_(std::move(name)), throws_(throws) {}
    ToolInfo getToolInfo() const override {
        ++asked;
        if (throws_) throw std::runtime_error("description failed");
        ToolInfo info;
        info.tool_type = type_;
        info.tool_name = name_;
        return info;
    }
    std::map<std::string, BasicParameterInfo> getAllParamInfo() override { return {}; }
    bool getParamInfo(std::string, IntParameterInfo&) override { return false; }
    bool getParamInfo(std::string, FloatParameterInfo&) override { return false; }
    bool getParamInfo(std::string, BoolParameterInfo&) override { return false; }
    bool getParamInfo(std::string, EnumParameterInfo&) override { return false; }
    bool getParamInfo(std::string, StringParameterInfo&) override { return false; }

    mutable std::atomic<int> asked{0};

private:
    ToolType type_;
    std::string name_;
    bool throws_;
};

class ToolLookup : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(camera->init());
        // Added out of order: the map keeps type order.
        camera->addTool(ToolType::TOOL_ROI, roi);
        camera->addTool(ToolType::TOOL_BIAS, biases);
        camera->addTool(ToolType::TOOL_SYNC, sync);
    }

    std::shared_ptr<TestEventCamera> camera = std::make_shared<TestEventCamera>();
    std::shared_ptr<NamedTool> biases = std::make_shared<NamedTool>(ToolType::TOOL_BIAS, "Biases");
    std::shared_ptr<NamedTool> sync = std::make_shared<NamedTool>(ToolType::TOOL_SYNC, "Sync");
    std::shared_ptr<NamedTool> roi = std::make_shared<NamedTool>(ToolType::TOOL_ROI, "ROI");
};

TEST_F(ToolLookup, ByTypeAndByExactName) {
    EXPECT_EQ(camera->getTool(ToolType::TOOL_ROI), roi);
    EXPECT_EQ(camera->getTool(ToolType::TOOL_ROI), camera->getTool("ROI"));
    // By name walks in type order and asks each tool passed, every time; none after the match.
    for (auto* tool : {biases.get(), sync.get(), roi.get()}) tool->asked = 0;
    EXPECT_EQ(camera->getTool("Sync"), sync);
    EXPECT_EQ(camera->getTool("Sync"), sync);
    EXPECT_EQ(biases->asked.load(), 2);
    EXPECT_EQ(sync->asked.load(), 2);
    EXPECT_EQ(roi->asked.load(), 0);

    LogCapture log;
    EXPECT_EQ(camera->getTool("roi"), nullptr);
    EXPECT_EQ(camera->getTool(""), nullptr);
    EXPECT_EQ(camera->getTool("ROI "), nullptr);
    EXPECT_FALSE(contains(log.stop(), "Tool not found"));

    std::vector<std::string> names;
    for (const auto& info : camera->getToolsInfo()) names.push_back(info.tool_name);
    EXPECT_EQ(names, (std::vector<std::string>{"Biases", "Sync", "ROI"}));
    EXPECT_EQ(camera->getToolInfo(ToolType::TOOL_SYNC).tool_name, "Sync");
}

TEST_F(ToolLookup, MissingTypeAndAfterClose) {
    for (bool closed : {false, true}) {
        if (closed) {
            ASSERT_TRUE(camera->close());
        }
        const ToolType missing = closed ? ToolType::TOOL_ROI : ToolType::TOOL_ANTI_FLICKER;
        LogCapture log;
        EXPECT_EQ(camera->getTool(missing), nullptr);
        try {
            camera->getToolInfo(missing);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Tool not found");
        }
        const std::string text = log.stop();
        EXPECT_NE(text.find("Tool not found"), text.rfind("Tool not found")) << "one line for each look-up";
    }
    EXPECT_TRUE(camera->getToolsInfo().empty());
    // A tool the application kept stays a valid object.
    EXPECT_EQ(roi->getToolInfo().tool_name, "ROI");
}

TEST_F(ToolLookup, ToolExceptionsPassThrough) {
    camera->addTool(ToolType::TOOL_TRIGGER_IN, std::make_shared<NamedTool>(ToolType::TOOL_TRIGGER_IN, "x", true));
    EXPECT_THROW(camera->getTool("ROI"), std::runtime_error);
    EXPECT_THROW(camera->getToolsInfo(), std::runtime_error);
    EXPECT_THROW(camera->getToolInfo(ToolType::TOOL_TRIGGER_IN), std::runtime_error);
    EXPECT_EQ(camera->getTool("Biases"), biases);  // met before the throwing one
}

// What the interface itself does for operations a camera does not override.
TEST(CameraInterface, DefaultsDoNothing) {
    auto camera = std::make_shared<TestEventCamera>();
    ASSERT_TRUE(camera->init());
    camera->setFileCacheTime(10, "anything");
    EXPECT_EQ(camera->getDescription().serial, "TEST0001");
    ICamera& base = *camera;
    EXPECT_FALSE(base.firmwareUpgrade("/nonexistent.img"));
}

}  // namespace
}  // namespace quorvix::test
