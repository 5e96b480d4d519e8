// The sensor over the register controller and a fake link: the traffic of one
// real bring-up (about 2.5 s, shared by the tests), then start and stop.
#include <quorvix/hal/sensor/imx6x6_sensor.h>

#include "hal/register/imx636_register_table.inc"
#include "hal/register/fake_interface.h"
#include "hal/sensor/bringup_expectations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <vector>

namespace quorvix {
namespace {

using test::Exchange;
using test::FakeInterface;

// Leaves every gap at 0 because Exchange equality ignores gaps; timing is checked on the raw log
// by expectGaps.
std::vector<Exchange> exchangesOf(const std::vector<FakeInterface::Entry>& log) {
    std::vector<Exchange> result;
    for (const auto& e : log) result.push_back({e.access == FakeInterface::Access::Write, e.address, e.value, 0});
    return result;
}

// Counts Probe entries in the full log, while exchanges() is what gets compared with the expected
// reads and writes.
size_t probesOf(const FakeInterface& link) {
    size_t n = 0;
    for (const auto& e : link.log()) n += e.access == FakeInterface::Access::Probe;
    return n;
}

// Each exchange comes at least its expected gap after the one before it.
void expectGaps(const std::vector<FakeInterface::Entry>& log, const std::vector<Exchange>& expected) {
    // Sizes must match first because gaps are compared by index; the first exchange has no
    // predecessor and is skipped.
    ASSERT_EQ(log.size(), expected.size());
    for (size_t i = 1; i < log.size(); ++i)
        EXPECT_GE(log[i].time - log[i - 1].time, std::chrono::microseconds(expected[i].min_gap_us))
            << "exchange " << i;
}

class Imx6x6SensorBringUp : public ::testing::Test {
protected:
    // Runs the one 2.5 s init for the whole suite. The fake link is seeded with the reset values
    // so its traffic can match expectedInit(kResetValues).
    static void SetUpTestSuite() {
        link_ = std::make_shared<FakeInterface>();
        for (const auto& [address, value] : test::kResetValues) link_->poke(address, value);
        sensor_ = std::make_unique<Imx6x6Sensor>();
        // The controller is installed on the sensor before init and uses the same link, so all its
        // reads and writes land in this link's log.
        sensor_->register_access_ = std::make_shared<RegisterController>(
            link_, Imx636RegisterInfos, static_cast<uint32_t>(std::size(Imx636RegisterInfos)), "RUVA/IMX636/");
        init_result_ = sensor_->init(link_);
        // The register file, log and probe count are captured right after init, before any test
        // clears the log.
        after_init_ = link_->registers();
        init_exchanges_ = link_->exchanges();
        init_probes_ = probesOf(*link_);
    }
    static void TearDownTestSuite() {
        sensor_.reset();
        link_.reset();
    }

    static std::shared_ptr<FakeInterface> link_;
    static std::unique_ptr<Imx6x6Sensor> sensor_;
    static int init_result_;
    static std::map<uint32_t, uint32_t> after_init_;
    static std::vector<FakeInterface::Entry> init_exchanges_;
    static size_t init_probes_;
};
std::shared_ptr<FakeInterface> Imx6x6SensorBringUp::link_;
std::unique_ptr<Imx6x6Sensor> Imx6x6SensorBringUp::sensor_;
// Starts at -1, so a suite set-up that never reached init fails the check for 0.
int Imx6x6SensorBringUp::init_result_ = -1;
std::map<uint32_t, uint32_t> Imx6x6SensorBringUp::after_init_;
std::vector<FakeInterface::Entry> Imx6x6SensorBringUp::init_exchanges_;
size_t Imx6x6SensorBringUp::init_probes_ = 0;

TEST_F(Imx6x6SensorBringUp, InitTraffic) {
    EXPECT_EQ(init_result_, 0);
    test::ExpectedTraffic expected = test::expectedInit(test::kResetValues);
    EXPECT_EQ(exchangesOf(init_exchanges_), expected.exchanges());
    expectGaps(init_exchanges_, expected.exchanges());
    EXPECT_EQ(init_exchanges_.size(), 124u);
    EXPECT_EQ(init_probes_, 115u);
    // The whole register file must match the replay, so init may write no register that the
    // expectation does not.
    EXPECT_EQ(after_init_, expected.state());
    for (const auto& [address, value] : test::kAfterInit)
        EXPECT_EQ(after_init_.count(address) ? after_init_.at(address) : 0u, value) << std::hex << address;
}

TEST_F(Imx6x6SensorBringUp, StartThenStop) {
    // Relies on the suite's init having run; the log is cleared so that only start's traffic is
    // compared.
    link_->clearLog();
    ASSERT_EQ(sensor_->startStreaming(), 0);
    test::ExpectedTraffic start(after_init_);
    start.sequence(test::kStartSequence);
    EXPECT_EQ(exchangesOf(link_->exchanges()), start.exchanges());
    EXPECT_EQ(link_->registers(), start.state());
    EXPECT_EQ(link_->peek(0x9008) & 0x1, 0x1u);
    EXPECT_EQ(link_->peek(0x0004) & 0x400, 0x400u);

    link_->clearLog();
    ASSERT_EQ(sensor_->stopStreaming(), 0);
    test::ExpectedTraffic stop(start.state());
    stop.sequence(test::kStopSequence);
    EXPECT_EQ(exchangesOf(link_->exchanges()), stop.exchanges());
    expectGaps(link_->exchanges(), stop.exchanges());
    // Stop undoes start everywhere except 0xB000. 0x9028, 0x2C, 0x9008 and 0x4 return to their
    // after-init values, while 0xB000 ends at 0x2F8 instead of 0x2F9.
    std::map<uint32_t, uint32_t> after_stop = after_init_;
    after_stop[0xB000] = 0x2F8;
    EXPECT_EQ(link_->registers(), after_stop);
}

}  // namespace
}  // namespace quorvix
