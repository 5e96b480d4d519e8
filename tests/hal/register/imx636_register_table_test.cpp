/*
 * Checks the generated IMX636 register table in two layers. Constexpr walkers over
 * Imx636RegisterInfos, run by static_asserts, make a malformed table fail to compile. They require
 * addresses that ascend and are aligned, a field after each register, fields inside 32 bits
 * without overlap, aliases only in roi/, and each block contiguous inside its address window.
 * Runtime tests then load the table into one RegisterMap per suite and pin chosen register
 * families, the placeholder registers, and the checked-in file against what the Python generator
 * writes. In the table, a REGISTER entry's value is its address and a FIELD entry's value is its
 * first bit.
 */
#include <quorvix/hal/register/register_controller.h>

#include "hal/register/imx636_register_table.inc"
#include "support/scratch_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using quorvix::ALIAS;
using quorvix::FIELD;
using quorvix::REGISTER;

// Entry count of the table, used by the walkers and passed to RegisterMap.
constexpr uint32_t kEntries = static_cast<uint32_t>(std::size(Imx636RegisterInfos));

// The block of a register name: its text up to and including the first '/', or "" without one.
constexpr bool inBlock(const char* name, const char* prefix) {
    // p stops at the first '/' or the end of the name. With "roi/td_roi_x00" and "roi/", the
    // prefix is used up exactly after the slash, so the result is true. With "ro/", the comparison
    // stops at 'i' against '/', so the result is false.
    const char* p = name;
    while (*p && *p != '/') ++p;
    // A name without '/' belongs only to the empty prefix, so the "" window gathers all such
    // names.
    if (*p == 0) return *prefix == 0;
    while (*prefix && *prefix == *name) ++prefix, ++name;
    // Both parts are needed: a prefix such as "roi" is used up but stops before the slash, and a
    // longer prefix never gets used up.
    return *prefix == 0 && name == p + 1;
}

// Each comparison adds 0 or 1.
constexpr uint32_t countKind(uint32_t kind) {
    uint32_t n = 0;
    for (const RegisterInfo& e : Imx636RegisterInfos) n += e.kind == kind;
    return n;
}

struct BlockStats {
    uint32_t registers = 0, fields = 0, aliases = 0, first = 0, last = 0;
    bool contiguous = true;  // the block's registers follow each other in the table
};

// Register entries switch in on or off, and field and alias entries count toward the latest
// register. The flag left marks that the block was seen and then passed, so any later register of
// it clears contiguous. first and last are the addresses of the block's first and last register in
// table order.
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

// Compares every statistic of one block at once, so a block's shape can be asserted in a single
// expression.
constexpr bool blockIs(const char* prefix, uint32_t registers, uint32_t fields, uint32_t aliases, uint32_t first,
                       uint32_t last) {
    BlockStats s = blockStats(prefix);
    return s.contiguous && s.registers == registers && s.fields == fields && s.aliases == aliases &&
           s.first == first && s.last == last;
}

// The check % 4 keeps 32-bit alignment. The strict comparison also rules out two registers at one
// address.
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
        // The entry right after a register must be a FIELD, which also keeps an alias or another
        // register from following it directly; a register as the last entry fails.
        if (i + 1 == kEntries || Imx636RegisterInfos[i + 1].kind != FIELD) return false;
    }
    return true;
}

// current tracks the latest register name, so each alias is judged by the block of the register it
// sits under.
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
            // value is the first bit. Bit 24 with width 8 sums to 32 and passes, while bit 25
            // would not.
            if (e.bit_count < 1 || e.bit_count > 32 || e.value + e.bit_count > 32) return false;
            // The < 32 guard keeps 1u << 32 out of the expression, since that shift is undefined.
            // A width of 6 allows defaults up to 63.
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
        // used collects the bits taken in the current register and starts again at each register.
        if (e.kind == REGISTER) used = 0;
        if (e.kind != FIELD) continue;
        // Example: width 6 at bit 8 gives 0x3F << 8 = 0x3F00. The full-width case is written out
        // because a shift by 32 is undefined.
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

// The address window of each block; every register lies in the window of its block.
struct Window {
    const char* prefix;
    uint32_t begin, end;
};
// Each end is exclusive. The roi/ window spans 0x2000 up to 0x5000, which holds both the column
// and the row line registers.
constexpr Window kWindows[] = {
    {"", 0x0000, 0x1000},         {"bias/", 0x1000, 0x2000}, {"roi/", 0x2000, 0x5000}, {"erc/", 0x6000, 0x7000},
    {"edf/", 0x7000, 0x8000},     {"eoi/", 0x8000, 0x9000},  {"ro/", 0x9000, 0xA000},  {"mipi_csi/", 0xB000, 0xC000},
    {"afk/", 0xC000, 0xD000},     {"stc/", 0xD000, 0xE000},  {"slvs/", 0xE000, 0xF000},
};

// s.registers == 0 rejects a listed block that has no registers left. Contiguity is required along
// with the window bounds.
constexpr bool blocksAreContiguousAndInTheirWindows() {
    uint32_t registers = 0;
    for (const Window& w : kWindows) {
        const BlockStats s = blockStats(w.prefix);
        if (!s.contiguous || s.registers == 0 || s.first < w.begin || s.last >= w.end) return false;
        registers += s.registers;
    }
    return registers == countKind(REGISTER);  // no register outside the known blocks
}

