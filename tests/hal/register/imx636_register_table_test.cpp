#include <quorvix/hal/register/register_controller.h>

#include "driver/camera/base/imx636_register_table.inc"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

using quorvix::ALIAS;
using quorvix::FIELD;
using quorvix::REGISTER;

constexpr uint32_t kEntries = static_cast<uint32_t>(std::size(Imx636RegisterInfos));

// The block of a register name: its text up to and including the first '/', or "" without one.
constexpr bool inBlock(const char* name, const char* prefix) {
    const char* p = name;
    while (*p && *p != '/') ++p;
    if (*p == 0) return *prefix == 0;
    while (*prefix && *prefix == *name) ++prefix, ++name;
    return *prefix == 0 && name == p + 1;
}

constexpr uint32_t countKind(uint32_t kind) {
    uint32_t n = 0;
    for (const RegisterInfo& e : Imx636RegisterInfos) n += e.kind == kind;
    return n;
}

struct BlockStats {
    uint32_t registers = 0, fields = 0, aliases = 0, first = 0, last = 0;
    bool contiguous = true;  // the block's registers follow each other in the table
};

constexpr BlockStats blockStats(const char* prefix) {
    BlockStats s;
    bool in = false, left = false;
    for (const RegisterInfo& e : Imx636RegisterInfos) {
        if (e.kind == REGISTER) {
            bool now = inBlock(e.name, prefix);
            if (now && left) s.contiguous = false;
            if (in && !now) left = true;
            in = now;
            if (in) {
                if (s.registers == 0) s.first = e.value;
                s.last = e.value;
                ++s.registers;
            }
        } else if (in) {
            s.fields += e.kind == FIELD;
            s.aliases += e.kind == ALIAS;
        }
    }
    return s;
}

constexpr bool blockIs(const char* prefix, uint32_t registers, uint32_t fields, uint32_t aliases, uint32_t first,
                       uint32_t last) {
    BlockStats s = blockStats(prefix);
    return s.contiguous && s.registers == registers && s.fields == fields && s.aliases == aliases &&
           s.first == first && s.last == last;
}

constexpr bool addressesStrictlyAscendingAndAligned() {
    bool seen = false;
    uint32_t previous = 0;
    for (const RegisterInfo& e : Imx636RegisterInfos) {
        if (e.kind != REGISTER) continue;
        if (e.value % 4 != 0 || (seen && e.value <= previous)) return false;
        previous = e.value;
        seen = true;
    }
    return true;
}

constexpr bool everyRegisterHasAFieldAndNoAliasFollowsARegister() {
    for (uint32_t i = 0; i < kEntries; ++i) {
        if (Imx636RegisterInfos[i].kind != REGISTER) continue;
        if (i + 1 == kEntries || Imx636RegisterInfos[i + 1].kind != FIELD) return false;
    }
    return true;
}

constexpr bool aliasesOnlyInRoi() {
    const char* current = "";
    for (const RegisterInfo& e : Imx636RegisterInfos) {
        if (e.kind == REGISTER) current = e.name;
        if (e.kind == ALIAS && !inBlock(current, "roi/")) return false;
    }
    return true;
}

constexpr bool fieldsWithinTheirRegister() {
    for (const RegisterInfo& e : Imx636RegisterInfos) {
        if (e.kind == FIELD) {
            if (e.bit_count < 1 || e.bit_count > 32 || e.value + e.bit_count > 32) return false;
            if (e.bit_count < 32 && e.default_value >= (1u << e.bit_count)) return false;
        } else if (e.bit_count != 0 || e.default_value != 0) {
            return false;
        }
    }
    return true;
}

constexpr bool fieldsOfARegisterDoNotOverlap() {
    uint32_t used = 0;
    for (const RegisterInfo& e : Imx636RegisterInfos) {
        if (e.kind == REGISTER) used = 0;
        if (e.kind != FIELD) continue;
        uint32_t mask = (e.bit_count == 32 ? 0xFFFFFFFFu : (1u << e.bit_count) - 1u) << e.value;
        if (used & mask) return false;
        used |= mask;
    }
    return true;
}

