/*
 * Builds EVT 3.0 word streams while tracking the decoder state those words set up. clock_, row_
 * and vector_base_ decide which time, row and base words each model call emits. Every event inside
 * width_ x height_ is counted, and stored with the current clock when record_events_ is set. Words
 * written through raw() leave this state alone, so the caller keeps the two consistent.
 * makeEvt3Mix drives a builder from a seeded generator until it holds enough words.
 */
#include "support/evt3_stream_builder.h"

#include <random>
#include <stdexcept>
#include <utility>

namespace quorvix::test {

namespace {
// 244 steps of the high part move the clock by at most 999424 us: never a jump
// to the decoder, and a fall of 2048 or more when the 12 bits wrap.
constexpr uint64_t kHighStep = 244;
}  // namespace

// Low byte first: the word 0xABCD becomes the bytes 0xCD, 0xAB.
std::vector<uint8_t> evt3Bytes(const std::vector<uint16_t>& words) {
    std::vector<uint8_t> bytes(words.size() * 2);
    for (size_t i = 0; i < words.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(words[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
    return bytes;
}

Evt3StreamBuilder::Evt3StreamBuilder(uint16_t width, uint16_t height) : width_(width), height_(height) {}

Evt3StreamBuilder& Evt3StreamBuilder::raw(unsigned type, unsigned payload) {
    words_.push_back(evt3Word(type, payload));
    return *this;
}

// Only the words and the stored expectations go; clock_, row_, vector_base_ and event_count_ stay,
// so the next words continue the same stream.
std::vector<uint16_t> Evt3StreamBuilder::takeWords() {
    events_.clear();
    triggers_.clear();
    return std::exchange(words_, {});
}

Evt3StreamBuilder& Evt3StreamBuilder::time(uint64_t t) {
    // Checked before any word is written, so a refused call leaves the builder as it was.
    if (clock_started_ && t < clock_) throw std::invalid_argument("Evt3StreamBuilder::time: the clock never goes back");
    uint64_t high = clock_ >> 12;
    const uint64_t target = t >> 12;
    bool high_written = false;
    // Example from clock 0 to t = 2000000 (t >> 12 = 488): one step writes high 244, then the
    // block below writes 488.
    while (target - high > kHighStep) {
        high += kHighStep;
        raw(kEvt3TimeHigh, Evt3Raw::lowBits(high));
        high_written = true;
    }
    // The first call always states the time high, even when it is 0.
    if (!clock_started_ || target != high) {
        raw(kEvt3TimeHigh, Evt3Raw::lowBits(target));
        high_written = true;
    }
    // A time low follows every time-high word; otherwise it is written only when the low bits
    // change, so repeating the current time writes nothing.
    if (!clock_started_ || high_written || Evt3Raw::lowBits(t) != Evt3Raw::lowBits(clock_)) {
        raw(kEvt3TimeLow, Evt3Raw::lowBits(t));
    }
    clock_ = t;
    clock_started_ = true;
    return *this;
}

Evt3StreamBuilder& Evt3StreamBuilder::restate(uint64_t t) {
    if (clock_started_ && t < clock_) throw std::invalid_argument("Evt3StreamBuilder::restate: the clock never goes back");
    raw(kEvt3TimeHigh, Evt3Raw::lowBits(t >> 12));
    raw(kEvt3TimeLow, Evt3Raw::lowBits(t));
    clock_ = t;
    clock_started_ = true;
    // With both at -1, the next single or vector writes its row and base word again.
    row_ = -1;
    vector_base_ = -1;
    return *this;
}

std::vector<uint16_t> Evt3StreamBuilder::stateWords() const {
    std::vector<uint16_t> words;
    if (clock_started_) {
        words.push_back(evt3Word(kEvt3TimeHigh, Evt3Raw::lowBits(clock_ >> 12)));
        words.push_back(evt3Word(kEvt3TimeLow, Evt3Raw::lowBits(clock_)));
    }
    if (row_ >= 0) words.push_back(evt3Word(kEvt3RowAddress, static_cast<unsigned>(row_)));
    if (vector_base_ >= 0) words.push_back(evt3Word(kEvt3VectorBase, static_cast<unsigned>(vector_base_)));
    return words;
}

void Evt3StreamBuilder::setRow(uint16_t y) {
    // row_ starts at -1, so the first call always writes a row word.
    if (row_ == y) return;
    raw(kEvt3RowAddress, y);
    row_ = y;
}

void Evt3StreamBuilder::expect(uint16_t x, uint16_t y, uint8_t polarity) {
    ++event_count_;
    // event_count_ rises even when events are not stored; the timestamp is the model clock at the
    // moment of this call.
    if (record_events_) events_.emplace_back(x, y, polarity, clock_);
}

Evt3StreamBuilder& Evt3StreamBuilder::single(uint16_t x, uint16_t y, uint8_t polarity) {
    setRow(y);
    // Column in the low bits, polarity in bit 11; coordinates outside width_ x height_ are still
    // written but not expected.
    raw(kEvt3Single, (x & Evt3Raw::kColumnMask) | ((polarity & 1u) << 11));
    if (x < width_ && y < height_) expect(x, y, polarity & 1);
    return *this;
}

Evt3StreamBuilder& Evt3StreamBuilder::vector(uint16_t x_base, uint16_t y, uint8_t polarity, uint32_t mask) {
    setRow(y);
    const int32_t base = (x_base & Evt3Raw::kColumnMask) | ((polarity & 1u) << 11);
    // Groups at consecutive 32-column steps need no new base word, because a kept group moves
    // vector_base_ on by 32 to the base the next group computes.
    if (vector_base_ != base) {
        raw(kEvt3VectorBase, static_cast<unsigned>(base));
        vector_base_ = base;
    }
    // The mask goes out as bits 0-11, then 12-23, then 24-31.
    raw(kEvt3Vector12, mask & Evt3Raw::kPayloadMask);
    raw(kEvt3Vector12, (mask >> 12) & Evt3Raw::kPayloadMask);
    raw(kEvt3Vector8, (mask >> 24) & 0xFF);
    if (y >= height_) return *this;  // no valid row: the base stays
    if (x_base + 32 > width_) {
        vector_base_ = -1;  // refused: the decoder needs a new base word
        return *this;
    }
    // m &= m - 1 clears the lowest set bit; mask 0x01000005 at x_base 0 gives events at columns 0,
    // 2 and 24.
    for (uint32_t m = mask; m != 0; m &= m - 1) expect(static_cast<uint16_t>(x_base + __builtin_ctz(m)), y, polarity & 1);
    vector_base_ += 32;
    return *this;
}

Evt3StreamBuilder& Evt3StreamBuilder::trigger(uint8_t edge, uint8_t id) {
    raw(kEvt3ExtTrigger, Evt3Raw::triggerPayload(edge, id));
    // Triggers are stored whatever setRecordEvents says, with the id kept to 4 bits and the edge
    // to 1 bit.
    triggers_.emplace_back(static_cast<int16_t>(id & 0xF), static_cast<int16_t>(edge & 1), clock_);
    return *this;
}

Evt3StreamBuilder& Evt3StreamBuilder::eventCount(uint16_t subtype, uint32_t count) {
    // Nothing is expected, and the row and base model stay as they were.
    raw(kEvt3Others, subtype);
    // Single-event words inside the group: a decoder that fails to skip it shows extra events.
    raw(kEvt3Single, count & Evt3Raw::kPayloadMask);
    raw(kEvt3Single, (count >> 12) & Evt3Raw::kPayloadMask);
    raw(kEvt3Single, (count >> 24) & 0xFF);
    return *this;
}

Evt3StreamBuilder& Evt3StreamBuilder::events(const std::vector<Event2D>& list) {
    size_t i = 0;
    while (i < list.size()) {
        const Event2D& first = list[i];
        time(first.timestamp);
        size_t j = i + 1;
        // A run is tried only where a full 32-column group fits inside the sensor; time() throws
        // if the list is not sorted by timestamp.
        if (first.x + 32 <= width_ && first.y < height_) {
            while (j < list.size() && list[j].timestamp == first.timestamp && list[j].y == first.y &&
                   list[j].polarity == first.polarity && list[j].x > list[j - 1].x && list[j].x < first.x + 32) {
                ++j;
            }
        }
        // A run of 1 or 2 writes only list[i] as a single, and the next event starts its own run.
        // Example: x 10, 11, 40 on one row and time form a run of 3 (40 < 42) with mask bits 0, 1
        // and 30.
        if (j - i >= 3) {
            uint32_t mask = 0;
            for (size_t k = i; k < j; ++k) mask |= 1u << (list[k].x - first.x);
            vector(first.x, first.y, first.polarity, mask);
            i = j;
        } else {
            single(first.x, first.y, first.polarity);
            ++i;
        }
    }
    return *this;
}

const char* evt3MixName(Evt3Mix mix) {
    switch (mix) {
        case Evt3Mix::kSingles: return "singles";
        case Evt3Mix::kDenseVectors: return "dense_vectors";
        case Evt3Mix::kSparseVectors: return "sparse_vectors";
        case Evt3Mix::kRealistic: return "realistic";
        case Evt3Mix::kIdle: return "idle";
        case Evt3Mix::kRandom: return "random";
        case Evt3Mix::kVectorRows: return "vector_rows";
        case Evt3Mix::kMixedRows: return "mixed_rows";
    }
    return "?";
}

Evt3StreamBuilder makeEvt3Mix(Evt3Mix mix, size_t min_words, uint64_t seed, bool record_events) {
    Evt3StreamBuilder b;
    // kRandom words go through raw() and leave the model unmoved, so no events are stored for it.
    b.setRecordEvents(record_events && mix != Evt3Mix::kRandom);
    std::mt19937_64 rng(seed);
    const uint16_t width = b.width();
    const uint16_t height = b.height();
    uint64_t clock = 1000;
    uint64_t next_ms = clock + 1000;
    uint8_t edge = 1;

    auto singles = [&] {
        const uint16_t y = static_cast<uint16_t>(rng() % height);
        const unsigned n = 1 + static_cast<unsigned>(rng() % 8);
        for (unsigned k = 0; k < n; ++k) {
            const uint64_t r = rng();
            b.single(static_cast<uint16_t>(r % width), y, static_cast<uint8_t>((r >> 32) & 1));
        }
    };
    auto vectors = [&](bool dense) {
        const uint16_t y = static_cast<uint16_t>(rng() % height);
        const unsigned groups = 4 + static_cast<unsigned>(rng() % 13);
        const unsigned slots = width / 32;
        // The start leaves room for every group: with 40 slots and 16 groups, x is at most 768 and
        // the last group ends at column 1279.
        uint16_t x = static_cast<uint16_t>(32 * (rng() % (slots - groups + 1)));
        const uint8_t polarity = static_cast<uint8_t>(rng() & 1);
        for (unsigned g = 0; g < groups; ++g, x = static_cast<uint16_t>(x + 32)) {
            uint32_t mask = 0xFFFFFFFFu;
            if (!dense) {
                const uint64_t a = rng(), c = rng(), d = rng();
                mask = static_cast<uint32_t>((a & c) | (c & d & (a >> 32)));  // about 30 % of the bits
            }
            b.vector(x, y, polarity, mask);
        }
    };

    // A row of 1 to 3 vector groups; its base word is new unless the decoder's
    // base already points there.
    auto vectorRow = [&](bool dense) {
        const uint16_t y = static_cast<uint16_t>(rng() % height);
        const unsigned groups = 1 + static_cast<unsigned>(rng() % 3);
        uint16_t x = static_cast<uint16_t>(32 * (rng() % (width / 32 - groups + 1)));
        const uint8_t polarity = static_cast<uint8_t>(rng() & 1);
        for (unsigned g = 0; g < groups; ++g, x = static_cast<uint16_t>(x + 32)) {
            b.vector(x, y, polarity, dense ? 0xFFFFFFFFu : static_cast<uint32_t>(rng() & rng()));
        }
    };
    auto rows = [&](bool mixed) {
        const unsigned step = static_cast<unsigned>(rng() % 4);
        if (step == 0) {
            // Written through raw(), so the model is untouched; it restates the current low bits,
            // which agree with the model clock.
            b.raw(kEvt3TimeLow, Evt3Raw::lowBits(clock));  // the same time again
        } else {
            b.time(clock += step);
        }
        for (unsigned n = 1 + static_cast<unsigned>(rng() % 4); n > 0; --n) {
            if (mixed && (rng() & 1)) {
                singles();
            } else {
                vectorRow(!mixed);
            }
        }
    };

    while (b.words().size() < min_words) {
        switch (mix) {
            case Evt3Mix::kSingles:
                b.time(++clock);
                singles();
                break;
            case Evt3Mix::kDenseVectors:
                b.time(++clock);
                vectors(true);
                break;
            case Evt3Mix::kSparseVectors:
                b.time(++clock);
                vectors(false);
                break;
            case Evt3Mix::kRealistic:
                b.time(++clock);
                if (rng() & 1) {
                    singles();
                } else {
                    vectors(false);
                }
                if (clock >= next_ms) {
                    b.trigger(edge, 0);
                    edge ^= 1;
                    // The count carries the events made so far, cut to 32 bits.
                    b.eventCount(0x014, static_cast<uint32_t>(b.expectedEventCount()));
                    next_ms += 1000;
                }
                break;
            case Evt3Mix::kIdle:
                b.time(++clock);
                break;
            case Evt3Mix::kVectorRows:
                // Step 0 in rows() writes only a time low, so the first round states the full time
                // first.
                if (b.words().empty()) b.time(clock);
                rows(false);
                break;
            case Evt3Mix::kMixedRows:
                if (b.words().empty()) b.time(clock);
                rows(true);
                break;
            case Evt3Mix::kRandom: {
                const uint64_t r = rng();
                // Each 16-bit slice of r gives one word, with bits 12-15 as the type and bits 0-11
                // as the payload.
                for (int k = 0; k < 4; ++k) b.raw((r >> (16 * k + 12)) & 0xF, (r >> (16 * k)) & 0xFFF);
                break;
            }
        }
    }
    return b;
}

}  // namespace quorvix::test
