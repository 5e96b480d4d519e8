#!/usr/bin/env python3
"""Writes src/hal/register/imx636_register_table.inc, the IMX636 register table.

The table has three sources, kept apart below:
  DOCUMENTED_REGISTERS  registers whose layout is known, copied row by row;
  the register families  named and laid out by rule (line masks, drop lookup table, reserved rate-control block);
  PLACEHOLDER_BLOCKS    registers whose names are known but whose layout is not documented. No code
                        uses them; they are given honest placeholder layouts (consecutive free
                        addresses after the block's documented registers, even reserved bit spans,
                        default 0) and every row of them is marked as a placeholder in the output.

Run from anywhere: python3 scripts/generate_imx636_register_table.py [output path]
"""

import os
import sys

# (name, address, [(field, first bit, bits, default)]), in address order.
DOCUMENTED_REGISTERS = [
    ("roi_ctrl", 0x0004, [
        ("roi_td_en", 1, 1, 0x0),
        ("roi_td_shadow_trigger", 5, 1, 0x0),
        ("td_roi_roni_n_en", 6, 1, 0x1),
        ("Reserved_8", 8, 1, 0x0),
        ("px_td_rstn", 10, 1, 0x0),
        ("Reserved_17_11", 11, 7, 0xA),
        ("Reserved_25", 25, 1, 0x0),
        ("Reserved_29_28", 28, 2, 0x3),
        ("Reserved_31_30", 30, 2, 0x3),
    ]),
    ("lifo_ctrl", 0x000C, [
        ("lifo_en", 0, 1, 0x0),
        ("lifo_out_en", 1, 1, 0x0),
        ("lifo_cnt_en", 2, 1, 0x0),
        ("Reserved_31_3", 3, 29, 0x0),
    ]),
    ("Reserved_0014", 0x0014, [
        ("Reserved_31_0", 0, 32, 0xA0401806),
    ]),
    ("spare0", 0x0018, [
        ("Reserved_19_0", 0, 20, 0x0),
        ("gcd_rstn", 20, 1, 0x0),
        ("Reserved_31_21", 21, 11, 0x0),
    ]),
    ("roi_win_ctrl", 0x0034, [
        ("roi_master_en", 0, 1, 0x0),
        ("roi_win_done", 1, 1, 0x0),
    ]),
    ("roi_win_start_addr", 0x0038, [
        ("roi_win_start_x", 0, 11, 0x0),
        ("roi_win_start_y", 16, 10, 0x0),
    ]),
    ("roi_win_end_addr", 0x003C, [
        ("roi_win_end_x", 0, 11, 0x4FF),
        ("roi_win_end_y", 16, 10, 0x2CF),
    ]),
    ("dig_pad2_ctrl", 0x0044, [
        ("Reserved_15_0", 0, 16, 0xFCCF),
        ("pad_sync", 16, 4, 0xF),
        ("Reserved_31_20", 20, 12, 0xCCF),
    ]),
    ("adc_control", 0x004C, [
        ("adc_en", 0, 1, 0x0),
        ("adc_clk_en", 1, 1, 0x0),
        ("adc_start", 2, 1, 0x0),
        ("Reserved_31_3", 3, 29, 0xEC8),
    ]),
    ("adc_misc_ctrl", 0x0054, [
        ("Reserved_0", 0, 1, 0x0),
        ("adc_buf_cal_en", 1, 1, 0x0),
        ("Reserved_9_2", 2, 8, 0x84),
        ("adc_rng", 10, 2, 0x0),
        ("adc_temp", 12, 1, 0x0),
        ("Reserved_14_13", 13, 2, 0x0),
    ]),
    ("temp_ctrl", 0x005C, [
        ("temp_buf_cal_en", 0, 1, 0x0),
        ("temp_buf_en", 1, 1, 0x0),
        ("Reserved_31_2", 2, 30, 0x20),
    ]),
    ("iph_mirr_ctrl", 0x0074, [
        ("iph_mirr_en", 0, 1, 0x0),
        ("iph_mirr_amp_en", 1, 1, 0x1),
        ("Reserved_31_2", 2, 30, 0x0),
    ]),
    ("bias/bias_fo", 0x1004, [
        ("idac_ctl", 0, 8, 0x0),
        ("Reserved_27_8", 8, 20, 0x3A1E8),
        ("single_transfer", 28, 1, 0x0),
    ]),
    ("bias/bias_hpf", 0x100C, [
        ("idac_ctl", 0, 8, 0x0),
        ("Reserved_27_8", 8, 20, 0x3A1FF),
        ("single_transfer", 28, 1, 0x0),
    ]),
    ("bias/bias_diff_on", 0x1010, [
        ("idac_ctl", 0, 8, 0x0),
        ("Reserved_27_8", 8, 20, 0x1A163),
        ("single_transfer", 28, 1, 0x0),
    ]),
    ("bias/bias_diff", 0x1014, [
        ("idac_ctl", 0, 8, 0x4D),
        ("Reserved_27_8", 8, 20, 0x1A150),
        ("single_transfer", 28, 1, 0x0),
    ]),
    ("bias/bias_diff_off", 0x1018, [
        ("idac_ctl", 0, 8, 0x0),
        ("Reserved_27_8", 8, 20, 0x1A137),
        ("single_transfer", 28, 1, 0x0),
    ]),
    ("bias/bias_refr", 0x1020, [
        ("idac_ctl", 0, 8, 0x14),
        ("Reserved_27_8", 8, 20, 0x38296),
        ("single_transfer", 28, 1, 0x0),
    ]),
    ("erc/Reserved_6000", 0x6000, [
        ("Reserved_1_0", 0, 2, 0x0),
    ]),
    ("erc/in_drop_rate_control", 0x6004, [
        ("cfg_event_delay_fifo_en", 0, 1, 0x0),
        ("Reserved_1", 1, 1, 0x0),
        ("Reserved_10_2", 2, 9, 0x0),
    ]),
    ("erc/reference_period", 0x6008, [
        ("erc_reference_period", 0, 10, 0x80),
    ]),
    ("erc/td_target_event_rate", 0x600C, [
        ("target_event_rate", 0, 22, 0x80),
    ]),
    ("erc/erc_enable", 0x6028, [
        ("erc_en", 0, 1, 0x0),
        ("Reserved_1", 1, 1, 0x0),
        ("Reserved_2", 2, 1, 0x0),
    ]),
    ("erc/Reserved_602C", 0x602C, [
        ("Reserved_0", 0, 1, 0x0),
    ]),
    ("erc/t_dropping_control", 0x6050, [
        ("t_dropping_en", 0, 1, 0x0),
    ]),
    ("erc/h_dropping_control", 0x6060, [
        ("h_dropping_en", 0, 1, 0x0),
    ]),
    ("erc/v_dropping_control", 0x6070, [
        ("v_dropping_en", 0, 1, 0x0),
    ]),
    ("edf/pipeline_control", 0x7000, [
        ("Reserved_0", 0, 1, 0x1),
        ("format", 1, 1, 0x0),
        ("Reserved_2", 2, 1, 0x0),
        ("Reserved_3", 3, 1, 0x0),
        ("Reserved_4", 4, 1, 0x0),
        ("Reserved_31_16", 16, 16, 0xFFFF),
    ]),
    ("edf/trigger_in", 0x7004, [
        ("enable", 10, 1, 0x1),
    ]),
    ("eoi/Reserved_8000", 0x8000, [
        ("Reserved_7_6", 6, 2, 0x2),
    ]),
    ("ro/readout_ctrl", 0x9000, [
        ("Reserved_0", 0, 1, 0x0),
        ("ro_td_self_test_en", 1, 1, 0x0),
        ("Reserved_3", 3, 1, 0x1),
        ("Reserved_4", 4, 1, 0x0),
        ("ro_inv_pol_td", 5, 1, 0x0),
        ("Reserved_7_6", 6, 2, 0x0),
        ("Reserved_31_8", 8, 24, 0x2),
    ]),
    ("ro/ro_fsm_ctrl", 0x9004, [
        ("readout_wait", 0, 16, 0x1E),
        ("Reserved_31_16", 16, 16, 0x0),
    ]),
    ("ro/time_base_ctrl", 0x9008, [
        ("time_base_enable", 0, 1, 0x0),
        ("time_base_mode", 1, 1, 0x0),
        ("external_mode", 2, 1, 0x0),
        ("external_mode_enable", 3, 1, 0x0),
        ("Reserved_10_4", 4, 7, 0x64),
    ]),
    ("ro/ro_ctrl", 0x9028, [
        ("area_cnt_en", 0, 1, 0x0),
        ("output_disable", 1, 1, 0x0),
        ("keep_th", 2, 1, 0x0),
    ]),
    ("mipi_csi/mipi_control", 0xB000, [
        ("mipi_csi_enable", 0, 1, 0x0),
        ("Reserved_1", 1, 1, 0x0),
        ("Reserved_2", 2, 1, 0x0),
        ("mipi_data_lane1", 3, 1, 0x1),
        ("mipi_data_lane2", 4, 1, 0x1),
        ("mipi_packet_timeout_enable", 5, 1, 0x0),
        ("line_blanking_clk_disable", 6, 1, 0x1),
        ("Reserved_7", 7, 1, 0x0),
        ("line_blanking_en", 8, 1, 0x1),
        ("frame_blanking_en", 9, 1, 0x0),
        ("Reserved_31_10", 10, 22, 0x0),
    ]),
    ("mipi_csi/mipi_packet_size", 0xB020, [
        ("mipi_packet_size", 0, 15, 0x2000),
    ]),
    ("mipi_csi/mipi_frame_period", 0xB028, [
        ("mipi_frame_period", 4, 12, 0x7D),
    ]),
    ("mipi_csi/mipi_line_blanking", 0xB02C, [
        ("mipi_line_blanking", 0, 8, 0xA),
    ]),
    ("mipi_csi/mipi_frame_blanking", 0xB030, [
        ("mipi_frame_blanking", 0, 16, 0x0),
    ]),
    ("afk/pipeline_control", 0xC000, [
        ("Reserved_0", 0, 1, 0x0),
        ("Reserved_1", 1, 1, 0x0),
        ("afk_bypass", 2, 1, 0x0),
    ]),
    ("afk/param", 0xC004, [
        ("counter_low", 0, 3, 0x4),
        ("counter_high", 3, 3, 0x6),
        ("invert", 6, 1, 0x0),
        ("drop_disable", 7, 1, 0x0),
    ]),
    ("afk/filter_period", 0xC008, [
        ("min_cutoff_period", 0, 8, 0xF),
        ("max_cutoff_period", 8, 8, 0x9C),
        ("inverted_duty_cycle", 16, 4, 0x8),
    ]),
    ("afk/invalidation", 0xC0C0, [
        ("dt_fifo_wait_time", 0, 12, 0x5A0),
        ("Reserved_23_12", 12, 12, 0x5A),
        ("Reserved_27_24", 24, 4, 0xA),
        ("Reserved_28", 28, 1, 0x0),
    ]),
    ("afk/initialization", 0xC0C4, [
        ("afk_req_init", 0, 1, 0x0),
        ("Reserved_1", 1, 1, 0x0),
        ("afk_flag_init_done", 2, 1, 0x0),
    ]),
    ("stc/pipeline_control", 0xD000, [
        ("Reserved_0", 0, 1, 0x0),
        ("Reserved_1", 1, 1, 0x0),
        ("stc_trail_bypass", 2, 1, 0x0),
    ]),
    ("stc/stc_param", 0xD004, [
        ("stc_enable", 0, 1, 0x0),
        ("stc_threshold", 1, 19, 0x2710),
        ("disable_stc_cut_trail", 24, 1, 0x0),
    ]),
    ("stc/trail_param", 0xD008, [
        ("trail_enable", 0, 1, 0x0),
        ("trail_threshold", 1, 19, 0x186A0),
    ]),
    ("stc/timestamping", 0xD00C, [
        ("prescaler", 0, 5, 0xD),
        ("multiplier", 5, 4, 0x1),
        ("Reserved_9", 9, 1, 0x1),
        ("enable_last_ts_update_at_every_event", 16, 1, 0x0),
    ]),
    ("stc/invalidation", 0xD0C0, [
        ("dt_fifo_wait_time", 0, 12, 0x4),
        ("dt_fifo_timeout", 12, 12, 0x118),
        ("Reserved_27_24", 24, 4, 0xA),
        ("Reserved_28", 28, 1, 0x0),
    ]),
    ("stc/initialization", 0xD0C4, [
        ("stc_req_init", 0, 1, 0x0),
        ("Reserved_1", 1, 1, 0x0),
        ("stc_flag_init_done", 2, 1, 0x0),
    ]),
]

