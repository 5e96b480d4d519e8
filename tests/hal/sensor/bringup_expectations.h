/*
 * Replays the bring-up tables over a map from address to value, giving both the register traffic a
 * bring-up should produce and the register contents it leaves. ExpectedTraffic logs each read and
 * write as an Exchange. It carries the delay accumulated since the previous exchange as that
 * exchange's minimum gap, and reads absent addresses as 0. expectedInit plays stop, destroy and
 * init and then the set-up field writes, in that order; start is replayed separately by the tests.
 */
#pragma once

// The sensor's register sequences and set-up writes written out a second time,
// for the bring-up tests, with the register state they produce. Shared by the
// tests over the fake link and over the simulated camera.

#include <cstdint>
#include <map>
#include <vector>

namespace quorvix::test {

// 'W' write, 'M' masked write, 'D' delay.
struct Step {
    // ExpectedTraffic::sequence checks only for 'D' and 'W', so any other letter is played like
    // 'M'.
    char kind;
    // mask is used only by 'M' steps and delay_us only by 'D' steps; the unused members are 0 in
    // the other rows.
    uint32_t address, value, mask, delay_us;
};

// Each masked write shows up as a read followed by a write, so these five operations give seven
// exchanges, and the two delays add to 1300 us. From reset, 0x4 reads 0xF0005040; with mask 0x400
// only bit 10 is taken from 0xF0005042, and that bit is clear, so the value written back is
// 0xF0005040.
inline const std::vector<Step> kStopSequence = {
    {'M', 0x4, 0xF0005042, 0x400, 0},
    {'W', 0x2C, 0x22C324, 0, 0},
    {'W', 0x9028, 0x2, 0, 0},
    {'D', 0, 0, 0, 1000},
    {'M', 0x9008, 0x644, 0x1, 0},
    {'W', 0xB000, 0x2F8, 0, 0},
    {'D', 0, 0, 0, 300},
};

// Plain writes only, giving 20 exchanges; 0xB040 and 0x0 are written several times, and each write
// is a separate expected exchange.
inline const std::vector<Step> kDestroySequence = {
    {'W', 0x70, 0x400008, 0, 0},
    {'W', 0x6C, 0xEE47114, 0, 0},
    {'D', 0, 0, 0, 500},
    {'W', 0xA00C, 0x20400, 0, 0},
    {'D', 0, 0, 0, 500},
    {'W', 0xA010, 0x8068, 0, 0},
    {'D', 0, 0, 0, 200},
    {'W', 0x1104, 0x0, 0, 0},
    {'D', 0, 0, 0, 200},
    {'W', 0xA020, 0x50, 0, 0},
    {'D', 0, 0, 0, 200},
    {'W', 0xA004, 0xB0500, 0, 0},
    {'D', 0, 0, 0, 200},
    {'W', 0xA008, 0x2404, 0, 0},
    {'D', 0, 0, 0, 200},
    {'W', 0xA000, 0xB0500, 0, 0},
    {'W', 0xB044, 0x0, 0, 0},
    {'W', 0xB004, 0xA, 0, 0},
    {'W', 0xB040, 0xE, 0, 0},
    {'W', 0xB0C8, 0x0, 0, 0},
    {'W', 0xB040, 0x6, 0, 0},
    {'W', 0xB040, 0x4, 0, 0},
    {'W', 0x0, 0x4F006442, 0, 0},
    {'W', 0x0, 0xF006442, 0, 0},
    {'W', 0xB8, 0x401, 0, 0},
    {'W', 0xB8, 0x400, 0, 0},
    {'W', 0xB07C, 0x0, 0, 0},
};

// The first three delays add to 2.5 s, the bulk of a real bring-up's duration. Every step here is
// a plain write, so each adds one exchange.
inline const std::vector<Step> kInitSequence = {
    {'W', 0x1C, 0x1, 0, 0},
    {'D', 0, 0, 0, 1000000},
    {'W', 0x400004, 0x1, 0, 0},
    {'D', 0, 0, 0, 500000},
    {'W', 0x400004, 0x0, 0, 0},
    {'D', 0, 0, 0, 1000000},
    {'W', 0xB000, 0x158, 0, 0},
    {'D', 0, 0, 0, 300},
    {'W', 0xB044, 0x0, 0, 0},
    {'W', 0xB004, 0xA, 0, 0},
    {'W', 0xB040, 0x0, 0, 0},
    {'W', 0xB0C8, 0x0, 0, 0},
    {'W', 0xB040, 0x0, 0, 0},
    {'W', 0xB040, 0x0, 0, 0},
    {'W', 0x0, 0x4F006442, 0, 0},
    {'W', 0x0, 0xF006442, 0, 0},
    {'W', 0xB8, 0x400, 0, 0},
    {'W', 0xB8, 0x400, 0, 0},
    {'W', 0xB07C, 0x0, 0, 0},
    {'W', 0xB074, 0x2, 0, 0},
    {'W', 0xB078, 0xA0, 0, 0},
    {'W', 0xC0, 0x110, 0, 0},
    {'W', 0xC0, 0x210, 0, 0},
    {'W', 0xB120, 0x1, 0, 0},
    {'W', 0xE120, 0x0, 0, 0},
    {'W', 0xB068, 0x4, 0, 0},
    {'W', 0xB07C, 0x1, 0, 0},
    {'D', 0, 0, 0, 10},
    {'W', 0xB07C, 0x3, 0, 0},
    {'D', 0, 0, 0, 1000},
    {'W', 0xB8, 0x401, 0, 0},
    {'W', 0xB8, 0x409, 0, 0},
    {'W', 0x0, 0x4F006442, 0, 0},
    {'W', 0x0, 0x4F00644A, 0, 0},
    {'W', 0xB080, 0x77, 0, 0},
    {'W', 0xB084, 0xF, 0, 0},
    {'W', 0xB088, 0x37, 0, 0},
    {'W', 0xB08C, 0x37, 0, 0},
    {'W', 0xB090, 0xDF, 0, 0},
    {'W', 0xB094, 0x57, 0, 0},
    {'W', 0xB098, 0x37, 0, 0},
    {'W', 0xB09C, 0x67, 0, 0},
    {'W', 0xB0A0, 0x37, 0, 0},
    {'W', 0xB0A4, 0x2F, 0, 0},
    {'W', 0xB0AC, 0x28, 0, 0},
    {'W', 0xB0CC, 0x1, 0, 0},
    {'W', 0xB000, 0x2F8, 0, 0},
    {'W', 0xB004, 0x8A, 0, 0},
    {'W', 0xB01C, 0x30, 0, 0},
    {'W', 0xB020, 0x2000, 0, 0},
    {'W', 0xB02C, 0xFF, 0, 0},
    {'W', 0xB030, 0x3E80, 0, 0},
    {'W', 0xB028, 0xFA0, 0, 0},
    {'W', 0xA000, 0xB0501, 0, 0},
    {'D', 0, 0, 0, 200},
    {'W', 0xA008, 0x2405, 0, 0},
    {'D', 0, 0, 0, 200},
    {'W', 0xA004, 0xB0501, 0, 0},
    {'D', 0, 0, 0, 200},
    {'W', 0xA020, 0x150, 0, 0},
    {'D', 0, 0, 0, 200},
    {'W', 0xB040, 0x7, 0, 0},
    {'W', 0xB064, 0x6, 0, 0},
    {'W', 0xB040, 0xF, 0, 0},
    {'D', 0, 0, 0, 100},
    {'W', 0xB004, 0x8A, 0, 0},
    {'D', 0, 0, 0, 200},
    {'W', 0xB0C8, 0x3, 0, 0},
    {'D', 0, 0, 0, 200},
    {'W', 0xB044, 0x1, 0, 0},
    {'W', 0xB000, 0x2F9, 0, 0},
    {'W', 0x7008, 0x1, 0, 0},
    {'W', 0x7000, 0x70001, 0, 0},
    {'W', 0x8000, 0x1E085, 0, 0},
    {'W', 0x9008, 0x644, 0, 0},
    {'W', 0x4, 0xF0005042, 0, 0},
    {'W', 0x18, 0x200, 0, 0},
    {'W', 0x1014, 0x11A1504D, 0, 0},
    {'W', 0x9004, 0x0, 0, 0},
    {'D', 0, 0, 0, 1000},
    {'W', 0x9000, 0x200, 0, 0},
};

// Both masked writes read first. From the state after init, 0x9008 goes from 0x644 to 0x645
// through bit 0, and 0x4 goes from 0xF0005042 to 0xF0005442 through bit 10.
inline const std::vector<Step> kStartSequence = {
    {'W', 0xB000, 0x2F9, 0, 0},
    {'W', 0x9028, 0x0, 0, 0},
    {'M', 0x9008, 0x645, 0x1, 0},
    {'W', 0x2C, 0x22C724, 0, 0},
    {'M', 0x4, 0xF0005442, 0x400, 0},
};

// One field write of the set-up after the sequences, with the wait before it.
struct FieldWrite {
    uint32_t address;
    // bits is the field width; value bits above it are cut off by the mask in fieldWrites.
    unsigned first_bit, bits;
    uint32_t value;
    // Added to the gap of this write's read, not of its write.
    uint32_t wait_before_us;
};

// Temperature, photocurrent mirror, 1 ms, LIFO and standalone time base.
inline const std::vector<FieldWrite> kSetUpWrites = {
    {0x004C, 0, 1, 1, 0},    // adc_control.adc_en
    {0x004C, 1, 1, 1, 0},    // adc_control.adc_clk_en
    {0x0054, 1, 1, 1, 0},    // adc_misc_ctrl.adc_buf_cal_en
    {0x005C, 1, 1, 1, 100},  // temp_ctrl.temp_buf_en
    {0x005C, 0, 1, 1, 0},    // temp_ctrl.temp_buf_cal_en
    {0x004C, 1, 1, 0, 100},  // adc_control.adc_clk_en
    {0x0074, 0, 1, 1, 0},    // iph_mirr_ctrl.iph_mirr_en
    {0x0074, 1, 1, 1, 20},   // iph_mirr_ctrl.iph_mirr_amp_en
    {0x000C, 0, 1, 1, 1040}, // lifo_ctrl.lifo_en, after the mirror's 20 us and the 1 ms pause
    {0x000C, 1, 1, 1, 1000}, // lifo_ctrl.lifo_out_en
    {0x000C, 2, 1, 1, 1000}, // lifo_ctrl.lifo_cnt_en
    {0x9008, 1, 1, 0, 0},    // ro/time_base_ctrl.time_base_mode
    {0x9008, 2, 1, 1, 0},    // ro/time_base_ctrl.external_mode
    {0x9008, 3, 1, 0, 0},    // ro/time_base_ctrl.external_mode_enable
    {0x9008, 4, 7, 100, 0},  // ro/time_base_ctrl.Reserved_10_4
};

// Reset values of the registers that have non-zero defaults; everything else reads 0.
inline const std::map<uint32_t, uint32_t> kResetValues = {
    {0x0004, 0xF0005040}, {0x0014, 0xA0401806}, {0x003C, 0x02CF04FF}, {0x0044, 0xCCFFFCCF}, {0x004C, 0x00007640},
    {0x0054, 0x210},      {0x005C, 0x80},       {0x0074, 0x2},        {0x1004, 0x03A1E800}, {0x100C, 0x03A1FF00},
    {0x1010, 0x01A16300}, {0x1014, 0x01A1504D}, {0x1018, 0x01A13700}, {0x1020, 0x03829614}, {0x6008, 0x80},
    {0x600C, 0x80},       {0x7000, 0xFFFF0001}, {0x7004, 0x400},      {0x8000, 0x80},       {0x9000, 0x208},
    {0x9004, 0x1E},       {0x9008, 0x640},      {0xB000, 0x158},      {0xB020, 0x2000},     {0xB028, 0x7D0},
    {0xB02C, 0xA},        {0xC004, 0x34},       {0xC008, 0x00089C0F}, {0xC0C0, 0x0A05A5A0}, {0xD004, 0x4E20},
    {0xD008, 0x00030D40}, {0xD00C, 0x22D},      {0xD0C0, 0x0A118004}, {0x4058, 0x00FF0000},
};

// Registers whose value after a bring-up from the reset state is worked out by hand.
inline const std::map<uint32_t, uint32_t> kAfterInit = {
    // set-up
    {0x000C, 0x7}, {0x004C, 0x7641}, {0x0054, 0x212}, {0x005C, 0x83}, {0x0074, 0x3}, {0x9008, 0x644},
    // sequences
    {0x0004, 0xF0005042}, {0x0000, 0x4F00644A}, {0x0018, 0x200}, {0x001C, 0x1}, {0x002C, 0x22C324},
    {0x00B8, 0x409}, {0x00C0, 0x210}, {0x1014, 0x11A1504D}, {0x1104, 0x0}, {0x7000, 0x70001}, {0x7008, 0x1},
    {0x8000, 0x1E085}, {0x9000, 0x200}, {0x9004, 0x0}, {0x9028, 0x2}, {0xA000, 0xB0501}, {0xA004, 0xB0501},
    {0xA008, 0x2405}, {0xA020, 0x150}, {0xB000, 0x2F9}, {0xB004, 0x8A}, {0xB040, 0xF}, {0xB044, 0x1},
    {0xB07C, 0x3}, {0xB0C8, 0x3}, {0x400004, 0x0},
    // untouched
    {0x0014, 0xA0401806},
};

// One register exchange the sensor makes, with the least time since the exchange before it.
struct Exchange {
    bool write;
    uint32_t address, value;
    uint32_t min_gap_us;
    // min_gap_us is left out of the comparison, so logs that carry no timing can be compared with
    // the expectation; gaps are checked separately.
    bool operator==(const Exchange& o) const {
        return write == o.write && address == o.address && value == o.value;
    }
};

// Plays steps against a register file the way the device sees them.
class ExpectedTraffic {
public:
    // Takes the starting register file by value: kResetValues for a full bring-up, or the state of
    // an earlier replay to continue from it.
    explicit ExpectedTraffic(std::map<uint32_t, uint32_t> state) : state_(std::move(state)) {}

