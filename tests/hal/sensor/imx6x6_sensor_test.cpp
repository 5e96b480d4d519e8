/*
 * Tests the Imx6x6Sensor by giving it a RecordingAccess in place of real register access. The
 * access logs every field write and every operation sequence in call order, so a test can compare
 * what init, start, stop and the set-up helpers issued against the expected step lists and against
 * "reg.field=value" strings. The fixture shares one access object between the test and the sensor
 * through register_access_, and each test clears its calls before the action it checks. Other
 * tests run with no access at all, or over a disconnected fake link, and check return codes and
 * the messages captured from stderr.
 */
#include <quorvix/hal/sensor/imx6x6_sensor.h>

#include "hal/register/imx636_register_table.inc"
#include "hal/register/fake_interface.h"
#include "hal/sensor/bringup_expectations.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace quorvix {
namespace {

using test::Step;

// Records what the sensor asks of its register access, without touching a device or waiting.
class RecordingAccess : public IRegisterAccess {
public:
    // One entry per request: a field write fills reg, field and value and leaves ops empty, while
    // a sequence fills only ops; fieldWrites tells the two apart by the empty reg.
    struct Call {
        std::string reg, field;  // empty for a sequence
        uint32_t value = 0;
        std::vector<RegisterOperation> ops;
    };
    // Field writes always succeed here, so only sequences can be made to fail.
    bool writeRegisterField(const std::string& reg, const std::string& field, uint32_t value) override {
        calls.push_back({reg, field, value, {}});
        return true;
    }
    // The sequence is recorded even when it reports failure, so a test can see that a refused
    // start still tried.
    bool applyRegisterOperationSequence(const std::vector<RegisterOperation>& ops) override {
        calls.push_back({"", "", 0, ops});
        return sequences_reach_device;
    }
    // Set to false to make every later sequence report that it did not reach the device.
    bool sequences_reach_device = true;
    // Keeps field writes only, in call order, and skips sequences; for example, writing 1 to field
    // adc_en of adc_control yields "adc_control.adc_en=1".
    std::vector<std::string> fieldWrites() const {
        std::vector<std::string> result;
        for (const Call& c : calls)
            if (!c.reg.empty()) result.push_back(c.reg + "." + c.field + "=" + std::to_string(c.value));
        return result;
    }
    std::vector<Call> calls;
};

// Sizes are asserted first, so both vectors can be indexed for every i, and SCOPED_TRACE numbers a
// failing step from 1.
void expectSameOperations(const std::vector<RegisterOperation>& ops, const std::vector<Step>& steps) {
    ASSERT_EQ(ops.size(), steps.size());
    for (size_t i = 0; i < ops.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        const Step& s = steps[i];
        // 'W' maps to WRITE and 'M' to MASKED_WRITE; any other letter is taken as DELAY.
        int32_t kind = s.kind == 'W' ? WRITE : s.kind == 'M' ? MASKED_WRITE : DELAY;
        EXPECT_EQ(ops[i].kind, kind);
        EXPECT_EQ(ops[i].address, s.address);
        EXPECT_EQ(ops[i].value, s.value);
        EXPECT_EQ(ops[i].mask, s.mask);
        EXPECT_EQ(ops[i].delay_us, s.delay_us);
    }
}

class Imx6x6SensorTest : public ::testing::Test {
protected:
    // The fixture keeps its own pointer to the same object, so after the sensor acts the test can
    // still read and clear the recorded calls.
    void SetUp() override { sensor_.register_access_ = access_; }
    std::shared_ptr<RecordingAccess> access_ = std::make_shared<RecordingAccess>();
    Imx6x6Sensor sensor_;
};

TEST_F(Imx6x6SensorTest, InitAppliesStopDestroyInitThenTheSetUp) {
    // The second round checks that a sensor that is already initialised does not skip any step on
    // a second init.
    for (int round = 0; round < 2; ++round) {  // a repeated init replays everything
        access_->calls.clear();
        EXPECT_EQ(sensor_.init(nullptr), 0);
        // Three sequences come first, in the order stop, destroy, init, followed by the 15 field
        // writes of the set-up.
        ASSERT_EQ(access_->calls.size(), 3u + 15u);
        expectSameOperations(access_->calls[0].ops, test::kStopSequence);
        expectSameOperations(access_->calls[1].ops, test::kDestroySequence);
        expectSameOperations(access_->calls[2].ops, test::kInitSequence);
        // The set-up order is ADC and temperature buffers, the ADC clock switched back off, then
        // the mirror, the LIFO and the time base.
        EXPECT_EQ(access_->fieldWrites(), (std::vector<std::string>{
                                              "adc_control.adc_en=1",
                                              "adc_control.adc_clk_en=1",
                                              "adc_misc_ctrl.adc_buf_cal_en=1",
                                              "temp_ctrl.temp_buf_en=1",
                                              "temp_ctrl.temp_buf_cal_en=1",
                                              "adc_control.adc_clk_en=0",
                                              "iph_mirr_ctrl.iph_mirr_en=1",
                                              "iph_mirr_ctrl.iph_mirr_amp_en=1",
                                              "lifo_ctrl.lifo_en=1",
                                              "lifo_ctrl.lifo_out_en=1",
                                              "lifo_ctrl.lifo_cnt_en=1",
                                              "ro/time_base_ctrl.time_base_mode=0",
                                              "ro/time_base_ctrl.external_mode=1",
                                              "ro/time_base_ctrl.external_mode_enable=0",
                                              "ro/time_base_ctrl.Reserved_10_4=100",
                                          }));
    }
}

TEST_F(Imx6x6SensorTest, StartAndStopApplyTheirSequences) {
    ASSERT_EQ(sensor_.init(nullptr), 0);
    access_->calls.clear();
    EXPECT_EQ(sensor_.startStreaming(), 0);
    EXPECT_EQ(sensor_.stopStreaming(), 0);
    EXPECT_EQ(sensor_.startStreaming(), 0);  // stop leaves the sensor initialised
    // The calls from init were cleared, so only the three streaming sequences remain, one call
    // each.
    ASSERT_EQ(access_->calls.size(), 3u);
    expectSameOperations(access_->calls[0].ops, test::kStartSequence);
    expectSameOperations(access_->calls[1].ops, test::kStopSequence);
    expectSameOperations(access_->calls[2].ops, test::kStartSequence);
}

// A start sequence that did not reach the device is a failed start; a stop does what it can.
TEST_F(Imx6x6SensorTest, StartAnswersFailureWhenItsSequenceFails) {
    ASSERT_EQ(sensor_.init(nullptr), 0);
    // init has already succeeded, so the failure comes from the sequence and not from the
    // initialisation check.
    access_->sequences_reach_device = false;
    // The failure message goes to stderr, so capture must start before the call.
    testing::internal::CaptureStderr();
    EXPECT_EQ(sensor_.startStreaming(), -1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Imx6x6Sensor startStreaming failed! The start sequence did not reach the device"),
              std::string::npos)
        << log;
    // stop still answers 0, even though its sequence also reports failure.
    EXPECT_EQ(sensor_.stopStreaming(), 0);
}

TEST_F(Imx6x6SensorTest, StartBeforeInitIsRefusedAndStopIsNot) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(sensor_.startStreaming(), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Please initialize the Imx6x6Sensor first!"), std::string::npos) << log;
    // A start that is refused for lack of init issues no register access at all.
    EXPECT_TRUE(access_->calls.empty());

    // stop does not need init: it still sends its full stop sequence.
    EXPECT_EQ(sensor_.stopStreaming(), 0);
    ASSERT_EQ(access_->calls.size(), 1u);
    expectSameOperations(access_->calls[0].ops, test::kStopSequence);
}

// The cases run in order on one sensor, so the start case sees the state that the failed init left
// behind.
TEST(Imx6x6SensorWithoutAccess, EveryOperationFailsWithItsMessage) {
    Imx6x6Sensor sensor;
    struct Case {
        const char* what;
        std::function<int()> call;
        const char* message;
    };
    const Case cases[] = {
        {"init", [&] { return sensor.init(nullptr); }, "Imx6x6Sensor init failed! No register controller provided!"},
        // init failed, so the sensor is still not initialised
        {"start", [&] { return sensor.startStreaming(); }, "Please initialize the Imx6x6Sensor first!"},
        {"stop", [&] { return sensor.stopStreaming(); },
         "Imx6x6Sensor stopStreaming failed! No register controller provided!"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.call(), -1) << c.what;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
    }

    // temperatureInit reports through the Sensor base's field write, which logs its own message
    // instead of returning a code that is checked here.
    testing::internal::CaptureStderr();
    sensor.temperatureInit();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Sensor::writeRegisterField failed: no register access interface set"), std::string::npos)
        << log;
}

// Removing the access after a successful init moves start past the init check, so it reports the
// missing controller and not "initialize first".
TEST(Imx6x6SensorWithoutAccess, StartAfterInitWithoutAccessLogsTheMissingController) {
    auto access = std::make_shared<RecordingAccess>();
    Imx6x6Sensor sensor;
    sensor.register_access_ = access;
    ASSERT_EQ(sensor.init(nullptr), 0);
    sensor.register_access_.reset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(sensor.startStreaming(), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Imx6x6Sensor startStreaming failed! No register controller provided!"), std::string::npos)
        << log;
}

TEST(SensorWithoutAccess, SequenceForwardingLogsAndDoesNothing) {
    // Bare derives from the sensor only to reach the protected sequence forwarding; with no access
    // set, it logs and sends nothing.
    struct Bare : Imx6x6Sensor {
        void apply() { applyRegisterOperationSequence({{WRITE, 0x1C, 1, 0, 0}}); }
    } sensor;
    testing::internal::CaptureStderr();
    sensor.apply();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Sensor::applyRegisterOperationSequence failed: no register access interface set"),
              std::string::npos)
        << log;
}

// Each row gives the exact writes for one flag set, and some flags produce no write at all; for
// example, (true, false, false) writes lifo_en=1 and lifo_cnt_en=0 but no lifo_out_en.
TEST_F(Imx6x6SensorTest, LifoVariants) {
    struct Case {
        bool enable, output, counter;
        std::vector<std::string> writes;
    };
    const Case cases[] = {
        {true, true, true, {"lifo_ctrl.lifo_en=1", "lifo_ctrl.lifo_out_en=1", "lifo_ctrl.lifo_cnt_en=1"}},
        {true, false, false, {"lifo_ctrl.lifo_en=1", "lifo_ctrl.lifo_cnt_en=0"}},
        {false, true, true, {"lifo_ctrl.lifo_out_en=1", "lifo_ctrl.lifo_cnt_en=1"}},
        {false, false, true, {"lifo_ctrl.lifo_en=0", "lifo_ctrl.lifo_out_en=0", "lifo_ctrl.lifo_cnt_en=1"}},
    };
    for (const Case& c : cases) {
        access_->calls.clear();
        sensor_.controlLifo(c.enable, c.output, c.counter);
        EXPECT_EQ(access_->fieldWrites(), c.writes) << c.enable << c.output << c.counter;
    }
}

TEST_F(Imx6x6SensorTest, TimeBaseVariants) {
    // The table is indexed [external][master]: time_base_mode and external_mode_enable follow
    // external, external_mode follows master, and only the external rows add pad_sync, with 15
    // when not master and 12 when master.
    const std::vector<std::string> common[2][2] = {
        {{"ro/time_base_ctrl.time_base_mode=0", "ro/time_base_ctrl.external_mode=0",
          "ro/time_base_ctrl.external_mode_enable=0", "ro/time_base_ctrl.Reserved_10_4=100"},
         {"ro/time_base_ctrl.time_base_mode=0", "ro/time_base_ctrl.external_mode=1",
          "ro/time_base_ctrl.external_mode_enable=0", "ro/time_base_ctrl.Reserved_10_4=100"}},
        {{"ro/time_base_ctrl.time_base_mode=1", "ro/time_base_ctrl.external_mode=0",
          "ro/time_base_ctrl.external_mode_enable=1", "ro/time_base_ctrl.Reserved_10_4=100",
          "dig_pad2_ctrl.pad_sync=15"},
         {"ro/time_base_ctrl.time_base_mode=1", "ro/time_base_ctrl.external_mode=1",
          "ro/time_base_ctrl.external_mode_enable=1", "ro/time_base_ctrl.Reserved_10_4=100",
          "dig_pad2_ctrl.pad_sync=12"}},
    };
    for (int external = 0; external < 2; ++external)
        for (int master = 0; master < 2; ++master) {
            access_->calls.clear();
            sensor_.timeBaseConfig(external, master);
            EXPECT_EQ(access_->fieldWrites(), common[external][master]) << external << master;
        }
}

TEST_F(Imx6x6SensorTest, MirrorOffAndEventSize) {
    sensor_.controlIphMirror(false);
    EXPECT_EQ(access_->fieldWrites(),
              (std::vector<std::string>{"iph_mirr_ctrl.iph_mirr_en=0", "iph_mirr_ctrl.iph_mirr_amp_en=0"}));
    // With no register access involved, the raw event size is a fixed 2 bytes.
    EXPECT_EQ(sensor_.getRawEventSizeBytes(), 2);
}

// A real RegisterController over a FakeInterface that reports disconnected; init still answers 0,
// and every logged access fails without any write.
TEST(Imx6x6SensorOnADeadLink, InitStillAnswersZeroWritesNothingAndStartFails) {
    auto link = std::make_shared<test::FakeInterface>();
    link->setConnected(false);
    Imx6x6Sensor sensor;
    sensor.register_access_ = std::make_shared<RegisterController>(
        link, Imx636RegisterInfos, static_cast<uint32_t>(std::size(Imx636RegisterInfos)), "RUVA/IMX636/");
    EXPECT_EQ(sensor.init(link), 0);
    // Each log entry is counted by its kind, so probes and reads can be checked against the count
    // of sequence operations and of set-up field reads.
    size_t probes = 0, reads = 0;
    for (const auto& e : link->log()) {
        EXPECT_FALSE(e.ok);
        EXPECT_NE(e.access, test::FakeInterface::Access::Write);
        probes += e.access == test::FakeInterface::Access::Probe;
        reads += e.access == test::FakeInterface::Access::Read;
    }
    EXPECT_EQ(probes, 115u);  // one per sequence operation
    EXPECT_EQ(reads, 15u);    // the set-up's field reads fail, so nothing is written back
    // The capture only keeps the failure message out of the test output; its text is not checked.
    testing::internal::CaptureStderr();
    EXPECT_EQ(sensor.startStreaming(), -1) << "a start that reached no device";
    testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace quorvix