constexpr bool noNullNames() {
    for (const RegisterInfo& e : Imx636RegisterInfos)
        if (e.name == nullptr || *e.name == 0) return false;
    return true;
}

static_assert(kEntries == 2879);
static_assert(countKind(REGISTER) == 742 && countKind(FIELD) == 2011 && countKind(ALIAS) == 126);
static_assert(Imx636RegisterInfos[0].kind == REGISTER && Imx636RegisterInfos[0].value == 0x0004);
static_assert(addressesStrictlyAscendingAndAligned());
static_assert(blockStats("").first == 0x0004 && blockStats("slvs/").last == 0xE150);
static_assert(everyRegisterHasAFieldAndNoAliasFollowsARegister());
static_assert(aliasesOnlyInRoi());
static_assert(fieldsWithinTheirRegister());
static_assert(fieldsOfARegisterDoNotOverlap());
static_assert(noNullNames());
static_assert(blockIs("", 22, 76, 0, 0x0004, 0x00C8));
static_assert(blockIs("bias/", 7, 20, 0, 0x1004, 0x1100));
static_assert(blockIs("roi/", 63, 69, 126, 0x2000, 0x4058));
static_assert(blockIs("erc/", 511, 1509, 0, 0x6000, 0x6B94));
static_assert(blockIs("edf/", 2, 7, 0, 0x7000, 0x7004));
static_assert(blockIs("eoi/", 1, 1, 0, 0x8000, 0x8000));
static_assert(blockIs("ro/", 100, 247, 0, 0x9000, 0x9244));
static_assert(blockIs("mipi_csi/", 6, 16, 0, 0xB000, 0xB030));
static_assert(blockIs("afk/", 11, 26, 0, 0xC000, 0xC0E8));
static_assert(blockIs("stc/", 13, 29, 0, 0xD000, 0xD0EC));
static_assert(blockIs("slvs/", 6, 11, 0, 0xE000, 0xE150));

struct FieldRow {
    const char* name;
    unsigned first_bit, bits;
    uint32_t default_value;
};
struct RegisterRow {
    const char* name;
    uint32_t address;
    std::vector<FieldRow> fields;
};

