#pragma once

// Tools over the simulated camera: a register controller with the IMX636 table
// on an opened USB link to one simulated camera, and a check of what the sensor
// saw, written as register and field names.
#include <quorvix/hal/common/usb_interface.h>
#include <quorvix/hal/register/register_controller.h>

#include "hal/register/imx636_register_table.inc"
#include "sim/usb_sim.h"
#include "support/sim_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quorvix::test {

// One register access a tool is expected to make. A field write is the read
// and the write of a read-modify-write that changes only that field.
struct Expected {
    enum Kind { FieldWrite, RegisterWrite, FieldRead, RegisterRead };
    Kind kind;
    std::string reg;
    std::string field;
    uint32_t value = 0;
};

inline Expected fieldWrite(std::string reg, std::string field, uint32_t value) {
    return {Expected::FieldWrite, std::move(reg), std::move(field), value};
}
inline Expected registerWrite(std::string reg, uint32_t value) {
    return {Expected::RegisterWrite, std::move(reg), "", value};
}
inline Expected fieldRead(std::string reg, std::string field) {
    return {Expected::FieldRead, std::move(reg), std::move(field), 0};
}
inline Expected registerRead(std::string reg) { return {Expected::RegisterRead, std::move(reg), "", 0}; }

inline void append(std::vector<Expected>& to, const std::vector<Expected>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

constexpr uint32_t kCmdWriteRegister = 0x40010102;
constexpr uint32_t kCmdReadRegister = 0x00010102;

class SimToolTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        camera_ = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, "TOOLS00001"));
        link_ = std::make_shared<UsbInterface>(deviceAt(0));
        ASSERT_TRUE(link_->open());
        controller_ = std::make_shared<RegisterController>(
            link_, Imx636RegisterInfos, static_cast<uint32_t>(std::size(Imx636RegisterInfos)), "RUVA/IMX636/");
        camera_->clearAccessLog();
    }
    void TearDown() override {
        controller_.reset();
        if (link_) link_->close();
        link_.reset();
        SimTest::TearDown();
    }

    // (is write, address) of every register access the sensor saw.
    std::vector<std::pair<bool, uint32_t>> accesses() const {
        std::vector<std::pair<bool, uint32_t>> result;
        for (const auto& a : camera_->accessLog()) result.emplace_back(a.kind == sim::AccessKind::Write, a.address);
        return result;
    }

    static const Register& tableRegister(const std::string& name) {
        static const RegisterMap map(Imx636RegisterInfos, static_cast<uint32_t>(std::size(Imx636RegisterInfos)), "");
        return map.registers().at(name);
    }
    static uint32_t addressOf(const std::string& name) { return tableRegister(name).address; }

    // The sensor's access log since it was last cleared is exactly `expected`.
    testing::AssertionResult logIs(const std::vector<Expected>& expected) const {
        const std::vector<sim::RegisterAccess> log = camera_->accessLog();
        size_t at = 0;
        for (size_t step = 0; step < expected.size(); ++step) {
            const Expected& e = expected[step];
            const Register& reg = tableRegister(e.reg);
            auto is = [&](size_t i, sim::AccessKind kind) {
                return i < log.size() && log[i].kind == kind && log[i].address == reg.address;
            };
            auto failure = [&](const char* why) {
                std::ostringstream text;
                text << "step " << step << " (" << e.reg << (e.field.empty() ? "" : ".") << e.field << " = "
                     << e.value << "): " << why << "; log entry " << at << " of " << log.size();
                if (at < log.size()) {
                    text << " is " << (log[at].kind == sim::AccessKind::Write ? "W" : "R") << " 0x" << std::hex
                         << log[at].address << " = 0x" << log[at].value;
                }
                return testing::AssertionFailure() << text.str();
            };
            switch (e.kind) {
                case Expected::FieldWrite: {
                    const Register::Field& field = reg.fields.at(e.field);
                    if (!is(at, sim::AccessKind::Read) || !is(at + 1, sim::AccessKind::Write)) {
                        return failure("no read-modify-write of the register");
                    }
                    const uint32_t want =
                        (log[at].value & ~field.mask) | ((uint64_t{e.value} << field.first_bit) & field.mask);
                    if (log[at + 1].value != want) {
                        ++at;
                        return failure("another value written");
                    }
                    at += 2;
                    break;
                }
                case Expected::RegisterWrite:
                    if (!is(at, sim::AccessKind::Write)) return failure("no write of the register");
                    if (log[at].value != e.value) return failure("another value written");
                    ++at;
                    break;
                case Expected::FieldRead:
                case Expected::RegisterRead:
                    if (!is(at, sim::AccessKind::Read)) return failure("no read of the register");
                    ++at;
                    break;
            }
        }
        if (at != log.size()) {
            return testing::AssertionFailure() << log.size() - at << " more accesses follow the " << expected.size()
                                               << " expected, from entry " << at;
        }
        return testing::AssertionSuccess();
    }

    // The field's value as the sensor holds it now.
    uint32_t fieldValue(const std::string& reg, const std::string& field) const {
        const Register& r = tableRegister(reg);
        const Register::Field& f = r.fields.at(field);
        return (camera_->peek(r.address) & f.mask) >> f.first_bit;
    }

    // Register reads (or writes) of one address fail from now on.
    void failReadsOf(const std::string& reg) const { failExchanges(kCmdReadRegister, reg); }
    void failWritesOf(const std::string& reg) const { failExchanges(kCmdWriteRegister, reg); }

    std::shared_ptr<sim::Device> camera_;
    std::shared_ptr<UsbInterface> link_;
    std::shared_ptr<RegisterController> controller_;

private:
    void failExchanges(uint32_t command, const std::string& reg) const {
        sim::FrameFault fault{sim::FrameFaultKind::CommandFailed};
        fault.command = command;
        fault.address = addressOf(reg);
        fault.times = -1;
        camera_->injectFrameFault(fault);
    }
};

// The same with one tool of type Tool built on the controller, first thing;
// what building it did stays in the access log.
template <class Tool>
class SimToolFixture : public SimToolTest {
protected:
    void SetUp() override {
        SimToolTest::SetUp();
        tool_ = std::make_shared<Tool>(controller_);
    }
    void TearDown() override {
        tool_.reset();
        SimToolTest::TearDown();
    }
    // Releasing the last holder of the tool touches no register.
    void expectQuietRelease() {
        camera_->clearAccessLog();
        tool_.reset();
        EXPECT_TRUE(accesses().empty());
    }

    std::shared_ptr<Tool> tool_;
};

}  // namespace quorvix::test
