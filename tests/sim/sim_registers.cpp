/*
 * Simulates the sensor's register map: values start from the power-on table, and every read and
 * write is logged with a steady-clock timestamp. Status registers carry flag rules: setting a rule
 * clears its flag, and a countdown of reads then decides when the flag appears. A rule with no
 * trigger mask counts down from reset, while one with a trigger mask counts only after a write
 * sets a trigger bit. Writes and pokes that turn the time-base enable bit from 0 to 1 count a
 * start and record its origin time.
 */
#include "sim/sim_state.h"

#include <chrono>

namespace quorvix::sim {

namespace {

// The sensor's power-on values (every other register reads 0).
const std::map<uint32_t, uint32_t>& resetValues() {
    static const std::map<uint32_t, uint32_t> values = {
        {0x0004, 0xF0005040}, {0x0014, 0xA0401806}, {0x003C, 0x02CF04FF}, {0x0044, 0xCCFFFCCF},
        {0x004C, 0x00007640}, {0x0054, 0x00000210}, {0x005C, 0x00000080}, {0x0074, 0x00000002},
        {0x1004, 0x03A1E800}, {0x100C, 0x03A1FF00}, {0x1010, 0x01A16300}, {0x1014, 0x01A1504D},
        {0x1018, 0x01A13700}, {0x1020, 0x03829614}, {0x4058, 0x00FF0000}, {0x6008, 0x00000080},
        {0x600C, 0x00000080}, {0x7000, 0xFFFF0001}, {0x7004, 0x00000400}, {0x8000, 0x00000080},
        {0x9000, 0x00000208}, {0x9004, 0x0000001E}, {0x9008, 0x00000640}, {0xB000, 0x00000158},
        {0xB020, 0x00002000}, {0xB028, 0x000007D0}, {0xB02C, 0x0000000A}, {0xC004, 0x00000034},
        {0xC008, 0x00089C0F}, {0xC0C0, 0x0A05A5A0}, {0xD004, 0x00004E20}, {0xD008, 0x00030D40},
        {0xD00C, 0x0000022D}, {0xD0C0, 0x0A118004},
    };
    return values;
}

constexpr StatusFlag kStatusFlags[] = {StatusFlag::RoiWindowDone, StatusFlag::TrailFilterInitDone,
                                       StatusFlag::AntiFlickerInitDone};

uint64_t nowNs() {
    // Steady clock, so log stamps and the time-base origin never run backwards.
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

FlagRule flagRule(StatusFlag flag, int reads) {
    switch (flag) {
        case StatusFlag::RoiWindowDone: return {0x0034, 0x1, 0x2, reads};
        case StatusFlag::TrailFilterInitDone: return {0xD0C4, 0x1, 0x4, reads};
        case StatusFlag::AntiFlickerInitDone: return {0xC0C4, 0x0, 0x4, reads};
    }
    // Reached only for a value outside the three listed flags.
    return {0, 0, 0, kNever};
}

RegisterFile::RegisterFile() { reset(); }

void RegisterFile::reset() {
    values_ = resetValues();
    rules_.clear();
    // Rules are rebuilt after the values so each status flag starts cleared, with its countdown
    // freshly armed.
    for (StatusFlag flag : kStatusFlags) setRule(flagRule(flag));
}

// A new rule starts from a flag that is not set.
void RegisterFile::setRule(const FlagRule& rule) {
    values_[rule.address] = peek(rule.address) & ~rule.flag_mask;
    // A countdown of -1 means disarmed; a rule with a zero trigger mask arms at once.
    rules_[rule.address] = ArmedRule{rule, rule.trigger_mask == 0 ? rule.reads : -1};
}

uint32_t RegisterFile::read(uint32_t address, AccessPath path) {
    auto rule = rules_.find(address);
    if (rule != rules_.end() && rule->second.countdown >= 0) {
        // With reads = 2, reads one and two count down to 0 and the third sets the flag and
        // returns it, so the flag shows on read reads + 1.
        if (rule->second.countdown == 0) {
            values_[address] |= rule->second.rule.flag_mask;
            rule->second.countdown = -1;
        } else {
            --rule->second.countdown;
        }
    }
    const uint32_t value = peek(address);
    log.push_back({AccessKind::Read, path, address, value, nowNs()});
    return value;
}

void RegisterFile::write(uint32_t address, uint32_t value, AccessPath path) {
    log.push_back({AccessKind::Write, path, address, value, nowNs()});
    const uint32_t before = peek(address);
    auto rule = rules_.find(address);
    if (rule == rules_.end()) {
        values_[address] = value;
        // Only registers without a rule can start the time base through a write.
        followTimeBase(address, before);
        return;
    }
    ArmedRule& armed = rule->second;
    const uint32_t flag = armed.rule.flag_mask;
    // The written value never changes the flag bit itself; it keeps its current state.
    uint32_t stored = (value & ~flag) | (peek(address) & flag);
    if (armed.rule.trigger_mask != 0) {
        stored &= ~flag;
        // Any write to a triggered rule clears the flag; a trigger bit re-arms the countdown, and
        // otherwise the countdown is disarmed.
        armed.countdown = (value & armed.rule.trigger_mask) != 0 ? armed.rule.reads : -1;
    }
    values_[address] = stored;
}

uint32_t RegisterFile::peek(uint32_t address) const {
    auto it = values_.find(address);
    // Addresses never written read as 0.
    return it == values_.end() ? 0 : it->second;
}

void RegisterFile::poke(uint32_t address, uint32_t value) {
    const uint32_t before = peek(address);
    values_[address] = value;
    followTimeBase(address, before);
}

// Enabling the time base (bit 0 of time_base_ctrl) restarts the sensor's clock
// from 0; the scene follows it here rather than through the access log, which tests clear.
void RegisterFile::followTimeBase(uint32_t address, uint32_t before) {
    constexpr uint32_t kTimeBaseCtrl = 0x9008, kEnable = 0x1;
    // Writing 1 while already enabled counts no new start.
    if (address != kTimeBaseCtrl || (before & kEnable) != 0 || (peek(address) & kEnable) == 0) return;
    ++time_base_starts;
    time_base_origin_ns = nowNs();
}

}  // namespace quorvix::sim
