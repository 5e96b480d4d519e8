#include <gtest/gtest.h>

#include "hal/common/log_capture.h"
#include "support/evt3_stream_builder.h"
#include "support/test_event_camera.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

namespace quorvix::test {
namespace {

TEST(EventCameraStates, MisuseBeforeInitAndAfterClose) {
    auto camera = std::make_shared<TestEventCamera>();
    const auto check_unbuilt = [&] {
        EXPECT_THROW(camera->start(), std::runtime_error);
        EXPECT_THROW(camera->startRecording("/tmp/never.raw"), std::runtime_error);
        EXPECT_EQ(camera->registerEventBatchCallback([](Event2D*, Event2D*) {}), 0xFFFFFFFFu);
        EXPECT_EQ(camera->registerTriggerInCallback([](const EventTriggerIn&) {}), 0xFFFFFFFFu);
        EXPECT_FALSE(camera->unregisterEventBatchCallback(0));
        EXPECT_FALSE(camera->unregisterTriggerInCallback(0));
        EXPECT_TRUE(camera->stop());
        EXPECT_TRUE(camera->close());
        EXPECT_TRUE(camera->stopRecording());
    };
    check_unbuilt();
    ASSERT_TRUE(camera->init());
    EXPECT_TRUE(camera->close());
    check_unbuilt();
}

}  // namespace
}  // namespace quorvix::test