// The documented registers, written out again here so that the generator's copy is checked against a second one.
const std::vector<RegisterRow> kDocumentedRegisters = {
    {"roi_ctrl", 0x0004,
     {{"roi_td_en", 1, 1, 0x0u},
      {"roi_td_shadow_trigger", 5, 1, 0x0u},
      {"td_roi_roni_n_en", 6, 1, 0x1u},
      {"Reserved_8", 8, 1, 0x0u},
      {"px_td_rstn", 10, 1, 0x0u},
      {"Reserved_17_11", 11, 7, 0xAu},
      {"Reserved_25", 25, 1, 0x0u},
      {"Reserved_29_28", 28, 2, 0x3u},
      {"Reserved_31_30", 30, 2, 0x3u}}},
    {"lifo_ctrl", 0x000C,
     {{"lifo_en", 0, 1, 0x0u},
      {"lifo_out_en", 1, 1, 0x0u},
      {"lifo_cnt_en", 2, 1, 0x0u},
      {"Reserved_31_3", 3, 29, 0x0u}}},
    {"Reserved_0014", 0x0014, {{"Reserved_31_0", 0, 32, 0xA0401806u}}},
    {"spare0", 0x0018,
     {{"Reserved_19_0", 0, 20, 0x0u},
      {"gcd_rstn", 20, 1, 0x0u},
      {"Reserved_31_21", 21, 11, 0x0u}}},
    {"roi_win_ctrl", 0x0034,
     {{"roi_master_en", 0, 1, 0x0u},
      {"roi_win_done", 1, 1, 0x0u}}},
    {"roi_win_start_addr", 0x0038,
     {{"roi_win_start_x", 0, 11, 0x0u},
      {"roi_win_start_y", 16, 10, 0x0u}}},
    {"roi_win_end_addr", 0x003C,
     {{"roi_win_end_x", 0, 11, 0x4FFu},
      {"roi_win_end_y", 16, 10, 0x2CFu}}},
    {"dig_pad2_ctrl", 0x0044,
     {{"Reserved_15_0", 0, 16, 0xFCCFu},
      {"pad_sync", 16, 4, 0xFu},
      {"Reserved_31_20", 20, 12, 0xCCFu}}},
    {"adc_control", 0x004C,
     {{"adc_en", 0, 1, 0x0u},
      {"adc_clk_en", 1, 1, 0x0u},
      {"adc_start", 2, 1, 0x0u},
      {"Reserved_31_3", 3, 29, 0xEC8u}}},
    {"adc_misc_ctrl", 0x0054,
     {{"Reserved_0", 0, 1, 0x0u},
      {"adc_buf_cal_en", 1, 1, 0x0u},
      {"Reserved_9_2", 2, 8, 0x84u},
      {"adc_rng", 10, 2, 0x0u},
      {"adc_temp", 12, 1, 0x0u},
      {"Reserved_14_13", 13, 2, 0x0u}}},
    {"temp_ctrl", 0x005C,
     {{"temp_buf_cal_en", 0, 1, 0x0u},
      {"temp_buf_en", 1, 1, 0x0u},
      {"Reserved_31_2", 2, 30, 0x20u}}},
    {"iph_mirr_ctrl", 0x0074,
     {{"iph_mirr_en", 0, 1, 0x0u},
      {"iph_mirr_amp_en", 1, 1, 0x1u},
      {"Reserved_31_2", 2, 30, 0x0u}}},
    {"bias/bias_fo", 0x1004,
     {{"idac_ctl", 0, 8, 0x0u},
      {"Reserved_27_8", 8, 20, 0x3A1E8u},
      {"single_transfer", 28, 1, 0x0u}}},
    {"bias/bias_hpf", 0x100C,
     {{"idac_ctl", 0, 8, 0x0u},
      {"Reserved_27_8", 8, 20, 0x3A1FFu},
      {"single_transfer", 28, 1, 0x0u}}},
    {"bias/bias_diff_on", 0x1010,
     {{"idac_ctl", 0, 8, 0x0u},
      {"Reserved_27_8", 8, 20, 0x1A163u},
      {"single_transfer", 28, 1, 0x0u}}},
    {"bias/bias_diff", 0x1014,
     {{"idac_ctl", 0, 8, 0x4Du},
      {"Reserved_27_8", 8, 20, 0x1A150u},
      {"single_transfer", 28, 1, 0x0u}}},
    {"bias/bias_diff_off", 0x1018,
     {{"idac_ctl", 0, 8, 0x0u},
      {"Reserved_27_8", 8, 20, 0x1A137u},
      {"single_transfer", 28, 1, 0x0u}}},
    {"bias/bias_refr", 0x1020,
     {{"idac_ctl", 0, 8, 0x14u},
      {"Reserved_27_8", 8, 20, 0x38296u},
      {"single_transfer", 28, 1, 0x0u}}},
    {"erc/Reserved_6000", 0x6000, {{"Reserved_1_0", 0, 2, 0x0u}}},
    {"erc/in_drop_rate_control", 0x6004,
     {{"cfg_event_delay_fifo_en", 0, 1, 0x0u},
      {"Reserved_1", 1, 1, 0x0u},
      {"Reserved_10_2", 2, 9, 0x0u}}},
    {"erc/reference_period", 0x6008, {{"erc_reference_period", 0, 10, 0x80u}}},
    {"erc/td_target_event_rate", 0x600C, {{"target_event_rate", 0, 22, 0x80u}}},
    {"erc/erc_enable", 0x6028,
     {{"erc_en", 0, 1, 0x0u},
      {"Reserved_1", 1, 1, 0x0u},
      {"Reserved_2", 2, 1, 0x0u}}},
    {"erc/Reserved_602C", 0x602C, {{"Reserved_0", 0, 1, 0x0u}}},
    {"erc/t_dropping_control", 0x6050, {{"t_dropping_en", 0, 1, 0x0u}}},
    {"erc/h_dropping_control", 0x6060, {{"h_dropping_en", 0, 1, 0x0u}}},
    {"erc/v_dropping_control", 0x6070, {{"v_dropping_en", 0, 1, 0x0u}}},
    {"edf/pipeline_control", 0x7000,
     {{"Reserved_0", 0, 1, 0x1u},
      {"format", 1, 1, 0x0u},
      {"Reserved_2", 2, 1, 0x0u},
      {"Reserved_3", 3, 1, 0x0u},
      {"Reserved_4", 4, 1, 0x0u},
      {"Reserved_31_16", 16, 16, 0xFFFFu}}},
    {"edf/trigger_in", 0x7004, {{"enable", 10, 1, 0x1u}}},
    {"eoi/Reserved_8000", 0x8000, {{"Reserved_7_6", 6, 2, 0x2u}}},
    {"ro/readout_ctrl", 0x9000,
     {{"Reserved_0", 0, 1, 0x0u},
      {"ro_td_self_test_en", 1, 1, 0x0u},
      {"Reserved_3", 3, 1, 0x1u},
      {"Reserved_4", 4, 1, 0x0u},
      {"ro_inv_pol_td", 5, 1, 0x0u},
      {"Reserved_7_6", 6, 2, 0x0u},
      {"Reserved_31_8", 8, 24, 0x2u}}},
    {"ro/ro_fsm_ctrl", 0x9004,
     {{"readout_wait", 0, 16, 0x1Eu},
      {"Reserved_31_16", 16, 16, 0x0u}}},
    {"ro/time_base_ctrl", 0x9008,
     {{"time_base_enable", 0, 1, 0x0u},
      {"time_base_mode", 1, 1, 0x0u},
      {"external_mode", 2, 1, 0x0u},
      {"external_mode_enable", 3, 1, 0x0u},
      {"Reserved_10_4", 4, 7, 0x64u}}},
    {"ro/ro_ctrl", 0x9028,
     {{"area_cnt_en", 0, 1, 0x0u},
      {"output_disable", 1, 1, 0x0u},
      {"keep_th", 2, 1, 0x0u}}},
    {"mipi_csi/mipi_control", 0xB000,
     {{"mipi_csi_enable", 0, 1, 0x0u},
      {"Reserved_1", 1, 1, 0x0u},
      {"Reserved_2", 2, 1, 0x0u},
      {"mipi_data_lane1", 3, 1, 0x1u},
      {"mipi_data_lane2", 4, 1, 0x1u},
      {"mipi_packet_timeout_enable", 5, 1, 0x0u},
      {"line_blanking_clk_disable", 6, 1, 0x1u},
      {"Reserved_7", 7, 1, 0x0u},
      {"line_blanking_en", 8, 1, 0x1u},
      {"frame_blanking_en", 9, 1, 0x0u},
      {"Reserved_31_10", 10, 22, 0x0u}}},
    {"mipi_csi/mipi_packet_size", 0xB020, {{"mipi_packet_size", 0, 15, 0x2000u}}},
    {"mipi_csi/mipi_frame_period", 0xB028, {{"mipi_frame_period", 4, 12, 0x7Du}}},
    {"mipi_csi/mipi_line_blanking", 0xB02C, {{"mipi_line_blanking", 0, 8, 0xAu}}},
    {"mipi_csi/mipi_frame_blanking", 0xB030, {{"mipi_frame_blanking", 0, 16, 0x0u}}},
    {"afk/pipeline_control", 0xC000,
     {{"Reserved_0", 0, 1, 0x0u},
      {"Reserved_1", 1, 1, 0x0u},
      {"afk_bypass", 2, 1, 0x0u}}},
    {"afk/param", 0xC004,
     {{"counter_low", 0, 3, 0x4u},
      {"counter_high", 3, 3, 0x6u},
      {"invert", 6, 1, 0x0u},
      {"drop_disable", 7, 1, 0x0u}}},
    {"afk/filter_period", 0xC008,
     {{"min_cutoff_period", 0, 8, 0xFu},
      {"max_cutoff_period", 8, 8, 0x9Cu},
      {"inverted_duty_cycle", 16, 4, 0x8u}}},
    {"afk/invalidation", 0xC0C0,
     {{"dt_fifo_wait_time", 0, 12, 0x5A0u},
      {"Reserved_23_12", 12, 12, 0x5Au},
      {"Reserved_27_24", 24, 4, 0xAu},
      {"Reserved_28", 28, 1, 0x0u}}},
    {"afk/initialization", 0xC0C4,
     {{"afk_req_init", 0, 1, 0x0u},
      {"Reserved_1", 1, 1, 0x0u},
      {"afk_flag_init_done", 2, 1, 0x0u}}},
    {"stc/pipeline_control", 0xD000,
     {{"Reserved_0", 0, 1, 0x0u},
      {"Reserved_1", 1, 1, 0x0u},
      {"stc_trail_bypass", 2, 1, 0x0u}}},
    {"stc/stc_param", 0xD004,
     {{"stc_enable", 0, 1, 0x0u},
      {"stc_threshold", 1, 19, 0x2710u},
      {"disable_stc_cut_trail", 24, 1, 0x0u}}},
    {"stc/trail_param", 0xD008,
     {{"trail_enable", 0, 1, 0x0u},
      {"trail_threshold", 1, 19, 0x186A0u}}},
    {"stc/timestamping", 0xD00C,
     {{"prescaler", 0, 5, 0xDu},
      {"multiplier", 5, 4, 0x1u},
      {"Reserved_9", 9, 1, 0x1u},
      {"enable_last_ts_update_at_every_event", 16, 1, 0x0u}}},
    {"stc/invalidation", 0xD0C0,
     {{"dt_fifo_wait_time", 0, 12, 0x4u},
      {"dt_fifo_timeout", 12, 12, 0x118u},
      {"Reserved_27_24", 24, 4, 0xAu},
      {"Reserved_28", 28, 1, 0x0u}}},
    {"stc/initialization", 0xD0C4,
     {{"stc_req_init", 0, 1, 0x0u},
      {"Reserved_1", 1, 1, 0x0u},
      {"stc_flag_init_done", 2, 1, 0x0u}}},
};