    // A delay adds to the pending gap and logs nothing; a masked step logs both its read and its
    // write.
    void sequence(const std::vector<Step>& steps) {
        for (const Step& s : steps) {
            if (s.kind == 'D') {
                gap_ += s.delay_us;
            } else if (s.kind == 'W') {
                write(s.address, s.value);
            } else {
                uint32_t r = read(s.address);
                // Bits inside the mask come from the step's value, and the rest from what was
                // read.
                write(s.address, (r & ~s.mask) | (s.value & s.mask));
            }
        }
    }
    // Each row is a read-modify-write of one field, so every row yields two exchanges and its wait
    // goes on the read.
    void fieldWrites(const std::vector<FieldWrite>& writes) {
        for (const FieldWrite& f : writes) {
            gap_ += f.wait_before_us;
            // Computed in 64 bits so that a width of 32 does not overflow the shift. Example: 7
            // bits at bit 4 give 0x7F0, and value 100 (0x64) shifted by 4 gives 0x640.
            uint32_t mask = static_cast<uint32_t>(((uint64_t{1} << f.bits) - 1) << f.first_bit);
            uint32_t r = read(f.address);
            // Traced for 0x9008, which holds 0x644 after init: clearing bit 1 and bit 3, setting
            // bit 2 and writing 100 into bits 4..10 leave it at 0x644, the value in kAfterInit.
            write(f.address, (r & ~mask) | ((f.value << f.first_bit) & mask));
        }
    }
    // Waits after the last exchange count towards the next one.
    void wait(uint32_t us) { gap_ += us; }