// A register comes first, so every field and alias in the walkers has a register to belong to. A
// break of any rule below stops the build.
static_assert(Imx636RegisterInfos[0].kind == REGISTER);
static_assert(addressesStrictlyAscendingAndAligned());
static_assert(blocksAreContiguousAndInTheirWindows());
static_assert(everyRegisterHasAFieldAndNoAliasFollowsARegister());
static_assert(aliasesOnlyInRoi());
static_assert(fieldsWithinTheirRegister());
static_assert(fieldsOfARegisterDoNotOverlap());
static_assert(noNullNames());

struct FieldRow {
    const char* name;
    unsigned first_bit, bits;
    uint32_t default_value;
};

// A 64-bit shift, so 32 bits gives 0xFFFFFFFF. With first_bit 4 and 7 bits, (0x80 - 1) << 4 =
// 0x7F0.
uint32_t maskOf(unsigned first_bit, unsigned bits) {
    return static_cast<uint32_t>(((uint64_t{1} << bits) - 1) << first_bit);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first line where two texts differ, with both versions of it.
std::string firstDifference(const std::string& expected, const std::string& actual) {
    std::istringstream a(expected), b(actual);
    std::string line_a, line_b;
    for (int line = 1;; ++line) {
        const bool more_a = static_cast<bool>(std::getline(a, line_a));
        const bool more_b = static_cast<bool>(std::getline(b, line_b));
        if (!more_a && !more_b) return "the same lines; the line ends differ";
        if (!more_a || !more_b || line_a != line_b) {
            return "line " + std::to_string(line) + ": checked in \"" + (more_a ? line_a : "<end>") +
                   "\", generated \"" + (more_b ? line_b : "<end>") + "\"";
        }
    }
}

// The registers that the checked-in table marks as placeholders.
std::set<std::string> placeholderNames(const std::string& table) {
    std::set<std::string> names;
    std::istringstream lines(table);
    // The row text the generator writes for a register, followed by the opening quote of its name.
    const std::string row = "{quorvix::REGISTER, \"";
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(row);
        if (at == std::string::npos || line.find("// PLACEHOLDER") == std::string::npos) continue;
        const size_t begin = at + row.size();
        // The name runs from just after the opening quote to the next quote.
        names.insert(line.substr(begin, line.find('"', begin) - begin));
    }
    return names;
}

// The name the generator gives a reserved span.
std::string spanName(unsigned first_bit, unsigned bits) {
    // A single bit 16 gives Reserved_16, and two bits from 18 give Reserved_19_18, high bit first.
    const unsigned high = first_bit + bits - 1;
    return bits == 1 ? "Reserved_" + std::to_string(first_bit)
                     : "Reserved_" + std::to_string(high) + "_" + std::to_string(first_bit);
}

class Imx636RegisterTable : public ::testing::Test {
protected:
    // One map for the whole suite, built with the same prefix the controller tests use, and
    // deleted again in TearDownTestSuite.
    static void SetUpTestSuite() { map_ = new quorvix::RegisterMap(Imx636RegisterInfos, kEntries, "RUVA/IMX636/"); }
    static void TearDownTestSuite() {
        delete map_;
        map_ = nullptr;
    }
    // at throws for a missing name, so a test stops at the first register that is not found.
    static const quorvix::Register& reg(const std::string& name) { return map_->registers().at(name); }
    static quorvix::RegisterMap* map_;
};
quorvix::RegisterMap* Imx636RegisterTable::map_ = nullptr;

// The checked-in table is what the generator writes now. Without the CPython
// that the build looks for, there is nothing to run it with.
TEST(Imx636RegisterTableGenerator, WritesTheCheckedInTable) {
    // Empty when the build found no interpreter; each path is single-quoted for the shell so that
    // spaces survive.
    const std::string python = QUORVIX_TABLE_PYTHON;
    if (python.empty()) GTEST_SKIP() << "the tree was configured without CPython 3.12";
    const quorvix::test::ScratchFolder folder("imx636-register-table");
    const std::string output = folder.file("imx636_register_table.inc");
    const std::string command = "'" + python + "' '" QUORVIX_TABLE_GENERATOR "' '" + output + "'";
    // 0 only when the shell ran and the generator exited with 0.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string generated = readFile(output);
    const std::string committed = readFile(QUORVIX_TABLE_COMMITTED);
    ASSERT_FALSE(generated.empty());
    // Whole-text equality, so changes in line ends or in the final newline also fail the test.
    EXPECT_TRUE(generated == committed) << QUORVIX_TABLE_COMMITTED " differs from what the generator writes ("
                                        << firstDifference(committed, generated) << "); run the generator again";
}