// Registers whose layout is undocumented, by name only.
std::set<std::string> undocumentedRegisterNames() {
    std::set<std::string> names = {"lifo_status",
                                   "refractory_ctrl",
                                   "adc_status",
                                   "gcd_ctrl1",
                                   "reqy_qmon_ctrl",
                                   "reqy_qmon_status",
                                   "gcd_shadow_ctrl",
                                   "gcd_shadow_status",
                                   "gcd_shadow_counter",
                                   "stop_sequence_control",
                                   "bias/bgen_ctrl",
                                   "ro/dig_ctrl",
                                   "ro/dig_start_pos",
                                   "ro/dig_end_pos",
                                   "ro/counter_ctrl",
                                   "ro/counter_timer_threshold",
                                   "ro/evt_vector_cnt_val",
                                   "mipi_csi/mipi_packet_timeout",
                                   "afk/shadow_ctrl",
                                   "afk/shadow_timer_threshold",
                                   "afk/shadow_status",
                                   "afk/total_evt_count",
                                   "afk/flicker_evt_count",
                                   "afk/vector_evt_count",
                                   "stc/shadow_ctrl",
                                   "stc/shadow_timer_threshold",
                                   "stc/shadow_status",
                                   "stc/total_evt_count",
                                   "stc/stc_evt_count",
                                   "stc/trail_evt_count",
                                   "stc/output_vector_count",
                                   "slvs/slvs_control",
                                   "slvs/slvs_packet_size",
                                   "slvs/slvs_packet_timeout",
                                   "slvs/slvs_line_blanking",
                                   "slvs/slvs_frame_blanking",
                                   "slvs/slvs_phy_logic_ctrl_00"};
    char name[64];
    for (int i = 0; i < 8; ++i) {
        std::snprintf(name, sizeof name, "erc/h_drop_lut_%02d", i);
        names.insert(name);
        std::snprintf(name, sizeof name, "erc/v_drop_lut_%02d", i);
        names.insert(name);
    }
    for (int i = 0; i < 5; ++i) {
        std::snprintf(name, sizeof name, "ro/area_x%d_addr", i);
        names.insert(name);
        std::snprintf(name, sizeof name, "ro/area_y%d_addr", i);
        names.insert(name);
    }
    for (int i = 0; i < 64; ++i) {
        std::snprintf(name, sizeof name, "ro/digital_mask_pixel_%02d", i);
        names.insert(name);
    }
    for (int i = 0; i < 16; ++i) {
        std::snprintf(name, sizeof name, "ro/area_cnt%02d", i);
        names.insert(name);
    }
    return names;
}

