/*
 * Checks how RegisterMap turns a flat table of REGISTER, FIELD and ALIAS rows into registers keyed
 * by name, and how a single Register::Field computes its mask, packs and extracts its bits, and
 * looks up aliases. Each row attaches to the nearest entry before it: a field joins the last
 * register, and an alias joins the last field of that register, so row order alone decides the
 * structure. build and constructionError wrap the constructor. field builds a bare Field and calls
 * initMask so its mask is set before the tests use it. Malformed tables surface as
 * std::runtime_error with fixed texts.
 */
#include <quorvix/hal/register/register_controller.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace quorvix {
namespace {

// Passes the vector's size as the row count, so the map reads exactly the rows given; the default
// prefix is the one the sensor tests use.
RegisterMap build(const std::vector<RegisterInfo>& table, std::string prefix = "RUVA/IMX636/") {
    return RegisterMap(table.data(), static_cast<uint32_t>(table.size()), std::move(prefix));
}

// Returns the text of the runtime_error the constructor throws, or an empty string when
// construction succeeds, so each case compares a single string.
std::string constructionError(const std::vector<RegisterInfo>& table) {
    try {
        build(table);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(RegisterMap, MalformedTablesFailWithTheirText) {
    struct Case {
        const char* what;
        std::vector<RegisterInfo> table;
        const char* error;
    };
    // The third number of a row is read as the address for a register and as the value for an
    // alias. For a field the three numbers are first bit, bit count and default. The third case
    // shows that a new register clears the current field: the alias follows r2, not field f of r1,
    // so it has no field to join. The fourth shows that a row of unknown kind 7 does not open a
    // register.
    const Case cases[] = {
        {"field first", {{FIELD, "f", 0, 1, 0}}, "RegisterMap: Field without register"},
        {"alias first", {{ALIAS, "a", 1, 0, 0}}, "RegisterMap: Alias without register"},
        {"alias right after a register",
         {{REGISTER, "r1", 4, 0, 0}, {FIELD, "f", 0, 1, 0}, {REGISTER, "r2", 8, 0, 0}, {ALIAS, "a", 1, 0, 0}},
         "RegisterMap: Alias without register"},
        {"field after an unknown kind before any register",
         {{7, "x", 0, 0, 0}, {FIELD, "f", 0, 1, 0}},
         "RegisterMap: Field without register"},
    };
    for (const Case& c : cases) EXPECT_EQ(constructionError(c.table), c.error) << c.what;
}

TEST(RegisterMap, FieldsAndAliasesBelongToTheNearestEntryBefore) {
    // Traced: hi has first_bit 4 and bit_count 4, giving mask 0xF0; blk/b's lo at bit 8 with 2
    // bits gives 0x300. The aliases on and off follow lo, max follows hi, and the same field name
    // may appear in two registers.
    RegisterMap map = build({
        {REGISTER, "blk/a", 0x10, 0, 0},
        {FIELD, "lo", 0, 4, 0x3},
        {ALIAS, "on", 0x1, 0, 0},
        {ALIAS, "off", 0x0, 0, 0},
        {FIELD, "hi", 4, 4, 0x0},
        {ALIAS, "max", 0xF, 0, 0},
        {REGISTER, "blk/b", 0x14, 0, 0},
        {FIELD, "lo", 8, 2, 0x1},
    });
    const auto& regs = map.registers();
    ASSERT_EQ(regs.size(), 2u);
    const Register& a = regs.at("blk/a");
    EXPECT_EQ(a.name, "blk/a");
    EXPECT_EQ(a.address, 0x10u);
    ASSERT_EQ(a.fields.size(), 2u);
    EXPECT_EQ(a.fields.at("lo").aliases, (std::map<std::string, uint32_t>{{"on", 1}, {"off", 0}}));
    EXPECT_EQ(a.fields.at("lo").default_value, 0x3u);
    EXPECT_EQ(a.fields.at("hi").aliases, (std::map<std::string, uint32_t>{{"max", 0xF}}));
    EXPECT_EQ(a.fields.at("hi").mask, 0xF0u);

    const Register& b = regs.at("blk/b");
    ASSERT_EQ(b.fields.size(), 1u);
    EXPECT_EQ(b.fields.at("lo").first_bit, 8);
    EXPECT_EQ(b.fields.at("lo").bit_count, 2);
    EXPECT_EQ(b.fields.at("lo").mask, 0x300u);
    EXPECT_TRUE(b.fields.at("lo").aliases.empty());
}

TEST(RegisterMap, LaterDuplicatesWin) {
    // The second row named r replaces the whole first r, dropping its fields f and g and the
    // aliases on g. The surviving r holds only g at bit 4 and k, and s stays, giving two
    // registers.
    RegisterMap map = build({
        {REGISTER, "r", 0x10, 0, 0},
        {FIELD, "f", 0, 1, 0},
        {FIELD, "g", 1, 1, 0},
        {FIELD, "g", 2, 3, 0x5},
        {ALIAS, "x", 1, 0, 0},
        {ALIAS, "x", 2, 0, 0},
        {REGISTER, "s", 0x14, 0, 0},
        {FIELD, "h", 0, 1, 0},
        {REGISTER, "r", 0x20, 0, 0},
        {FIELD, "g", 4, 1, 0},
        {FIELD, "k", 8, 8, 0},
    });
    const auto& regs = map.registers();
    ASSERT_EQ(regs.size(), 2u);
    const Register& r = regs.at("r");
    EXPECT_EQ(r.address, 0x20u);
    ASSERT_EQ(r.fields.size(), 2u);  // the earlier "f" went with the earlier register
    EXPECT_EQ(r.fields.at("g").first_bit, 4);
    EXPECT_TRUE(r.fields.at("g").aliases.empty());

    // Within one register the later g replaces the earlier one. The aliases after it attach to it,
    // and the later x wins with value 2.
    RegisterMap single = build({{REGISTER, "r", 0, 0, 0},
                                {FIELD, "g", 1, 1, 0},
                                {FIELD, "g", 2, 3, 0x5},
                                {ALIAS, "x", 1, 0, 0},
                                {ALIAS, "x", 2, 0, 0}});
    const Register::Field& g = single.registers().at("r").fields.at("g");
    EXPECT_EQ(g.first_bit, 2);
    EXPECT_EQ(g.bit_count, 3);
    EXPECT_EQ(g.default_value, 5u);
    EXPECT_EQ(g.aliases.at("x"), 2u);
}

TEST(RegisterMap, UnknownKindsAreSkippedKeepingTheCurrentEntries) {
    // Rows of kind 3 and 0xFFFFFFFF are passed over without clearing the current register or
    // field. Alias a therefore still lands on f and field g on r, and no register takes the junk
    // name.
    RegisterMap map = build({
        {REGISTER, "r", 0x10, 0, 0},
        {FIELD, "f", 0, 2, 0},
        {3, "junk", 99, 99, 99},
        {ALIAS, "a", 2, 0, 0},
        {0xFFFFFFFF, "junk", 0, 0, 0},
        {FIELD, "g", 2, 2, 0},
    });
    const Register& r = map.registers().at("r");
    ASSERT_EQ(r.fields.size(), 2u);
    EXPECT_EQ(r.fields.at("f").aliases.at("a"), 2u);
    EXPECT_EQ(map.registers().count("junk"), 0u);
}

TEST(RegisterMap, EmptyCountGivesEmptyMapAndPrefixChangesNothing) {
    std::vector<RegisterInfo> table = {{REGISTER, "r", 0x10, 0, 0}, {FIELD, "f", 3, 5, 1}, {ALIAS, "a", 7, 0, 0}};
    // A zero row count reads nothing from the table, even though data points at three rows.
    EXPECT_TRUE(RegisterMap(table.data(), 0, "RUVA/IMX636/").registers().empty());
    // The prefix is not part of register keys or field data: the same table with and without it
    // gives a register keyed plain r, with equal masks and aliases.
    RegisterMap with_prefix = build(table, "RUVA/IMX636/");
    RegisterMap without = build(table, "");
    ASSERT_EQ(with_prefix.registers().size(), 1u);
    ASSERT_EQ(without.registers().count("r"), 1u);
    const Register::Field& f1 = with_prefix.registers().at("r").fields.at("f");
    const Register::Field& f2 = without.registers().at("r").fields.at("f");
    EXPECT_EQ(f1.mask, f2.mask);
    EXPECT_EQ(f1.aliases, f2.aliases);
}

// The uint8_t casts wrap values above 255, so out-of-range table positions are tested through a
// RegisterMap further down instead.
Register::Field field(unsigned first_bit, unsigned bit_count) {
    Register::Field f;
    f.first_bit = static_cast<uint8_t>(first_bit);
    f.bit_count = static_cast<uint8_t>(bit_count);
    f.initMask();
    return f;
}

TEST(RegisterField, Masks) {
    struct Case {
        unsigned first_bit, bit_count;
        uint32_t mask;
    };
    // The mask is bit_count ones shifted left by first_bit, cut to 32 bits. For example, {16,4}
    // gives 0xF0000 and {4,40} keeps bits 4..31 as 0xFFFFFFF0. A zero count gives 0, and a first
    // bit of 32 or more also gives 0.
    const Case cases[] = {
        {0, 1, 0x1},         {0, 16, 0xFFFF},    {0, 32, 0xFFFFFFFF}, {0, 0, 0x0},     {16, 4, 0xF0000},
        {31, 1, 0x80000000}, {4, 40, 0xFFFFFFF0}, {32, 1, 0x0},       {200, 8, 0x0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(field(c.first_bit, c.bit_count).mask, c.mask) << c.first_bit << "," << c.bit_count;
}

TEST(RegisterField, SetAndGetInRegisterValue) {
    Register::Field f = field(16, 4);
    // The value is cut to the field's four bits before shifting: 0x1F keeps 0xF, which is placed
    // at bit 16 as 0xF0000.
    EXPECT_EQ(f.setBitfieldInValue(0x1F, 0), 0xF0000u);
    // Only bits 16..19 change: 0x12345678 holds 4 there, which is replaced by C, giving
    // 0x123C5678.
    EXPECT_EQ(f.setBitfieldInValue(0xC, 0x12345678), 0x123C5678u);
    // Getting masks and then shifts down: 0xC1234 & 0xF0000 is 0xC0000, and shifting by 16 gives
    // 0xC.
    EXPECT_EQ(f.getBitfieldInValue(0xC1234), 0xCu);

    Register::Field whole = field(0, 32);
    // A 32-bit field replaces the whole value and reads it back unchanged.
    EXPECT_EQ(whole.setBitfieldInValue(0xDEADBEEF, 0x12345678), 0xDEADBEEFu);
    EXPECT_EQ(whole.getBitfieldInValue(0xDEADBEEF), 0xDEADBEEFu);

    // A position beyond the register touches nothing.
    Register::Field outside = field(40, 4);
    EXPECT_EQ(outside.setBitfieldInValue(0xF, 0x12345678), 0x12345678u);
    EXPECT_EQ(outside.getBitfieldInValue(0xFFFFFFFF), 0u);
}

TEST(RegisterMap, OutOfRangeTablePositionsSaturateInsteadOfWrapping) {
    // 260 would wrap to bit 4 in an 8-bit position.
    RegisterMap map = build({{REGISTER, "r", 0, 0, 0}, {FIELD, "f", 260, 4, 0}, {FIELD, "g", 0, 300, 0}});
    // A first bit of 260 lies past bit 31, so the mask is empty. A bit count of 300 saturates to
    // the full width, giving 0xFFFFFFFF.
    const Register& r = map.registers().at("r");
    EXPECT_EQ(r.fields.at("f").mask, 0u);
    EXPECT_EQ(r.fields.at("g").mask, 0xFFFFFFFFu);
}

TEST(RegisterField, AliasLookupIsExactAndCaseSensitive) {
    Register::Field f = field(0, 32);
    // getAliasValue also answers 0xFFFFFFFF for a missing name, so disable and ENABLE read the
    // same here; operator[] is the lookup that tells them apart by throwing.
    f.aliases = {{"enable", 0x0}, {"disable", 0xFFFFFFFF}};
    EXPECT_EQ(f.getAliasValue("enable"), 0u);
    EXPECT_EQ(f.getAliasValue("disable"), 0xFFFFFFFFu);
    EXPECT_EQ(f.getAliasValue("ENABLE"), 0xFFFFFFFFu);
    EXPECT_EQ(f["enable"], 0u);
    // ADD_FAILURE marks the case where operator[] returned instead of throwing.
    try {
        f["ENABLE"];
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Register::Field: Alias not found");
    }
}

TEST(Register, AddFieldStoresACopyAndReplaces) {
    Register r;
    Register::Field f = field(0, 4);
    f.name = "f";
    // addField keys by the field's name, so the second field named f replaces the first one's
    // bits, mask and aliases alike.
    r.addField(std::move(f));
    Register::Field g = field(8, 2);
    g.name = "f";
    g.aliases["a"] = 1;
    r.addField(std::move(g));
    ASSERT_EQ(r.fields.size(), 1u);
    EXPECT_EQ(r.fields.at("f").first_bit, 8);
    EXPECT_EQ(r.fields.at("f").aliases.at("a"), 1u);
}

}  // namespace
}  // namespace quorvix