TEST_F(Imx636RegisterTable, NamesAndAddressesAreUniqueAndNothingIsLost) {
    const auto& regs = map_->registers();
    // The map is keyed by name, so two registers with one name would leave fewer keys than
    // REGISTER entries.
    EXPECT_EQ(regs.size(), countKind(REGISTER));
    std::set<uint32_t> addresses;
    size_t fields = 0, aliases = 0;
    for (const auto& [name, r] : regs) {
        EXPECT_EQ(name, r.name);
        addresses.insert(r.address);
        fields += r.fields.size();
        for (const auto& [field_name, f] : r.fields) {
            SCOPED_TRACE(name + "." + field_name);
            aliases += f.aliases.size();
            // Each mask has to agree with first_bit and bit_count.
            EXPECT_EQ(f.mask, maskOf(f.first_bit, f.bit_count));
        }
    }
    // Addresses are not keys, so their uniqueness is counted through the set.
    EXPECT_EQ(addresses.size(), countKind(REGISTER));
    // Field names repeat only across registers, so nothing is lost to a duplicate.
    EXPECT_EQ(fields, countKind(FIELD));
    EXPECT_EQ(aliases, countKind(ALIAS));
}

TEST_F(Imx636RegisterTable, LineMasks) {
    char name[32];
    for (int axis = 0; axis < 2; ++axis) {
        // There are 40 column registers, x00 to x39, from 0x2000, and 22 row registers, y00 to
        // y21, from 0x4000. Each holds one 32-bit effective field, where enable clears all bits
        // and disable sets them.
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
    // y22 breaks the pattern. It sits at 0x4000 + 4 * 22 = 0x4058 and holds a 16-bit effective
    // field, with reserved spans above it whose defaults are all ones.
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
    // Alias names are case-sensitive: ENABLE matches nothing, and an unmatched name yields
    // 0xFFFFFFFF.
    EXPECT_EQ(last.fields.at("effective").getAliasValue("ENABLE"), 0xFFFFFFFFu);
}

TEST_F(Imx636RegisterTable, RateControlFamilies) {
    char name[32], low[16], high[16];
    // There are 256 registers at 0x6400 + 4i, each with two 9-bit fields at bits 0 and 16,
    // numbered 2i and 2i+1. For example, i = 255 sits at 0x67FC with tlut510 and tlut511.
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
    // Next come 230 reserved registers from 0x6800, named after their hex address; the last one is
    // 0x6800 + 4 * 229 = 0x6B94.
    for (int i = 0; i < 230; ++i) {
        uint32_t address = 0x6800u + 4u * i;
        std::snprintf(name, sizeof name, "erc/Reserved_%04X", address);
        SCOPED_TRACE(name);
        const quorvix::Register& r = reg(name);
        EXPECT_EQ(r.address, address);
        // Four 6-bit spans at bits 0, 8, 16 and 24, which leave bits 6-7, 14-15, 22-23 and 30-31
        // in no field.
        ASSERT_EQ(r.fields.size(), 4u);
        EXPECT_EQ(r.fields.at("Reserved_5_0").mask, 0x3Fu);
        EXPECT_EQ(r.fields.at("Reserved_13_8").mask, 0x3F00u);
        EXPECT_EQ(r.fields.at("Reserved_21_16").mask, 0x3F0000u);
        EXPECT_EQ(r.fields.at("Reserved_29_24").mask, 0x3F000000u);
    }
    EXPECT_EQ(map_->registers().count("erc/Reserved_6B94"), 1u);
}

// A register of known name but undocumented layout holds only reserved spans,
// named after their bits, with no default and no alias.
TEST_F(Imx636RegisterTable, PlaceholdersHoldOnlyReservedSpans) {
    // The placeholders are read from the marker comment in the checked-in file, not from the map,
    // and at least one must exist.
    const std::set<std::string> placeholders = placeholderNames(readFile(QUORVIX_TABLE_COMMITTED));
    ASSERT_FALSE(placeholders.empty());
    for (const std::string& name : placeholders) {
        SCOPED_TRACE(name);
        ASSERT_EQ(map_->registers().count(name), 1u);
        uint32_t covered = 0;
        for (const auto& [field_name, f] : reg(name).fields) {
            // The name has to match what spanName derives from the field's bits.
            EXPECT_EQ(field_name, spanName(f.first_bit, f.bit_count));
            EXPECT_EQ(f.default_value, 0u);
            EXPECT_TRUE(f.aliases.empty());
            // The OR of all masks must fill all 32 bits.
            covered |= f.mask;
        }
        EXPECT_EQ(covered, 0xFFFFFFFFu) << "the spans cover the whole register";
    }
}

// The raw addresses the bring-up writes without a register name must stay free of table rows.
TEST_F(Imx636RegisterTable, UnnamedSequenceAddressesAreNotInTheTable) {
    std::set<uint32_t> addresses;
    for (const auto& [name, r] : map_->registers()) addresses.insert(r.address);
    // 0x400004 lies beyond every block window.
    for (uint32_t address : {0x0u, 0x1Cu, 0x2Cu, 0x6Cu, 0x70u, 0xB8u, 0xC0u, 0x1104u, 0x7008u, 0xB004u, 0xB01Cu,
                             0xB120u, 0xE120u, 0x400004u})
        EXPECT_EQ(addresses.count(address), 0u) << std::hex << address;
}

}  // namespace
