#pragma once

// The EVT 3.0 word vocabulary: word types, payload fields and what the time
// words do to the clock. The decoder, the file reader's passes over the data
// and the tests' stream builder all read words through these, so that the
// index and the decoder cannot disagree at a wrap. Private to the sources.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvix::Evt3Raw {

// A word is its type in bits 15..12 and a 12-bit payload.
enum WordType : uint8_t {
    kRowAddress = 0x0,
    kRowOther = 0x1,  // a row of the other kind: the rows this decoder takes stop being valid
    kSingle = 0x2,
    kVectorBase = 0x3,
    kVector12 = 0x4,  // starts a vector group: 12 mask bits here, 12 in the next word, 8 in the one after
    kVector8 = 0x5,
    kTimeLow = 0x6,
    kTimeHigh = 0x8,
    kExtTrigger = 0xA,
    kOthers = 0xE,  // event-count groups among them
};

constexpr unsigned kPayloadBits = 12;
constexpr unsigned kTypeMask = 0xF000;
constexpr unsigned kPayloadMask = 0x0FFF;
// A single event's payload and a vector base: the column below, the polarity in bit 11.
constexpr unsigned kColumnMask = 0x07FF;
constexpr unsigned kPolarityBit = 0x0800;
// Words a group takes, its first word included.
constexpr size_t kVectorGroupWords = 3;
constexpr size_t kEventCountWords = 4;

constexpr unsigned wordType(uint16_t word) { return static_cast<unsigned>(word >> kPayloadBits); }
constexpr uint16_t payload(uint16_t word) { return static_cast<uint16_t>(word & kPayloadMask); }
constexpr uint16_t makeWord(unsigned type, unsigned payload) {
    return static_cast<uint16_t>(((type & 0xF) << kPayloadBits) | (payload & kPayloadMask));
}
// The word at a byte address of a stream, little-endian.
inline uint16_t wordAt(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }

inline void appendWord(std::vector<uint8_t>& bytes, uint16_t word) {
    bytes.push_back(static_cast<uint8_t>(word & 0xFF));
    bytes.push_back(static_cast<uint8_t>(word >> 8));
}

// The 32 columns of a vector group, from its three words.
constexpr unsigned kVectorColumns = 32;
constexpr uint32_t vectorMask(uint16_t first, uint16_t second, uint16_t third) {
    return (first & kPayloadMask) | (static_cast<uint32_t>(second & kPayloadMask) << kPayloadBits) |
           (static_cast<uint32_t>(third & 0x00FF) << (2 * kPayloadBits));
}
// A group's columns start at the base's column, and it holds events only when
// all 32 are below the width; each group moves the base on by 32, kept or not.
// The base is held past its 12 bits, so one moved past the last column never
// comes back into range: its column is everything but the polarity bit.
constexpr uint32_t vectorColumn(uint32_t base) { return base & ~kPolarityBit; }
constexpr bool vectorFits(uint32_t base, int32_t width) {
    return static_cast<int32_t>(vectorColumn(base) + kVectorColumns) <= width;
}
constexpr uint16_t nextVectorBase(uint16_t base) { return static_cast<uint16_t>(base + kVectorColumns); }

// The words that give a new decoder a row and a vector base that hold (a row
// below the height, a base whose group fits the width), for a copy of a stream
// that begins after them. One that does not hold is left out: a new decoder
// holds neither, and takes the words that follow alike.
inline void appendContextWords(std::vector<uint8_t>& bytes, uint16_t row, uint16_t base, int32_t width,
                               int32_t height) {
    if (row < height) appendWord(bytes, makeWord(kRowAddress, row));
    if (vectorFits(base, width)) appendWord(bytes, makeWord(kVectorBase, base));
}

// An external trigger: the channel in bits 11..8, the edge (0 falling, 1 rising) in bit 0.
constexpr unsigned triggerChannel(uint16_t payload) { return (payload >> 8) & 0xF; }
constexpr unsigned triggerEdge(uint16_t payload) { return payload & 1; }
constexpr uint16_t triggerPayload(unsigned edge, unsigned channel) {
    return static_cast<uint16_t>(((channel & 0xF) << 8) | (edge & 1));
}

// Of the others, subtypes 0x014 and 0x016 start an event-count group.
constexpr bool startsEventCount(uint16_t payload) { return (payload & 0x0FFD) == 0x014; }

// The clock in microseconds: bits 11..0 from the time lows, 23..12 from the
// time highs (a high part, one period of 4096 us each), and above them the
// wraps of that 24-bit time base.
constexpr unsigned kLowBits = 12;
constexpr uint64_t kLowMask = (uint64_t{1} << kLowBits) - 1;
constexpr uint64_t kHighPeriod = uint64_t{1} << kLowBits;
constexpr uint64_t kTimeBaseBits = 24;
constexpr uint64_t kHighHalfRange = 2048;

constexpr uint64_t lowBits(uint64_t clock) { return clock & kLowMask; }
constexpr uint64_t highPart(uint64_t clock) { return (clock >> kLowBits) & kLowMask; }
// The clock with the low bits and the high part cleared.
constexpr uint64_t wrapsOf(uint64_t clock) { return (clock >> kTimeBaseBits) << kTimeBaseBits; }
// The clock where high part `high` begins, among the wraps of `clock`.
constexpr uint64_t periodStart(uint64_t clock, uint64_t high) { return wrapsOf(clock) | (high << kLowBits); }
// The periods from high part `from` on to high part `to`, around the 12-bit range.
constexpr uint64_t periodsFrom(uint64_t from, uint64_t to) { return (to - from) & kLowMask; }

constexpr uint64_t clockAfterTimeLow(uint64_t clock, uint64_t low) { return (clock & ~kLowMask) | low; }
// A fall of half the 12-bit range or more is a wrap of the 24-bit base; a new
// high part restarts the low bits.
constexpr uint64_t clockAfterTimeHigh(uint64_t clock, uint64_t high) {
    const uint64_t old = highPart(clock);
    const uint64_t wrap = old >= high + kHighHalfRange ? 1 : 0;
    return periodStart(((clock >> kTimeBaseBits) + wrap) << kTimeBaseBits, high) | (high == old ? lowBits(clock) : 0);
}

}  // namespace quorvix::Evt3Raw
