#pragma once

// Writes EVT 3.0 streams for tests and benchmarks, and records what a correct
// decoder of width x height must produce from them.
//
//   Evt3StreamBuilder b;                       // 1280 x 720
//   b.time(5000).single(3, 5, 1).vector(0, 5, 1, 0x01000005).trigger(0, 1);
//   b.events(list);                            // encodes a time-sorted list
//   std::vector<uint8_t> raw = b.bytes();      // little-endian words
//   b.expectedEvents(); b.expectedTriggers();  // the ground truth
//
// The model calls (time, single, vector, trigger, eventCount, events) emit the
// state words they need (time high/low, row, vector base) and keep the
// expectations; raw() appends a word and leaves the model alone.

#include <quorvix/base/define/event_types.h>

#include "hal/data_stream/evt3_words.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvix::test {

// The library's word types, under the names the tests write.
using Evt3Type = Evt3Raw::WordType;
constexpr Evt3Type kEvt3RowAddress = Evt3Raw::kRowAddress;
constexpr Evt3Type kEvt3RowOther = Evt3Raw::kRowOther;
constexpr Evt3Type kEvt3Single = Evt3Raw::kSingle;
constexpr Evt3Type kEvt3VectorBase = Evt3Raw::kVectorBase;
constexpr Evt3Type kEvt3Vector12 = Evt3Raw::kVector12;
constexpr Evt3Type kEvt3Vector8 = Evt3Raw::kVector8;
constexpr Evt3Type kEvt3TimeLow = Evt3Raw::kTimeLow;
constexpr Evt3Type kEvt3TimeHigh = Evt3Raw::kTimeHigh;
constexpr Evt3Type kEvt3ExtTrigger = Evt3Raw::kExtTrigger;
constexpr Evt3Type kEvt3Others = Evt3Raw::kOthers;

constexpr uint16_t evt3Word(unsigned type, unsigned payload) { return Evt3Raw::makeWord(type, payload); }

// Little-endian bytes of a word sequence.
std::vector<uint8_t> evt3Bytes(const std::vector<uint16_t>& words);

class Evt3StreamBuilder {
public:
    explicit Evt3StreamBuilder(uint16_t width = 1280, uint16_t height = 720);

    // Appends one word as given; the model (clock, row, base) does not follow it.
    Evt3StreamBuilder& raw(unsigned type, unsigned payload);
    // Moves the clock to t (never backwards): time-high words as needed (in steps
    // that a decoder neither flags as jumps nor mistakes for wraps), then time low.
    Evt3StreamBuilder& time(uint64_t t);
    // Moves the clock to t, writes its time high and low whatever came before,
    // and forgets the row and the vector base: the words from here on decode
    // alone, as they must after a gap in the stream (a decoder that last saw a
    // time more than about a second earlier needs time-high steps before them).
    Evt3StreamBuilder& restate(uint64_t t);
    // The words that bring a decoder to the model's state (time high and low,
    // row, vector base, each once known): what a stream cut here needs ahead of
    // the words that follow. The model does not move.
    std::vector<uint16_t> stateWords() const;
    // One event at the current clock, as a single-event word.
    Evt3StreamBuilder& single(uint16_t x, uint16_t y, uint8_t polarity);
    // A 3-word vector group at columns x_base .. x_base+31 (x_base + 32 <= width).
    Evt3StreamBuilder& vector(uint16_t x_base, uint16_t y, uint8_t polarity, uint32_t mask);
    // An external trigger edge (0 falling, 1 rising) on channel id at the current clock.
    Evt3StreamBuilder& trigger(uint8_t edge, uint8_t id);
    // A 4-word event-count group (subtype 0x014 or 0x016); produces nothing.
    Evt3StreamBuilder& eventCount(uint16_t subtype = 0x014, uint32_t count = 0);
    // Encodes events sorted by timestamp, in their order: runs on one row with one
    // polarity, one timestamp and rising columns within 32 become vector groups.
    Evt3StreamBuilder& events(const std::vector<Event2D>& events);

    // Big streams: keep counting but stop storing the expected events.
    void setRecordEvents(bool record) { record_events_ = record; }

    const std::vector<uint16_t>& words() const { return words_; }
    // Endless streams: hands over the words so far and forgets them and the
    // expectations; the model (clock, row, base, counts) carries on.
    std::vector<uint16_t> takeWords();
    std::vector<uint8_t> bytes() const { return evt3Bytes(words_); }
    const std::vector<Event2D>& expectedEvents() const { return events_; }
    const std::vector<EventTriggerIn>& expectedTriggers() const { return triggers_; }
    uint64_t expectedEventCount() const { return event_count_; }
    uint64_t now() const { return clock_; }
    uint16_t width() const { return width_; }
    uint16_t height() const { return height_; }

private:
    void setRow(uint16_t y);
    void expect(uint16_t x, uint16_t y, uint8_t polarity);

    uint16_t width_;
    uint16_t height_;
    std::vector<uint16_t> words_;
    std::vector<Event2D> events_;
    std::vector<EventTriggerIn> triggers_;
    uint64_t event_count_ = 0;
    bool record_events_ = true;
    uint64_t clock_ = 0;
    bool clock_started_ = false;
    int32_t row_ = -1;
    int32_t vector_base_ = -1;  // the decoder's next base (x | polarity << 11), -1 when not valid
};

// Generated mixes for benchmarks, fuzzing and the simulated camera.
enum class Evt3Mix {
    kSingles,        // a row word, 1-8 single events, a time low about every 8 words
    kDenseVectors,   // a row and a base word, then full vector groups
    kSparseVectors,  // as dense, about 30 % of the mask bits set
    kRealistic,      // half singles, half sparse vectors; a trigger and an event-count group every ms
    kIdle,           // time words only
    kRandom,         // uniform random words (no expectations)
    // Short rows as a busy sensor writes them: a row and a base word, then 1 to
    // 3 full vector groups; 1 to 4 rows per time low, the clock moving 0 to 3 us.
    kVectorRows,
    kMixedRows,  // as kVectorRows, half of the rows 1 to 8 single events, masks with about 25 % of the bits set
};

// At least min_words words of the mix, seeded; expectations as for the builder
// (kRandom records none). record_events false keeps only the counts.
Evt3StreamBuilder makeEvt3Mix(Evt3Mix mix, size_t min_words, uint64_t seed, bool record_events = true);

const char* evt3MixName(Evt3Mix mix);

}  // namespace quorvix::test