# Registers with known names only, per block in table order. The last register of a
# block goes to `last_address` where given (the block's end), the others to consecutive
# multiples of 4 from `first_address`.
PLACEHOLDER_BLOCKS = [
    {
        "prefix": "",
        "first_address": 0x0078,
        "last_address": 0x00C8,
        "fields": 34,
        "names": ["lifo_status", "refractory_ctrl", "adc_status", "gcd_ctrl1", "reqy_qmon_ctrl", "reqy_qmon_status",
                  "gcd_shadow_ctrl", "gcd_shadow_status", "gcd_shadow_counter", "stop_sequence_control"],
    },
    {"prefix": "bias/", "first_address": 0x1100, "last_address": None, "fields": 2, "names": ["bgen_ctrl"]},
    {
        "prefix": "erc/",
        "first_address": 0x6074,
        "last_address": None,
        "fields": 64,
        "names": ["h_drop_lut_%02d" % i for i in range(8)] + ["v_drop_lut_%02d" % i for i in range(8)],
    },
    {
        "prefix": "ro/",
        "first_address": 0x902C,
        "last_address": 0x9244,
        "fields": 230,
        "names": ["dig_ctrl", "dig_start_pos", "dig_end_pos"]
        + ["area_x%d_addr" % i for i in range(5)]
        + ["area_y%d_addr" % i for i in range(5)]
        + ["counter_ctrl", "counter_timer_threshold"]
        + ["digital_mask_pixel_%02d" % i for i in range(64)]
        + ["area_cnt%02d" % i for i in range(16)]
        + ["evt_vector_cnt_val"],
    },
    {"prefix": "mipi_csi/", "first_address": 0xB008, "last_address": None, "fields": 1,
     "names": ["mipi_packet_timeout"]},
    {
        "prefix": "afk/",
        "first_address": 0xC0C8,
        "last_address": 0xC0E8,
        "fields": 9,
        "names": ["shadow_ctrl", "shadow_timer_threshold", "shadow_status", "total_evt_count", "flicker_evt_count",
                  "vector_evt_count"],
    },
    {
        "prefix": "stc/",
        "first_address": 0xD0C8,
        "last_address": 0xD0EC,
        "fields": 10,
        "names": ["shadow_ctrl", "shadow_timer_threshold", "shadow_status", "total_evt_count", "stc_evt_count",
                  "trail_evt_count", "output_vector_count"],
    },
    {
        "prefix": "slvs/",
        "first_address": 0xE000,
        "last_address": 0xE150,
        "fields": 11,
        "names": ["slvs_control", "slvs_packet_size", "slvs_packet_timeout", "slvs_line_blanking",
                  "slvs_frame_blanking", "slvs_phy_logic_ctrl_00"],
    },
]