uint32_t maskOf(unsigned first_bit, unsigned bits) {
    return static_cast<uint32_t>(((uint64_t{1} << bits) - 1) << first_bit);
}

class Imx636RegisterTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() { map_ = new quorvix::RegisterMap(Imx636RegisterInfos, kEntries, "RUVA/IMX636/"); }
    static void TearDownTestSuite() {
        delete map_;
        map_ = nullptr;
    }
    static const quorvix::Register& reg(const std::string& name) { return map_->registers().at(name); }
    static quorvix::RegisterMap* map_;
};
quorvix::RegisterMap* Imx636RegisterTable::map_ = nullptr;

TEST_F(Imx636RegisterTable, NamesAndAddressesAreUnique) {
    const auto& regs = map_->registers();
    EXPECT_EQ(regs.size(), 742u);
    std::set<uint32_t> addresses;
    size_t fields = 0, aliases = 0;
    for (const auto& [name, r] : regs) {
        EXPECT_EQ(name, r.name);
        addresses.insert(r.address);
        fields += r.fields.size();
        for (const auto& [field_name, f] : r.fields) aliases += f.aliases.size();
    }
    EXPECT_EQ(addresses.size(), 742u);
    // Field names repeat only across registers, so nothing is lost to a duplicate.
    EXPECT_EQ(fields, 2011u);
    EXPECT_EQ(aliases, 126u);
}

