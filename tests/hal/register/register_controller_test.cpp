/*
 * Drives RegisterController over the IMX636 table and a FakeInterface, and judges each call by the
 * link log as well as by its result. The tests pin which calls probe the link first (control
 * transfers and each operation of a sequence) and that named whole-register access goes straight
 * to the address. They also pin where a lookup error falls against the read of a
 * read-modify-write, and how a refused access or a lost link stops or skips work. Finally, they
 * check that delays outlast signal interruptions, and that field writes and masked writes to one
 * register from several threads keep every update.
 */
#include <quorvix/hal/register/register_controller.h>

#include "hal/register/imx636_register_table.inc"
#include "hal/register/fake_interface.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvix {
namespace {

using test::FakeInterface;
using Access = FakeInterface::Access;
using Clock = std::chrono::steady_clock;

class RegisterControllerTest : public ::testing::Test {
protected:
    // Declared before controller_, so it already exists when controller_ is built from it.
    std::shared_ptr<FakeInterface> link_ = std::make_shared<FakeInterface>();
    // The same prefix as the map in the table test, yet the lookup cases below show names being
    // given without it.
    RegisterController controller_{link_, Imx636RegisterInfos, static_cast<uint32_t>(std::size(Imx636RegisterInfos)),
                                   "RUVA/IMX636/"};