# Bit spans of a placeholder register with k fields.
PLACEHOLDER_SPANS = {
    1: [(0, 32)],
    2: [(0, 16), (16, 16)],
    3: [(0, 11), (11, 11), (22, 10)],
    4: [(0, 8), (8, 8), (16, 8), (24, 8)],
}

OUTPUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "hal", "register",
                      "imx636_register_table.inc")


def span_name(first_bit, bits):
    high = first_bit + bits - 1
    return "Reserved_%d" % first_bit if bits == 1 else "Reserved_%d_%d" % (high, first_bit)


def family_registers():
    """(name, address, fields, aliases per field) of the registers laid out by rule."""
    line_mask_aliases = [("enable", 0x0), ("disable", 0xFFFFFFFF)]
    for i in range(40):
        yield "roi/td_roi_x%02d" % i, 0x2000 + 4 * i, [("effective", 0, 32, 0x0, line_mask_aliases)]
    for i in range(22):
        yield "roi/td_roi_y%02d" % i, 0x4000 + 4 * i, [("effective", 0, 32, 0x0, line_mask_aliases)]
    yield "roi/td_roi_y22", 0x4058, [
        ("effective", 0, 16, 0x0, [("enable", 0x0), ("disable", 0xFFFF)]),
        ("Reserved_16", 16, 1, 0x1, []),
        ("Reserved_17", 17, 1, 0x1, []),
        ("Reserved_19_18", 18, 2, 0x3, []),
        ("Reserved_21_20", 20, 2, 0x3, []),
        ("Reserved_22", 22, 1, 0x1, []),
        ("Reserved_23", 23, 1, 0x1, []),
    ]
    for i in range(256):
        yield "erc/t_drop_lut_%02d" % i, 0x6400 + 4 * i, [
            ("tlut%03d" % (2 * i), 0, 9, 0x0, []),
            ("tlut%03d" % (2 * i + 1), 16, 9, 0x0, []),
        ]
    for i in range(230):
        address = 0x6800 + 4 * i
        yield "erc/Reserved_%04X" % address, address, [
            ("Reserved_5_0", 0, 6, 0x0, []),
            ("Reserved_13_8", 8, 6, 0x0, []),
            ("Reserved_21_16", 16, 6, 0x0, []),
            ("Reserved_29_24", 24, 6, 0x0, []),
        ]