TEST_F(Imx636RegisterTable, DocumentedRegistersAsWritten) {
    ASSERT_EQ(kDocumentedRegisters.size(), 50u);
    for (const RegisterRow& row : kDocumentedRegisters) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(map_->registers().count(row.name), 1u);
        const quorvix::Register& r = reg(row.name);
        EXPECT_EQ(r.address, row.address);
        ASSERT_EQ(r.fields.size(), row.fields.size());
        for (const FieldRow& f : row.fields) {
            SCOPED_TRACE(f.name);
            ASSERT_EQ(r.fields.count(f.name), 1u);
            const quorvix::Register::Field& got = r.fields.at(f.name);
            EXPECT_EQ(got.first_bit, f.first_bit);
            EXPECT_EQ(got.bit_count, f.bits);
            EXPECT_EQ(got.default_value, f.default_value);
            EXPECT_EQ(got.mask, maskOf(f.first_bit, f.bits));
            EXPECT_TRUE(got.aliases.empty());
        }
    }
}

TEST_F(Imx636RegisterTable, LineMasks) {
    char name[32];
    for (int axis = 0; axis < 2; ++axis) {
        int count = axis == 0 ? 40 : 22;
        for (int i = 0; i < count; ++i) {
            std::snprintf(name, sizeof name, "roi/td_roi_%c%02d", axis == 0 ? 'x' : 'y', i);
            SCOPED_TRACE(name);
            const quorvix::Register& r = reg(name);
            EXPECT_EQ(r.address, (axis == 0 ? 0x2000u : 0x4000u) + 4u * i);
            ASSERT_EQ(r.fields.size(), 1u);
            const quorvix::Register::Field& f = r.fields.at("effective");
            EXPECT_EQ(f.mask, 0xFFFFFFFFu);
            EXPECT_EQ(f.default_value, 0u);
            EXPECT_EQ(f.aliases, (std::map<std::string, uint32_t>{{"enable", 0x0}, {"disable", 0xFFFFFFFF}}));
        }
    }
    const quorvix::Register& last = reg("roi/td_roi_y22");
    EXPECT_EQ(last.address, 0x4058u);
    const std::vector<FieldRow> fields = {{"effective", 0, 16, 0x0},     {"Reserved_16", 16, 1, 0x1},
                                          {"Reserved_17", 17, 1, 0x1},   {"Reserved_19_18", 18, 2, 0x3},
                                          {"Reserved_21_20", 20, 2, 0x3}, {"Reserved_22", 22, 1, 0x1},
                                          {"Reserved_23", 23, 1, 0x1}};
    ASSERT_EQ(last.fields.size(), fields.size());
    for (const FieldRow& f : fields) {
        const quorvix::Register::Field& got = last.fields.at(f.name);
        EXPECT_EQ(got.mask, maskOf(f.first_bit, f.bits)) << f.name;
        EXPECT_EQ(got.default_value, f.default_value) << f.name;
    }
    EXPECT_EQ(last.fields.at("effective").aliases,
              (std::map<std::string, uint32_t>{{"enable", 0x0}, {"disable", 0xFFFF}}));
    EXPECT_EQ(last.fields.at("effective").getAliasValue("ENABLE"), 0xFFFFFFFFu);
}

