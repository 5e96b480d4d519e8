// Word-level behaviour of the EVT 3.0 decoder: rows, columns, vectors, time,
// triggers, blocks, counters and the status.
#include "hal/data_stream/decoder_probe.h"
#include "support/evt3_stream_builder.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quorvix::test {
namespace {

// Short form for one 16-bit word from a type and a payload, so the cases below read as type and
// payload pairs.
constexpr uint16_t W(unsigned type, unsigned payload) { return evt3Word(type, payload); }

class Evt3DecoderTest : public ::testing::Test {
protected:
    // Width 1280 and height 720: the cases below refuse column 1280 and row 720.
    EVT3Decoder decoder{1280, 720};
    DecoderProbe probe;
    void SetUp() override { probe.attach(decoder); }
    // Decodes the words in one call and returns the events that call delivered.
    uint32_t run(const std::vector<uint16_t>& words) { return decodeWords(decoder, words); }
};

// Trace: time high 0x001 and time low 0x002 give clock 0x1002, that is 4098; row 5; single 0x803
// has polarity bit 11 and column 3; base 0x800 is polarity 1 at column 0; mask 0x005 sets bits 0
// and 2, columns 0 and 2; the empty second mask covers 12 to 23; the 8-bit mask's bit 0 is column
// 24. The base then steps by 32 to 0x820, and the call's end delivers all four as one block.
TEST_F(Evt3DecoderTest, WorkedExampleGivesOneBlockOfFourEvents) {
    const uint32_t n = run({W(0x8, 0x001), W(0x6, 0x002), W(0x0, 0x005), W(0x2, 0x803), W(0x3, 0x800),
                            W(0x4, 0x005), W(0x4, 0x000), W(0x5, 0x001)});
    EXPECT_EQ(n, 4u);
    ASSERT_EQ(probe.blocks, std::vector<size_t>{4});
    EXPECT_TRUE(sameEvents(probe.events, {Event2D(3, 5, 1, 4098), Event2D(0, 5, 1, 4098), Event2D(2, 5, 1, 4098),
                                          Event2D(24, 5, 1, 4098)}));
    EXPECT_EQ(decoder.getDecodeStatus().last_payload[3], 0x820);
    EXPECT_EQ(decoder.getLastTimestamp(), 4098u);
    EXPECT_EQ(decoder.getFirstTimestamp(), 4098u);
    for (const Event2D& e : probe.events) {
        // Reserved bytes of every delivered event are zero.
        EXPECT_EQ(e.reserved_[0] | e.reserved_[1] | e.reserved_[2], 0);
    }
}

TEST_F(Evt3DecoderTest, EmptyInputChangesNothing) {
    std::vector<uint8_t> empty;
    // Both the empty buffer form and a null range answer 0, deliver nothing and leave the clock
    // invalid.
    EXPECT_EQ(decoder.decode(empty), 0u);
    EXPECT_EQ(decoder.decode(nullptr, nullptr), 0u);
    EXPECT_TRUE(probe.order.empty());
    EXPECT_EQ(decoder.getLastTimestamp(), 0u);
}

// Whether single-event words after a row context give an event.
struct SingleCase {
    const char* name;
    std::vector<uint16_t> words;
    std::vector<uint16_t> columns;  // the events expected, in order
};

// Type 0x0 sets the row; a type 0x1 row word makes singles give nothing until the next 0x0 word.
// Rows from 720 and columns from 1280 give no event, and a refused column drops only its own word,
// not the run.
TEST_F(Evt3DecoderTest, SingleEventsNeedAValidRowAndColumn) {
    const std::vector<SingleCase> cases = {
        {"no row word yet", {W(0x2, 10)}, {}},
        {"row 0", {W(0x0, 0), W(0x2, 10)}, {10}},
        {"row 719", {W(0x0, 719), W(0x2, 11)}, {11}},
        {"row 720", {W(0x0, 720), W(0x2, 12)}, {}},
        {"row with bit 11", {W(0x0, 0x805), W(0x2, 13)}, {}},
        {"row word of the other kind", {W(0x0, 5), W(0x1, 5), W(0x2, 14)}, {}},
        {"a row word makes them count again", {W(0x1, 5), W(0x2, 15), W(0x0, 6), W(0x2, 16)}, {16}},
        {"column 1279", {W(0x0, 1), W(0x2, 1279)}, {1279}},
        {"column 1280", {W(0x0, 1), W(0x2, 1280)}, {}},
        {"column 2047", {W(0x0, 1), W(0x2, 0x7FF)}, {}},
        {"bad column inside a run", {W(0x0, 1), W(0x2, 1), W(0x2, 1500), W(0x2, 2)}, {1, 2}},
    };
    for (const SingleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh decoder per case, so no row carries over from the previous case.
        EVT3Decoder d(1280, 720);
        DecoderProbe p;
        p.attach(d);
        decodeWords(d, c.words);
        ASSERT_EQ(p.events.size(), c.columns.size());
        for (size_t i = 0; i < c.columns.size(); ++i) EXPECT_EQ(p.events[i].x, c.columns[i]);
    }
}

TEST_F(Evt3DecoderTest, PolarityAndRowComeFromTheWords) {
    // Bit 11 of the single word is the polarity and the row comes from the last row word;
    // timestamps are 0 since no time word came.
    run({W(0x0, 719), W(0x2, 0x800 | 7), W(0x2, 8)});
    EXPECT_TRUE(sameEvents(probe.events, {Event2D(7, 719, 1, 0), Event2D(8, 719, 0, 0)}));
}

struct VectorCase {
    const char* name;
    std::vector<uint16_t> words;
    std::vector<uint16_t> columns;
    uint16_t base_after;  // stored vector base at the end
};

// A group is two 12-bit masks and one 8-bit mask covering 32 columns from the stored base, which
// then steps by 32. A base whose 32 columns would pass column 1279 refuses its group: 1248 plus 32
// is 1280 and is kept, 1250 plus 32 is 1282 and is refused, yet the base still steps to 1314 over
// two groups. Without a valid row the group is consumed and the base stays; before any base word
// it steps from 0.
TEST_F(Evt3DecoderTest, VectorGroupsFollowTheBaseAndTheWidth) {
    const std::vector<uint16_t> full = {W(0x4, 0xFFF), W(0x4, 0xFFF), W(0x5, 0xFF)};
    // Appends the given number of all-ones groups after the head words.
    auto with = [&](std::vector<uint16_t> head, int groups) {
        for (int i = 0; i < groups; ++i) head.insert(head.end(), full.begin(), full.end());
        return head;
    };
    // Half-open: from is included, to is not.
    auto range = [](uint16_t from, uint16_t to) {
        std::vector<uint16_t> v;
        for (uint16_t x = from; x < to; ++x) v.push_back(x);
        return v;
    };
    // Trace of the mask case: base 100, mask 0x801 sets bits 0 and 11 giving 100 and 111, the
    // second mask's bit 0 gives 112, and the 8-bit mask 0x80 sets bit 7 of the columns from 124,
    // giving 131; the base ends at 132. In the next case inner words of types 0x8 and 0x0 are
    // still read as masks, giving 0, 12 and 24.
    const std::vector<VectorCase> cases = {
        {"base 1248 reaches the last column", with({W(0x0, 3), W(0x3, 1248)}, 1), range(1248, 1280), 1280},
        {"base 1250 is refused and so are the next groups", with({W(0x0, 3), W(0x3, 1250)}, 2), {}, 1250 + 64},
        {"a new base word ends the refusal", [&] {
             auto v = with({W(0x0, 3), W(0x3, 1250)}, 1);
             auto tail = with({W(0x3, 64)}, 1);
             v.insert(v.end(), tail.begin(), tail.end());
             return v;
         }(), range(64, 96), 96},
        {"three groups after one base cover 0-95", with({W(0x0, 3), W(0x3, 0)}, 3), range(0, 96), 96},
        {"no base word yet", with({W(0x0, 3)}, 1), {}, 32},
        {"no valid row: consumed, the base stays", with({W(0x0, 720), W(0x3, 0)}, 1), {}, 0},
        {"mask bits in order", {W(0x0, 3), W(0x3, 100), W(0x4, 0x801), W(0x4, 0x001), W(0x5, 0x80)},
         {100, 111, 112, 131}, 132},
        {"words inside a group are mask bits whatever their type",
         {W(0x0, 3), W(0x3, 0), W(0x4, 0x001), W(0x8, 0x001), W(0x0, 0x001)}, {0, 12, 24}, 32},
        {"a lone 8-bit vector word does nothing", {W(0x0, 3), W(0x3, 0), W(0x5, 0xFF)}, {}, 0},
    };
    for (const VectorCase& c : cases) {
        SCOPED_TRACE(c.name);
        EVT3Decoder d(1280, 720);
        DecoderProbe p;
        p.attach(d);
        decodeWords(d, c.words);
        ASSERT_EQ(p.events.size(), c.columns.size());
        for (size_t i = 0; i < c.columns.size(); ++i) EXPECT_EQ(p.events[i].x, c.columns[i]);
        // last_payload is indexed by word type, so index 3 holds the stored vector base.
        EXPECT_EQ(d.getDecodeStatus().last_payload[3], c.base_after);
    }
}

TEST_F(Evt3DecoderTest, VectorPolarityComesFromTheBase) {
    // Base 0x800 or 32 gives its group polarity 1, base 64 without bit 11 gives polarity 0; the
    // stored base after the second group is 96, with bit 11 clear.
    run({W(0x0, 9), W(0x3, 0x800 | 32), W(0x4, 1), W(0x4, 0), W(0x5, 0), W(0x3, 64), W(0x4, 1), W(0x4, 0),
         W(0x5, 0)});
    EXPECT_TRUE(sameEvents(probe.events, {Event2D(32, 9, 1, 0), Event2D(64, 9, 0, 0)}));
    EXPECT_EQ(decoder.getDecodeStatus().last_payload[3], 96);
}

TEST_F(Evt3DecoderTest, BlocksHoldAtMost320Events) {
    struct Case {
        const char* name;
        int singles;
        bool vector_after;
        std::vector<size_t> blocks;
    };
    // A vector group joins the block only when more than 32 slots are free, otherwise the block
    // goes out first: 287 singles leave 33 free and the three vector events join them as 290,
    // while 288 leave exactly 32 and split. A block reaching 320 is delivered at once.
    const std::vector<Case> cases = {
        {"319 singles", 319, false, {319}},
        {"320 singles: delivered as the 320th is written", 320, false, {320}},
        {"321 singles", 321, false, {320, 1}},
        {"300 singles then a vector: the block goes first", 300, true, {300, 3}},
        {"287 singles then a vector: 33 free slots are enough", 287, true, {290}},
        {"288 singles then a vector: 32 free slots are not", 288, true, {288, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EVT3Decoder d(1280, 720);
        DecoderProbe p;
        p.attach(d);
        std::vector<uint16_t> words = {W(0x0, 1)};
        // Column i modulo 1280 keeps every single valid.
        for (int i = 0; i < c.singles; ++i) words.push_back(W(0x2, static_cast<unsigned>(i % 1280)));
        // Base 0 with mask 7 in the first 12-bit word gives three events, columns 0 to 2.
        if (c.vector_after) words.insert(words.end(), {W(0x3, 0), W(0x4, 7), W(0x4, 0), W(0x5, 0)});
        EXPECT_EQ(decodeWords(d, words), static_cast<uint32_t>(c.singles + (c.vector_after ? 3 : 0)));
        EXPECT_EQ(p.blocks, c.blocks);
    }
}

TEST_F(Evt3DecoderTest, FullBlockIsDeliveredBeforeTheNextWord) {
    // The 320th event goes out at once: a trigger right after it sees all 320.
    std::vector<uint16_t> words = {W(0x0, 1)};
    for (int i = 0; i < 320; ++i) words.push_back(W(0x2, 5));
    words.push_back(W(0xA, 0x001));  // rising: would overtake a block still waiting
    run(words);
    // Exactly the full block, then the trigger; its count of 320 shows the block was already out,
    // since a rising edge would otherwise go ahead of it.
    ASSERT_EQ(probe.order.size(), 2u);
    EXPECT_EQ(probe.order[0], std::make_pair('B', size_t{0}));
    EXPECT_EQ(probe.order[1], std::make_pair('T', size_t{320}));
}

struct TimeHighCase {
    const char* name;
    std::vector<uint16_t> words;
    uint64_t clock;
    const char* warning;  // text expected in the log, or nullptr for none
};

// The clock is the time high payload shifted left by 12 plus the time low. 0xFFF then 0x7FF drops
// by 0x800 and wraps, adding 2 to the 24; 0xFFF then 0x800 drops by 0x7FF and is reported as a
// rollback, which is still taken. After the first wrap an upward step of 245 high units is
// reported as a jump and 244 is not; before it no jump is checked.
TEST_F(Evt3DecoderTest, TimeHighWrapsRollsBackAndJumps) {
    const uint64_t wrap = uint64_t{1} << 24;
    const std::vector<TimeHighCase> cases = {
        {"first time high", {W(0x8, 0x001), W(0x6, 0x002)}, 4098, nullptr},
        {"0x000 after 0xFFF wraps", {W(0x8, 0xFFF), W(0x6, 0x123), W(0x8, 0x000)}, wrap, nullptr},
        {"0x7FF after 0xFFF still wraps (and is a jump past the first wrap)",
         {W(0x8, 0xFFF), W(0x8, 0x7FF)},
         wrap + (0x7FFu << 12),
         "Timestamp jump detected. new: 25161728, last: 16773120"},
        {"0x800 after 0xFFF rolls back",
         {W(0x8, 0xFFF), W(0x6, 1), W(0x8, 0x800)},
         0x800u << 12,
         "Timestamp rollback detected. new: 8388608, last: 16773121"},
        {"the same high part keeps the low bits", {W(0x8, 0x010), W(0x6, 0x345), W(0x8, 0x010)}, 0x10345, nullptr},
        {"a new high part clears them", {W(0x8, 0x010), W(0x6, 0x345), W(0x8, 0x011)}, 0x11000, nullptr},
        {"no jump check before the first wrap", {W(0x8, 0x001), W(0x8, 0xF00)}, 0xF00000, nullptr},
        {"a jump after the first wrap is reported and taken",
         {W(0x8, 0xFFF), W(0x8, 0x000), W(0x8, 0x0F5)},
         wrap + (0xF5u << 12),
         "Timestamp jump detected. new: 17780736, last: 16777216"},
        {"a step of 244 is no jump", {W(0x8, 0xFFF), W(0x8, 0x000), W(0x8, 0x0F4)}, wrap + (0xF4u << 12), nullptr},
    };
    for (const TimeHighCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh decoder per case; the log is captured around its decode only.
        EVT3Decoder d(1280, 720);
        ::testing::internal::CaptureStderr();
        decodeWords(d, c.words);
        const std::string log = ::testing::internal::GetCapturedStderr();
        uint64_t clock = d.getLastTimestamp();
        if (clock == 0) {  // no time low in the case: read the clock through an event
            DecoderProbe p;
            p.attach(d);
            // Events carry the clock even while it is not valid, so a row word and a single reveal
            // the value the time high words left.
            decodeWords(d, {W(0x0, 0), W(0x2, 0)});
            ASSERT_EQ(p.events.size(), 1u);
            clock = p.events[0].timestamp;
        }
        EXPECT_EQ(clock, c.clock);
        if (c.warning != nullptr) {
            EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("Timestamp"), std::string::npos) << log;
        }
    }
}

TEST_F(Evt3DecoderTest, ClockOnlyPassRefusesBigJumpsSilently) {
    const uint64_t wrap = uint64_t{1} << 24;
    struct Case {
        const char* name;
        std::vector<uint16_t> words;
        uint64_t clock;
    };
    // In each case the clock-only pass stays silent, delivers nothing and counts no bytes. It
    // ignores the rollback, keeping the old high part and low bits; it takes a step of 0x989 high
    // units, 9998336, but ignores 0x98A, 10002432, leaving the clock at the wrap. A vector-group
    // word does not make it skip the time words after it.
    const std::vector<Case> cases = {
        {"wrap", {W(0x8, 0xFFF), W(0x8, 0x000), W(0x6, 0x001)}, wrap + 1},
        {"rollback ignored", {W(0x8, 0x100), W(0x6, 1), W(0x8, 0x0FF)}, (0x100u << 12) + 1},
        {"step up to 10 s taken", {W(0x8, 0xFFF), W(0x8, 0x000), W(0x8, 0x989), W(0x6, 0)}, wrap + (0x989u << 12)},
        {"step beyond 10 s ignored", {W(0x8, 0xFFF), W(0x8, 0x000), W(0x8, 0x98A), W(0x6, 0)}, wrap},
        {"groups are not skipped", {W(0x4, 0), W(0x8, 0x002), W(0x6, 0x005)}, 0x2005},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EVT3Decoder d(1280, 720);
        DecoderProbe p;
        p.attach(d);
        DecodeCounters counters;
        d.counters_ = &counters;
        // Words become bytes for the range form, which takes non-const pointers.
        const std::vector<uint8_t> bytes = evt3Bytes(c.words);
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(d.decodeTimestamp(const_cast<uint8_t*>(bytes.data()),
                                      const_cast<uint8_t*>(bytes.data() + bytes.size())));
        EXPECT_EQ(::testing::internal::GetCapturedStderr().find("Timestamp"), std::string::npos);
        EXPECT_EQ(d.getLastTimestamp(), c.clock);
        EXPECT_TRUE(p.order.empty());
        EXPECT_EQ(counters.bytes.load(), 0u);
    }
}

TEST_F(Evt3DecoderTest, ClockValidityNeedsBothTimeWords) {
    uint64_t t = 777;
    decoder.setLastTimestamp(t);
    // setLastTimestamp alone does not make the clock valid: getLastTimestamp answers 0 until both
    // a time high and a time low have been seen, in either order.
    EXPECT_EQ(decoder.getLastTimestamp(), 0u);
    run({W(0x0, 1), W(0x2, 1)});
    ASSERT_EQ(probe.events.size(), 1u);
    EXPECT_EQ(probe.events[0].timestamp, 777u);  // events carry the clock even before it is valid
    run({W(0x6, 0x010)});
    EXPECT_EQ(decoder.getLastTimestamp(), 0u);
    EXPECT_EQ(decoder.getFirstTimestamp(), 0u);  // first timestamp: only a time low after a time high
    run({W(0x8, 0x001)});
    EXPECT_EQ(decoder.getLastTimestamp(), 0x1000u);
    EXPECT_EQ(decoder.getFirstTimestamp(), 0u);
    // The first time low after a time high sets the first timestamp, 0x1002; the second only moves
    // the last one to 0x1003, and index 6 keeps the last time low payload.
    run({W(0x6, 0x002), W(0x6, 0x003)});
    EXPECT_EQ(decoder.getFirstTimestamp(), 0x1002u);
    EXPECT_EQ(decoder.getLastTimestamp(), 0x1003u);
    EXPECT_EQ(decoder.getDecodeStatus().last_payload[6], 0x003);
}

TEST_F(Evt3DecoderTest, FallingEdgeFollowsItsEventsRisingEdgeOvertakesTheBlock) {
    // Clock 0x1005, that is 4101, row 2, and five singles waiting in the block.
    std::vector<uint16_t> five = {W(0x8, 1), W(0x6, 5), W(0x0, 2)};
    for (int i = 0; i < 5; ++i) five.push_back(W(0x2, static_cast<unsigned>(i)));

    auto falling = five;
    // Payload 0x300 is channel 3 with polarity 0: the falling edge sends the five events first,
    // then itself, and the next single starts a new block.
    falling.push_back(W(0xA, 0x300));
    falling.push_back(W(0x2, 9));
    run(falling);
    ASSERT_EQ(probe.triggers.size(), 1u);
    EXPECT_TRUE(sameTrigger(probe.triggers[0], EventTriggerIn(3, 0, 4101)));
    EXPECT_EQ(probe.blocks, (std::vector<size_t>{5, 1}));
    EXPECT_EQ(probe.order[1], std::make_pair('T', size_t{5}));

    DecoderProbe rising_probe;
    EVT3Decoder d(1280, 720);
    rising_probe.attach(d);
    auto rising = five;
    // Payload 0x501 is channel 5 rising: it goes out before the five, which stay in the block and
    // are joined by the sixth.
    rising.push_back(W(0xA, 0x501));
    rising.push_back(W(0x2, 9));
    decodeWords(d, rising);
    ASSERT_EQ(rising_probe.triggers.size(), 1u);
    EXPECT_TRUE(sameTrigger(rising_probe.triggers[0], EventTriggerIn(5, 1, 4101)));
    EXPECT_EQ(rising_probe.blocks, std::vector<size_t>{6});
    EXPECT_EQ(rising_probe.order[0], std::make_pair('T', size_t{0}));
}

TEST_F(Evt3DecoderTest, WithoutTriggerCallbackTriggersAreSkippedAndCauseNoEarlyBlock) {
    // With no trigger callback a falling edge is consumed without delivering the waiting block, so
    // both singles arrive in one block.
    decoder.trigger_callback_ = nullptr;
    run({W(0x0, 2), W(0x2, 1), W(0xA, 0x000), W(0x2, 2)});
    EXPECT_EQ(probe.blocks, std::vector<size_t>{2});
}

TEST_F(Evt3DecoderTest, SoftwareTriggerFiresOnceAtTheFirstTimeLowPastItsTime) {
    // Armed at 0x1005, the trigger fires at the first time low whose clock reaches it: 0x1004 does
    // not, 0x1006 does. It is delivered as channel 0 polarity 2 at that clock, once, ahead of the
    // event still in the block.
    decoder.setCustomTriggerIn(0x1005);
    run({W(0x8, 0x001), W(0x6, 0x004), W(0x0, 1), W(0x2, 1), W(0x6, 0x006), W(0x2, 2), W(0x6, 0x007)});
    ASSERT_EQ(probe.triggers.size(), 1u);
    EXPECT_TRUE(sameTrigger(probe.triggers[0], EventTriggerIn(0, 2, 0x1006)));
    EXPECT_EQ(probe.order[0], std::make_pair('T', size_t{0}));  // before the event waiting in the block

    // A time high past the armed time fires nothing until a time low; 0 disarms.
    probe = DecoderProbe();
    probe.attach(decoder);
    decoder.setCustomTriggerIn(0x3000);
    // The time high already puts the clock at 0x3000, equal to the armed time, yet only the next
    // time low fires it; equality is enough.
    run({W(0x8, 0x003)});
    EXPECT_TRUE(probe.triggers.empty());
    run({W(0x6, 0x000)});
    EXPECT_EQ(probe.triggers.size(), 1u);
    decoder.setCustomTriggerIn(0x3001);
    // Arming with 0 disarms, so the 0x3001 arming never fires at 0x3005.
    decoder.setCustomTriggerIn(0);
    run({W(0x6, 0x005)});
    EXPECT_EQ(probe.triggers.size(), 1u);
}

TEST_F(Evt3DecoderTest, SoftwareTriggerArmedDuringItsDeliveryStaysArmed) {
    // Only the arming that fired is cleared: a new one made meanwhile (from any thread) survives.
    decoder.trigger_callback_ = [this](const EventTriggerIn& t) {
        probe.triggers.push_back(t);
        if (probe.triggers.size() == 1) decoder.setCustomTriggerIn(0x1008);
    };
    decoder.setCustomTriggerIn(0x1002);
    // 0x1002 fires at the equal time low; the new arming skips 0x1005 and fires at 0x1009.
    run({W(0x8, 0x001), W(0x6, 0x002), W(0x6, 0x005), W(0x6, 0x009)});
    ASSERT_EQ(probe.triggers.size(), 2u);
    EXPECT_EQ(probe.triggers[0].timestamp, 0x1002u);
    EXPECT_EQ(probe.triggers[1].timestamp, 0x1009u);
}

TEST_F(Evt3DecoderTest, CountersAddBytesPerCallAndEventsPerBlock) {
    DecodeCounters counters;
    decoder.counters_ = &counters;
    // The last word opens a vector group that stays carried into the next call.
    std::vector<uint8_t> bytes = evt3Bytes({W(0x0, 1), W(0x2, 1), W(0x2, 2), W(0x4, 0)});
    bytes.push_back(0x21);  // a trailing odd byte: neither decoded nor carried
    EXPECT_EQ(decoder.decode(bytes), 2u);
    EXPECT_EQ(counters.bytes.load(), 8u);  // the buffer form counts the even part
    EXPECT_EQ(counters.events.load(), 2u);
    // The range form counts the whole range; a group start alone delivers nothing.
    EXPECT_EQ(decoder.decode(bytes.data(), bytes.data() + 3), 0u);
    // 8 bytes from the buffer call plus all 3 of the range.
    EXPECT_EQ(counters.bytes.load(), 11u);
    decoder.event_callback_ = nullptr;  // events are counted without a callback too
    // Restoring the decoder's own status drops the carried group, so the next row word is read as
    // a row, not a mask.
    decoder.setDecodeStatus(decoder.getDecodeStatus());
    std::vector<uint8_t> more = evt3Bytes({W(0x0, 1), W(0x2, 3)});
    EXPECT_EQ(decoder.decode(more), 1u);
    EXPECT_EQ(counters.events.load(), 3u);
    decoder.counters_ = nullptr;
    // With counters_ null the call still decodes, and the counters stay at 15 from the 8, 3 and 4
    // bytes before.
    EXPECT_EQ(decoder.decode(more), 1u);
    EXPECT_EQ(counters.bytes.load(), 15u);
}

TEST_F(Evt3DecoderTest, OddLengthDecodesTheEvenPart) {
    std::vector<uint8_t> bytes = evt3Bytes({W(0x0, 1), W(0x2, 7)});
    bytes.push_back(0x20);
    // The trailing byte is dropped; the row and one single give one event.
    EXPECT_EQ(decoder.decode(bytes), 1u);
    // A buffer without storage does nothing at all.
    std::vector<uint8_t> none;
    DecodeCounters counters;
    decoder.counters_ = &counters;
    EXPECT_EQ(decoder.decode(none), 0u);
    EXPECT_EQ(counters.bytes.load(), 0u);
}

TEST_F(Evt3DecoderTest, GroupStartAloneWaitsForItsWords) {
    // One word per call: the words that start a group answer 0, the one that completes it the group's events.
    const std::vector<uint16_t> words = {W(0x0, 1),   W(0x3, 0),   W(0x4, 0x003), W(0x4, 0), W(0x5, 0),
                                         W(0xE, 0x016), W(0x2, 1), W(0x2, 2),    W(0x2, 3), W(0x2, 4)};
    std::vector<uint32_t> answers;
    // Each word goes in its own call, so a group is carried across three or four calls.
    for (uint16_t w : words) answers.push_back(decodeWords(decoder, {w}));
    EXPECT_EQ(answers, (std::vector<uint32_t>{0, 0, 0, 0, 2, 0, 0, 0, 0, 1}));
    ASSERT_EQ(probe.events.size(), 3u);
    EXPECT_EQ(probe.events[2].x, 4);  // the word after the 4-word group is decoded normally
}

// After a restore, a row counts only below 720 and a base only when its 32 columns fit in 1280,
// bit 11 aside, so 1248 with polarity passes while 1249 and 0x1000 are refused. Each case counts
// one single at column 3 plus 32 from the group when the base holds too.
TEST_F(Evt3DecoderTest, RestoredStatusRecomputesRowAndBaseValidity) {
    // The decoder starts with a valid row and base, so each refusal below comes from the restored
    // values.
    run({W(0x0, 5), W(0x3, 0)});  // the decoder now has a valid row and base
    struct Case {
        const char* name;
        uint16_t row;
        uint16_t base;
        size_t events;  // from one single and one full vector group
    };
    const std::vector<Case> cases = {
        {"row and base in range", 10, 64, 1 + 32},
        {"row at the height", 720, 64, 0},
        {"row far beyond the height", 4095, 64, 0},
        {"base past the width", 10, 1249, 1},
        {"base with high bits", 10, 0x1000, 1},
        {"base 1248 with polarity", 10, 0x800 | 1248, 1 + 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EVT3Decoder::EVT3DecoderStatus status;
        status.last_payload[0] = c.row;
        status.last_payload[3] = c.base;
        probe = DecoderProbe();
        probe.attach(decoder);
        decoder.setDecodeStatus(status);
        run({W(0x2, 3), W(0x4, 0xFFF), W(0x4, 0xFFF), W(0x5, 0xFF)});
        EXPECT_EQ(probe.events.size(), c.events);
        for (const Event2D& e : probe.events) {
            EXPECT_LT(e.y, 720);
            EXPECT_LT(e.x, 1280);
        }
    }
}

TEST_F(Evt3DecoderTest, SetDecodeStatusDropsACarriedGroup) {
    run({W(0x0, 5), W(0x3, 0), W(0x4, 0xFFF)});
    // The 12-bit mask word left the group open; the restore drops it, so column 7 is read as a
    // single.
    decoder.setDecodeStatus(decoder.getDecodeStatus());
    EXPECT_EQ(run({W(0x2, 7)}), 1u);
    EXPECT_EQ(probe.events.back().x, 7);
}

TEST_F(Evt3DecoderTest, ResetForgetsClockRowAndPayloads) {
    uint64_t t = 1;
    // Armed at 0x2001, the trigger does not fire at 0x2000 before the reset and fires at 0x2001
    // after it, showing reset keeps the arming.
    decoder.setCustomTriggerIn(0x2001);
    // Type 0x4 with payload 1 opens a group that reset must not carry.
    run({W(0x8, 2), W(0x6, 0), W(0x0, 5), W(0x9, 0x123), W(0x4, 1)});
    decoder.reset();
    EXPECT_EQ(decoder.getLastTimestamp(), 0u);
    EXPECT_EQ(decoder.getFirstTimestamp(), 0u);
    EXPECT_EQ(decoder.getDecodeStatus().last_payload, EVT3Decoder::EVT3DecoderStatus{}.last_payload);
    EXPECT_EQ(run({W(0x2, 1)}), 0u);             // no row
    EXPECT_EQ(run({W(0x0, 1), W(0x2, 1)}), 1u);  // and no carried group swallows these
    decoder.setLastTimestamp(t);
    run({W(0x8, 2), W(0x6, 1)});  // the software trigger stays armed
    EXPECT_EQ(probe.triggers.size(), 1u);
}

// A reset decoder must decode a stream's start as a fresh one does: vector
// groups before any vector-base word give nothing.
TEST_F(Evt3DecoderTest, ResetDecoderDecodesLikeAFreshOne) {
    const std::vector<uint16_t> start = {W(0x8, 1), W(0x6, 0), W(0x0, 5), W(0x4, 0xFFF), W(0x4, 0xFFF), W(0x5, 0xFF)};
    EVT3Decoder fresh(1280, 720);
    EXPECT_EQ(decodeWords(fresh, start), 0u);
    // Sets base 0x100, which would let the start's groups produce events if reset kept it.
    run({W(0x0, 3), W(0x3, 0x100), W(0x4, 1), W(0x4, 0), W(0x5, 0)});
    decoder.reset();
    EXPECT_EQ(run(start), 0u);
}

TEST_F(Evt3DecoderTest, ThrowingCallbackLeavesASoundDecoder) {
    int calls = 0;
    // The first block of 320 reaches this callback, which throws; the remaining 80 singles of that
    // call are lost, not replayed, and the block is empty for the next call.
    decoder.event_callback_ = [&](Event2D* f, Event2D* l) {
        ++calls;
        probe.events.insert(probe.events.end(), f, l);
        if (calls == 1) throw std::runtime_error("consumer failed");
    };
    std::vector<uint16_t> words = {W(0x0, 1)};
    for (int i = 0; i < 400; ++i) words.push_back(W(0x2, 1));
    EXPECT_THROW(run(words), std::runtime_error);
    ASSERT_EQ(probe.events.size(), 320u);
    // Nothing of the first call is replayed, and the block has room again.
    probe.events.clear();
    EXPECT_EQ(run({W(0x2, 2), W(0x2, 3)}), 2u);
    ASSERT_EQ(probe.events.size(), 2u);
    EXPECT_EQ(probe.events[0].x, 2);

    decoder.trigger_callback_ = [](const EventTriggerIn&) { throw std::runtime_error("trigger consumer failed"); };
    probe.events.clear();
    EXPECT_THROW(run({W(0x2, 4), W(0xA, 0)}), std::runtime_error);  // the falling edge delivered the event first
    EXPECT_EQ(probe.events.size(), 1u);
    decoder.trigger_callback_ = nullptr;
    // With the trigger callback removed decoding goes on, and this call delivers exactly its one
    // event.
    EXPECT_EQ(run({W(0x2, 5)}), 1u);
    EXPECT_EQ(probe.events.size(), 2u);
}

// One raw event is one 16-bit word.
TEST_F(Evt3DecoderTest, RawEventSizeIsTwoBytes) { EXPECT_EQ(decoder.getRawEventSizeBytes(), 2); }

}  // namespace
}  // namespace quorvix::test