def placeholder_registers():
    for block in PLACEHOLDER_BLOCKS:
        names = block["names"]
        count = len(names)
        per_register, extra = divmod(block["fields"], count)
        for index, name in enumerate(names):
            if index == count - 1 and block["last_address"] is not None:
                address = block["last_address"]
            else:
                address = block["first_address"] + 4 * index
            spans = PLACEHOLDER_SPANS[per_register + (1 if index < extra else 0)]
            yield block["prefix"] + name, address, [(span_name(b, n), b, n, 0x0, []) for b, n in spans]


def all_registers():
    """(name, address, fields, placeholder) of every register, in address order."""
    registers = [(name, address, [(f, b, n, d, []) for f, b, n, d in fields], False)
                 for name, address, fields in DOCUMENTED_REGISTERS]
    registers += [(name, address, fields, False) for name, address, fields in family_registers()]
    registers += [(name, address, fields, True) for name, address, fields in placeholder_registers()]
    registers.sort(key=lambda r: r[1])
    for (name_a, address_a, _, _), (name_b, address_b, _, _) in zip(registers, registers[1:]):
        if address_a == address_b:
            sys.exit("two registers at 0x%04X: %s and %s" % (address_a, name_a, name_b))
    return registers


def render(registers):
    lines = [
        "// Generated by scripts/generate_imx636_register_table.py; do not edit.",
        "//",
        "// The IMX636/IMX646 register table, in address order. Rows marked PLACEHOLDER belong to",
        "// registers whose names are known but whose layout is not documented: no code uses them, and their",
        "// addresses and reserved bit spans only keep the table complete and well formed.",
        "//",
        "// Including this file defines a file-local constant Imx636RegisterInfos at global scope.",
        "#pragma once",
        "",
        "#include <quorvix/hal/register/register.h>",
        "",
        "static constexpr RegisterInfo Imx636RegisterInfos[] = {",
    ]
    for name, address, fields, placeholder in registers:
        mark = "  // PLACEHOLDER" if placeholder else ""
        lines.append('    {quorvix::REGISTER, "%s", 0x%04X, 0, 0},%s' % (name, address, mark))
        for field, first_bit, bits, default, aliases in fields:
            lines.append('    {quorvix::FIELD, "%s", %d, %d, 0x%X},%s' % (field, first_bit, bits, default, mark))
            for alias, value in aliases:
                lines.append('    {quorvix::ALIAS, "%s", 0x%X, 0, 0},' % (alias, value))
    lines.append("};")
    lines.append("")
    return "\n".join(lines)


def main():
    text = render(all_registers())
    with open(sys.argv[1] if len(sys.argv) > 1 else OUTPUT, "w", newline="\n") as out:
        out.write(text)


if __name__ == "__main__":
    main()