TEST_F(Imx636RegisterTable, RateControlFamilies) {
    char name[32], low[16], high[16];
    for (int i = 0; i < 256; ++i) {
        std::snprintf(name, sizeof name, "erc/t_drop_lut_%02d", i);
        std::snprintf(low, sizeof low, "tlut%03d", 2 * i);
        std::snprintf(high, sizeof high, "tlut%03d", 2 * i + 1);
        SCOPED_TRACE(name);
        const quorvix::Register& r = reg(name);
        EXPECT_EQ(r.address, 0x6400u + 4u * i);
        ASSERT_EQ(r.fields.size(), 2u);
        EXPECT_EQ(r.fields.at(low).mask, 0x1FFu);
        EXPECT_EQ(r.fields.at(high).mask, 0x1FF0000u);
    }
    EXPECT_EQ(reg("erc/t_drop_lut_255").fields.count("tlut511"), 1u);
    for (int i = 0; i < 230; ++i) {
        uint32_t address = 0x6800u + 4u * i;
        std::snprintf(name, sizeof name, "erc/Reserved_%04X", address);
        SCOPED_TRACE(name);
        const quorvix::Register& r = reg(name);
        EXPECT_EQ(r.address, address);
        ASSERT_EQ(r.fields.size(), 4u);
        EXPECT_EQ(r.fields.at("Reserved_5_0").mask, 0x3Fu);
        EXPECT_EQ(r.fields.at("Reserved_13_8").mask, 0x3F00u);
        EXPECT_EQ(r.fields.at("Reserved_21_16").mask, 0x3F0000u);
        EXPECT_EQ(r.fields.at("Reserved_29_24").mask, 0x3F000000u);
    }
    EXPECT_EQ(map_->registers().count("erc/Reserved_6B94"), 1u);
}

TEST_F(Imx636RegisterTable, EveryOtherRegisterIsAnUndocumentedOneWithReservedFields) {
    std::set<std::string> known;
    for (const RegisterRow& row : kDocumentedRegisters) known.insert(row.name);
    std::set<std::string> others;
    for (const auto& [name, r] : map_->registers()) {
        bool family = name.rfind("roi/td_roi_", 0) == 0 || name.rfind("erc/t_drop_lut_", 0) == 0 ||
                      (name.rfind("erc/Reserved_", 0) == 0 && r.address >= 0x6800);
        if (family || known.count(name)) continue;
        others.insert(name);
        for (const auto& [field_name, f] : r.fields) {
            EXPECT_EQ(field_name.rfind("Reserved_", 0), 0u) << name;
            EXPECT_EQ(f.default_value, 0u) << name;
            EXPECT_TRUE(f.aliases.empty()) << name;
        }
    }
    EXPECT_EQ(others, undocumentedRegisterNames());
    EXPECT_EQ(others.size(), 143u);
}

// The raw addresses the bring-up writes without a register name must stay free of table rows.
TEST_F(Imx636RegisterTable, UnnamedSequenceAddressesAreNotInTheTable) {
    std::set<uint32_t> addresses;
    for (const auto& [name, r] : map_->registers()) addresses.insert(r.address);
    for (uint32_t address : {0x0u, 0x1Cu, 0x2Cu, 0x6Cu, 0x70u, 0xB8u, 0xC0u, 0x1104u, 0x7008u, 0xB004u, 0xB01Cu,
                             0xB120u, 0xE120u, 0x400004u})
        EXPECT_EQ(addresses.count(address), 0u) << std::hex << address;
}

}  // namespace