    const std::vector<Exchange>& exchanges() const { return exchanges_; }
    const std::map<uint32_t, uint32_t>& state() const { return state_; }

private:
    // Logs the read with the pending gap, then zeroes the gap so the next exchange counts only
    // waits made after this one.
    uint32_t read(uint32_t address) {
        uint32_t value = state_.count(address) ? state_.at(address) : 0;
        exchanges_.push_back({false, address, value, gap_});
        gap_ = 0;
        return value;
    }
    // Updates the register file before logging, so a later masked step reads the new value.
    void write(uint32_t address, uint32_t value) {
        state_[address] = value;
        exchanges_.push_back({true, address, value, gap_});
        gap_ = 0;
    }

    std::map<uint32_t, uint32_t> state_;
    std::vector<Exchange> exchanges_;
    // Microseconds waited since the last exchange; waits with no exchange after them never reach
    // the log.
    uint32_t gap_ = 0;
};

// The whole bring-up from the given state.
inline ExpectedTraffic expectedInit(const std::map<uint32_t, uint32_t>& state) {
    // The given state is copied, so the same starting map can be replayed more than once.
    ExpectedTraffic traffic(state);
    // Stop and destroy precede init's own sequence because that is the traffic init is expected to
    // make; the set-up field writes come last.
    traffic.sequence(kStopSequence);
    traffic.sequence(kDestroySequence);
    traffic.sequence(kInitSequence);
    traffic.fieldWrites(kSetUpWrites);
    return traffic;
}

}  // namespace quorvix::test