    // Reduces the log to kind and address, leaving probes out unless asked for.
    std::vector<std::pair<Access, uint32_t>> accesses(bool with_probes = false) const {
        std::vector<std::pair<Access, uint32_t>> result;
        for (const auto& e : with_probes ? link_->log() : link_->exchanges()) result.emplace_back(e.access, e.address);
        return result;
    }
};

// Returns the message of a std::runtime_error, or an empty string when the call returns; other
// exception types pass through.
std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST_F(RegisterControllerTest, LookupErrorsAndWhereTheyFallAgainstDeviceAccess) {
    constexpr const char* kNoRegister = "RegisterController: Register not found";
    constexpr const char* kNoField = "Register: Field not found";
    using Log = std::vector<std::pair<Access, uint32_t>>;
    struct Case {
        const char* what;
        std::function<void(RegisterController&)> call;
        const char* error;
        Log accesses;
    };
    uint32_t v = 0;
    // Names must match exactly: a trailing space, upper case, or the RUVA/IMX636/ prefix all miss.
    // roi/td_roi_x40 is one past the last column register. Field writes and reads read the
    // register before finding the field, so those errors follow a read of lifo_ctrl at 0xC. The
    // alias write finds its field before touching the link.
    const Case cases[] = {
        {"read, unknown register", [&](RegisterController& c) { c.readRegister("lifo_ctrl ", v); }, kNoRegister, {}},
        {"write, unknown register", [&](RegisterController& c) { c.writeRegister("LIFO_CTRL", 1); }, kNoRegister, {}},
        {"field write, unknown register",
         [&](RegisterController& c) { c.writeRegisterField("RUVA/IMX636/lifo_ctrl", "lifo_en", 1); }, kNoRegister, {}},
        {"field write, unknown field", [&](RegisterController& c) { c.writeRegisterField("lifo_ctrl", "lifo", 1); },
         kNoField, {{Access::Read, 0x000C}}},
        {"field read, unknown register", [&](RegisterController& c) { c.readRegisterField("nope", "lifo_en", v); },
         kNoRegister, {}},
        {"field read, unknown field", [&](RegisterController& c) { c.readRegisterField("lifo_ctrl", "nope", v); },
         kNoField, {{Access::Read, 0x000C}}},
        {"alias write, unknown register",
         [&](RegisterController& c) { c.writeRegisterFieldByAlias("roi/td_roi_x40", "effective", "enable"); },
         kNoRegister, {}},
        {"alias write, unknown field",
         [&](RegisterController& c) { c.writeRegisterFieldByAlias("roi/td_roi_x00", "Effective", "enable"); },
         kNoField, {}},
        {"control read, unknown register",
         [&](RegisterController& c) { c.readRegisterWithControlTransfer("nope", v); }, kNoRegister, {}},
        {"control data write, unknown register",
         [&](RegisterController& c) { c.writeRegisterDataWithControlTransfer("nope", nullptr, 4); }, kNoRegister, {}},
    };
    for (const Case& c : cases) {
        // The log is cleared per case, so each expectation covers only that case's accesses.
        link_->clearLog();
        EXPECT_EQ(errorOf([&] { c.call(controller_); }), c.error) << c.what;
        EXPECT_EQ(accesses(), c.accesses) << c.what;
    }
}

TEST_F(RegisterControllerTest, WholeRegisterAccessGoesToTheAddressWithoutAProbe) {
    link_->poke(0x9008, 0x644);
    uint32_t value = 0;
    EXPECT_TRUE(controller_.readRegister("ro/time_base_ctrl", value));
    EXPECT_EQ(value, 0x644u);
    EXPECT_TRUE(controller_.writeRegister("erc/reference_period", 0x1234));
    EXPECT_EQ(link_->peek(0x6008), 0x1234u);
    // No probe comes before a named whole-register access.
    EXPECT_EQ(accesses(true),
              (std::vector<std::pair<Access, uint32_t>>{{Access::Read, 0x9008}, {Access::Write, 0x6008}}));

    link_->failReads(0x9008);
    link_->failWrites(0x6008);
    value = 0xABCD;
    EXPECT_FALSE(controller_.readRegister("ro/time_base_ctrl", value));
    EXPECT_EQ(value, 0xABCDu);  // left as the link left it
    EXPECT_FALSE(controller_.writeRegister("erc/reference_period", 1));
}

TEST_F(RegisterControllerTest, FieldWriteReadsModifiesAndWrites) {
    link_->poke(0x0044, 0xCCFFFCCF);
    // pad_sync is the nibble at bits 16-19: setting it to 0xC turns 0xCCFFFCCF into 0xCCFCFCCF.
    EXPECT_TRUE(controller_.writeRegisterField("dig_pad2_ctrl", "pad_sync", 12));
    EXPECT_EQ(link_->peek(0x0044), 0xCCFCFCCFu);
    EXPECT_EQ(accesses(), (std::vector<std::pair<Access, uint32_t>>{{Access::Read, 0x44}, {Access::Write, 0x44}}));

    // Bits beyond the field's width are dropped.
    EXPECT_TRUE(controller_.writeRegisterField("dig_pad2_ctrl", "pad_sync", 0x13));
    // 0x13 keeps only its low nibble, 3, giving 0xCCF3FCCF.
    EXPECT_EQ(link_->peek(0x0044), 0xCCF3FCCFu);
}

TEST_F(RegisterControllerTest, FieldWriteAfterAFailedReadWritesNothing) {
    link_->poke(0x0044, 0xCCFFFCCF);
    link_->failReads(0x0044);
    // Both calls read, are refused, and stop before writing, which leaves two reads and no write
    // in the log.
    EXPECT_FALSE(controller_.writeRegisterField("dig_pad2_ctrl", "pad_sync", 12));
    EXPECT_FALSE(controller_.writeRegisterFieldByAlias("dig_pad2_ctrl", "pad_sync", "any"));
    EXPECT_EQ(link_->peek(0x0044), 0xCCFFFCCFu);
    EXPECT_EQ(accesses(), (std::vector<std::pair<Access, uint32_t>>{{Access::Read, 0x44}, {Access::Read, 0x44}}));
    // The unknown field is still reported after the failed read.
    EXPECT_EQ(errorOf([&] { controller_.writeRegisterField("dig_pad2_ctrl", "nope", 1); }),
              "Register: Field not found");
}

TEST_F(RegisterControllerTest, FieldWriteReportsAFailedWrite) {
    link_->failWrites(0x000C);
    // A refused write after a good read is reported as false.
    EXPECT_FALSE(controller_.writeRegisterField("lifo_ctrl", "lifo_en", 1));
    EXPECT_EQ(accesses(), (std::vector<std::pair<Access, uint32_t>>{{Access::Read, 0xC}, {Access::Write, 0xC}}));
}

TEST_F(RegisterControllerTest, FieldRead) {
    uint32_t value = 0;
    link_->poke(0x000C, 0x7);
    // The field's value is both returned and stored: 0x7 gives lifo_cnt_en 1.
    EXPECT_EQ(controller_.readRegisterField("lifo_ctrl", "lifo_cnt_en", value), 1u);
    EXPECT_EQ(value, 1u);
    link_->poke(0x0014, 0xA0401806);
    EXPECT_EQ(controller_.readRegisterField("Reserved_0014", "Reserved_31_0", value), 0xA0401806u);
    link_->poke(0x9008, 0x645);
    // (0x645 >> 4) & 0x7F = 0x64 = 100.
    EXPECT_EQ(controller_.readRegisterField("ro/time_base_ctrl", "Reserved_10_4", value), 100u);

    link_->failReads(0x000C);
    value = 5;
    // On a refused read, the field reads as 0 in both the return and value.
    EXPECT_EQ(controller_.readRegisterField("lifo_ctrl", "lifo_cnt_en", value), 0u);
    EXPECT_EQ(value, 0u);
}

TEST_F(RegisterControllerTest, AliasWrites) {
    struct Case {
        const char* reg;
        const char* alias;
        uint32_t before, after;
        uint32_t address;
    };
    // On x00, enable clears the field and disable sets it. An unknown alias writes 0xFFFFFFFF
    // masked to the field, so it acts like disable, as ENABLE does on y22. On y22, only the low 16
    // bits change, and the 0xFF in bits 16-23 stays.
    const Case cases[] = {
        {"roi/td_roi_x00", "enable", 0xFFFFFFFF, 0x0, 0x2000},
        {"roi/td_roi_x00", "disable", 0x0, 0xFFFFFFFF, 0x2000},
        {"roi/td_roi_x00", "no such alias", 0x0, 0xFFFFFFFF, 0x2000},
        {"roi/td_roi_y21", "disable", 0x0, 0xFFFFFFFF, 0x4054},
        {"roi/td_roi_y22", "disable", 0x00FF0000, 0x00FFFFFF, 0x4058},
        {"roi/td_roi_y22", "enable", 0x00FFFFFF, 0x00FF0000, 0x4058},
        {"roi/td_roi_y22", "ENABLE", 0x00FF0000, 0x00FFFFFF, 0x4058},
    };
    for (const Case& c : cases) {
        link_->clearLog();
        link_->poke(c.address, c.before);
        EXPECT_TRUE(controller_.writeRegisterFieldByAlias(c.reg, "effective", c.alias)) << c.reg << " " << c.alias;
        EXPECT_EQ(link_->peek(c.address), c.after) << c.reg << " " << c.alias;
        EXPECT_EQ(accesses(), (std::vector<std::pair<Access, uint32_t>>{{Access::Read, c.address},
                                                                        {Access::Write, c.address}}));
    }
}

TEST_F(RegisterControllerTest, ControlTransferFormsWhenNotConnectedAnswerFalseWithoutLookup) {
    link_->setConnected(false);
    uint32_t value = 0;
    uint8_t data[4] = {};
    for (const char* name : {"lifo_ctrl", "no such register"}) {
        link_->clearLog();
        // Each form probes once and returns before looking up the name, so an unknown register
        // gives false instead of an error.
        EXPECT_FALSE(controller_.readRegisterWithControlTransfer(name, value));
        EXPECT_FALSE(controller_.writeRegisterWithControlTransfer(name, 1));
        EXPECT_FALSE(controller_.readRegisterWithControlTransfer(name, data, 4));
        EXPECT_FALSE(controller_.writeRegisterDataWithControlTransfer(name, data, 4));
        EXPECT_EQ(accesses(true), (std::vector<std::pair<Access, uint32_t>>(4, {Access::Probe, 0})));
    }
}

TEST_F(RegisterControllerTest, ControlTransferFormsWhenConnected) {
    link_->poke(0x000C, 0x5);
    uint32_t value = 0;
    uint8_t data[8] = {};
    EXPECT_TRUE(controller_.readRegisterWithControlTransfer("lifo_ctrl", value));
    EXPECT_EQ(value, 0x5u);
    EXPECT_TRUE(controller_.writeRegisterWithControlTransfer("afk/param", 0x34));
    EXPECT_EQ(link_->peek(0xC004), 0x34u);
    EXPECT_TRUE(controller_.readRegisterWithControlTransfer("stc/stc_param", data, 8));
    EXPECT_TRUE(controller_.writeRegisterDataWithControlTransfer("stc/trail_param", data, 8));
    // One probe before each control transfer. The data forms use the named register's address, and
    // the fake gets the length.
    EXPECT_EQ(accesses(true), (std::vector<std::pair<Access, uint32_t>>{{Access::Probe, 0},
                                                                         {Access::ControlRead, 0x000C},
                                                                         {Access::Probe, 0},
                                                                         {Access::ControlWrite, 0xC004},
                                                                         {Access::Probe, 0},
                                                                         {Access::ControlReadData, 0xD004},
                                                                         {Access::Probe, 0},
                                                                         {Access::ControlWriteData, 0xD008}}));
}

TEST_F(RegisterControllerTest, MaskedWrite) {
    struct Case {
        uint32_t mask;
        uint32_t after;
    };
    // The result is (old & ~mask) | (data & mask). With old 0x644 and data 0x645, mask 0x1 gives
    // 0x645, and mask 0xF00 gives 0x644, since bits 8-11 are 6 in both. A zero mask still reads
    // and writes.
    for (const Case& c : {Case{0x1, 0x645}, Case{0x0, 0x644}, Case{0xFFFFFFFF, 0x645}, Case{0xF00, 0x644}}) {
        link_->clearLog();
        link_->poke(0x9008, 0x644);
        controller_.applyRegisterOperation({MASKED_WRITE, 0x9008, 0x645, c.mask, 0});
        EXPECT_EQ(link_->peek(0x9008), c.after) << std::hex << c.mask;
        EXPECT_EQ(accesses(true), (std::vector<std::pair<Access, uint32_t>>{
                                      {Access::Probe, 0}, {Access::Read, 0x9008}, {Access::Write, 0x9008}}));
    }
}

TEST_F(RegisterControllerTest, MaskedWriteAfterAFailedReadWritesNothingAndTheSequenceGoesOn) {
    link_->poke(0x0004, 0xF0005042);
    link_->failReads(0x0004);
    // The refused read makes the whole sequence return false, yet the WRITE after it still runs.
    EXPECT_FALSE(controller_.applyRegisterOperationSequence(
        {{MASKED_WRITE, 0x4, 0xF0005442, 0x400, 0}, {WRITE, 0x2C, 0x22C724, 0, 0}}));
    EXPECT_EQ(link_->peek(0x0004), 0xF0005042u);
    EXPECT_EQ(link_->peek(0x002C), 0x22C724u);
    EXPECT_EQ(accesses(), (std::vector<std::pair<Access, uint32_t>>{{Access::Read, 0x4}, {Access::Write, 0x2C}}));
}

TEST_F(RegisterControllerTest, RawReadAndWriteUseTheOperationAddress) {
    link_->poke(0x400004, 7);
    // READ and WRITE use the address as given, even 0x400004, where no register lies. The WRITE
    // stores its data whole, whatever its mask 0xFFFF and its last member 9.
    EXPECT_TRUE(controller_.applyRegisterOperationSequence({{READ, 0x400004, 0, 0, 0}, {WRITE, 0x400004, 1, 0xFFFF, 9}}));
    EXPECT_EQ(link_->peek(0x400004), 1u);
    EXPECT_EQ(accesses(true), (std::vector<std::pair<Access, uint32_t>>{{Access::Probe, 0},
                                                                         {Access::Read, 0x400004},
                                                                         {Access::Probe, 0},
                                                                         {Access::Write, 0x400004}}));
}

TEST_F(RegisterControllerTest, DelayWaitsAtLeastItsTime) {
    for (uint32_t us : {10u, 1500u, 0u}) {
        link_->clearLog();
        Clock::time_point start = Clock::now();
        controller_.applyRegisterOperation({DELAY, 0, 0, 0, us});
        // The wait is at least, not about, the time asked for, and 0 passes at once. The delay
        // costs one probe and no register access.
        EXPECT_GE(Clock::now() - start, std::chrono::microseconds(us));
        EXPECT_EQ(accesses(true), (std::vector<std::pair<Access, uint32_t>>{{Access::Probe, 0}}));
    }
}

volatile sig_atomic_t g_ticks = 0;
// The handler only writes a sig_atomic_t.
void onTick(int) { g_ticks = g_ticks + 1; }

TEST_F(RegisterControllerTest, DelayOutlastsPeriodicSignals) {
    // A timer signal every millisecond, without SA_RESTART, as a profiler or an
    // application timer brings: each one interrupts the sleep.
    struct sigaction action {};
    // sa_flags stays 0, so SA_RESTART is off.
    action.sa_handler = onTick;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    // The first tick comes after 1 ms and then every 1 ms, so the 50 ms delay is interrupted about
    // fifty times.
    const itimerval every_ms{{0, 1000}, {0, 1000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_ms, nullptr), 0);
    g_ticks = 0;
    const Clock::time_point start = Clock::now();
    controller_.applyRegisterOperation({DELAY, 0, 0, 0, 50000});
    const auto waited = Clock::now() - start;
    const int ticks = g_ticks;
    // The timer is stopped and the old handler restored before the expectations run.
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_GE(ticks, 1);  // the sleep was interrupted
    // Reaching 50 ms means the controller resumes the wait after each interruption.
    EXPECT_GE(waited, std::chrono::microseconds(50000));
}

TEST_F(RegisterControllerTest, UnknownKindsDoNothingAndTheSequenceGoesOn) {
    // The test treats kinds 0, 5 and -1 as unknown. Each costs a probe but touches no register,
    // and the WRITEs around them still land.
    controller_.applyRegisterOperationSequence({{0, 0x1C, 1, 0, 0},
                                                {WRITE, 0x1C, 2, 0, 0},
                                                {5, 0x1C, 3, 0, 0},
                                                {-1, 0x1C, 4, 0, 0},
                                                {WRITE, 0x70, 5, 0, 0}});
    EXPECT_EQ(link_->peek(0x1C), 2u);
    EXPECT_EQ(link_->peek(0x70), 5u);
    EXPECT_EQ(accesses(), (std::vector<std::pair<Access, uint32_t>>{{Access::Write, 0x1C}, {Access::Write, 0x70}}));
    EXPECT_EQ(link_->log().size(), 7u);  // one probe per operation
}

// A delay that is waited would outlast the test's time limit.
constexpr uint32_t kHour = 3600u * 1000000u;

TEST_F(RegisterControllerTest, SequenceOnALinkNotConnectedDoesNothing) {
    link_->setConnected(false);
    // The first probe fails and the sequence stops. Nothing is exchanged, the hour is not waited,
    // and no register is ever written.
    EXPECT_FALSE(controller_.applyRegisterOperationSequence({{WRITE, 0x1C, 1, 0, 0},
                                                             {DELAY, 0, 0, 0, kHour},
                                                             {MASKED_WRITE, 0x4, 1, 1, 0},
                                                             {READ, 0x4, 0, 0, 0}}));
    EXPECT_TRUE(link_->exchanges().empty());
    EXPECT_TRUE(link_->registers().empty());
}

TEST_F(RegisterControllerTest, LinkLostMidSequenceSkipsTheRest) {
    // Two probes answer true and the third false. So the two writes run, the DELAY finds the link
    // gone, and neither the hour nor the operations after it happen.
    link_->disconnectAfterProbes(2);
    EXPECT_FALSE(controller_.applyRegisterOperationSequence({{WRITE, 0x1C, 1, 0, 0},
                                                             {WRITE, 0x400004, 1, 0, 0},
                                                             {DELAY, 0, 0, 0, kHour},
                                                             {WRITE, 0x400004, 0, 0, 0},
                                                             {MASKED_WRITE, 0x4, 1, 1, 0}}));
    EXPECT_EQ(accesses(), (std::vector<std::pair<Access, uint32_t>>{{Access::Write, 0x1C}, {Access::Write, 0x400004}}));
    // Still 1, so the WRITE of 0 never ran.
    EXPECT_EQ(link_->peek(0x400004), 1u);
}

TEST_F(RegisterControllerTest, ExceptionsOfTheLinkPassThrough) {
    // Throws before recording, so no read appears in the log.
    struct ThrowingLink : FakeInterface {
        bool readRegister(uint32_t, uint32_t&) override { throw std::range_error("short answer"); }
    };
    auto link = std::make_shared<ThrowingLink>();
    RegisterController controller(link, Imx636RegisterInfos, static_cast<uint32_t>(std::size(Imx636RegisterInfos)), "");
    // The exception reaches the caller both from a field write and from a masked write.
    EXPECT_THROW(controller.writeRegisterField("lifo_ctrl", "lifo_en", 1), std::range_error);
    EXPECT_THROW(controller.applyRegisterOperation({MASKED_WRITE, 0x4, 1, 1, 0}), std::range_error);
    // The controller is still usable afterwards: nothing stays locked.
    EXPECT_THROW(controller.writeRegisterField("lifo_ctrl", "lifo_en", 1), std::range_error);
    // Each throw came before any write.
    EXPECT_TRUE(link->exchanges().empty());
}

TEST_F(RegisterControllerTest, ConcurrentFieldWritesOfOneRegisterLoseNothing) {
    // Widens the read-to-write window, so read-modify-writes that were not serialized would
    // overwrite each other.
    link_->yieldAfterRead(true);
    constexpr int kRounds = 300;
    // Four threads write the four 8-bit fields of one register, each counting up.
    const char* fields[] = {"Reserved_5_0", "Reserved_13_8", "Reserved_21_16", "Reserved_29_24"};
    // The fields are the 6-bit spans of erc/Reserved_6800 pinned in the table test, with masks
    // 0x3F, 0x3F00, 0x3F0000 and 0x3F000000.
    std::vector<std::thread> writers;
    for (const char* field : fields)
        writers.emplace_back([this, field] {
            // i & 0x3F fits the 6-bit span, and each thread's last write is 300 & 0x3F = 44.
            for (int i = 1; i <= kRounds; ++i) controller_.writeRegisterField("erc/Reserved_6800", field, i & 0x3F);
        });
    // Masked writes of a bit that no field above covers run at the same time.
    writers.emplace_back([this] {
        // Bit 7 lies between the first two spans, so it survives only if masked writes and field
        // writes do not overwrite each other.
        for (int i = 0; i < kRounds; ++i) controller_.applyRegisterOperation({MASKED_WRITE, 0x6800, 0x80, 0x80, 0});
    });
    for (std::thread& t : writers) t.join();
    // 0x2C in each span plus 0x80 gives 0x2C2C2CAC.
    uint32_t expected_field = kRounds & 0x3F;
    EXPECT_EQ(link_->peek(0x6800),
              expected_field | expected_field << 8 | expected_field << 16 | expected_field << 24 | 0x80u);
}

}  // namespace
}  // namespace quorvix
