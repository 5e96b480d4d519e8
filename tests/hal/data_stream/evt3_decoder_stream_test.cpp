// Whole streams through the EVT 3.0 decoder: the builder's ground truth, split
// invariance, restoring a saved status, and the clock-only pass.
#include "hal/data_stream/decoder_probe.h"
#include "support/evt3_stream_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace quorvix::test {
namespace {

// Everything one decoding run leaves behind, so two runs over the same bytes cut differently can
// be compared field by field; probe keeps the delivered events, triggers, blocks and their
// interleaving.
struct Outcome {
    DecoderProbe probe;
    // Sum of what each decode call answered; it is compared separately from counted_events, which
    // the decoder adds itself.
    uint64_t returned = 0;
    uint64_t counted_bytes = 0;
    uint64_t counted_events = 0;
    uint64_t clock = 0;
    EVT3Decoder::EVT3DecoderStatus status;
};

// Decodes bytes cut at the given offsets, one decode call per piece.
Outcome decodeCut(const std::vector<uint8_t>& bytes, std::vector<size_t> cuts) {
    Outcome out;
    // A fresh 1280 by 720 decoder per run, so no row, base, clock or carried group leaks from one
    // cut pattern into the next.
    EVT3Decoder decoder(1280, 720);
    DecodeCounters counters;
    // The counters live in this stack frame, so they are read at the end of this function while
    // the pointer still points at them.
    decoder.counters_ = &counters;
    out.probe.attach(decoder);
    // Appending the stream length makes the last piece run to the end, and with no cuts the whole
    // stream goes in one call. Cuts must be ascending and at most the length; a cut equal to the
    // previous one yields an empty piece, which decodes nothing.
    cuts.push_back(bytes.size());
    size_t from = 0;
    std::vector<uint8_t> piece;
    for (size_t to : cuts) {
        piece.assign(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.begin() + static_cast<ptrdiff_t>(to));
        const size_t before = out.probe.events.size();
        // Each call must report exactly the events it delivered, so everything decoded in a call
        // reaches the callback before the call returns, and a piece that only opens a group
        // answers 0.
        const uint32_t n = decoder.decode(piece);
        EXPECT_EQ(n, out.probe.events.size() - before) << "a call answers what it delivered";
        out.returned += n;
        from = to;
    }
    out.counted_bytes = counters.bytes.load();
    out.counted_events = counters.events.load();
    // Clock and status are read after the last piece, so a split that loses or doubles a word
    // shows up here even when the events agree.
    out.clock = decoder.getLastTimestamp();
    out.status = decoder.getDecodeStatus();
    return out;
}

// Number of events delivered before each falling edge.
std::vector<size_t> fallingEdgePositions(const DecoderProbe& probe) {
    // Triggers and order entries are matched by position: the t-th 'T' entry in order belongs to
    // triggers[t], and its second member is the number of events delivered before it.
    std::vector<size_t> positions;
    size_t t = 0;
    for (const auto& entry : probe.order) {
        if (entry.first != 'T') continue;
        // Polarity 0 is a falling edge. Only those positions are fixed by the stream; a rising
        // edge overtakes the block still filling, so how many events precede it depends on where
        // the calls end.
        if (probe.triggers[t].polarity == 0) positions.push_back(entry.second);
        ++t;
    }
    return positions;
}

::testing::AssertionResult sameOutcome(const Outcome& got, const Outcome& want) {
    // Each check returns its own failure at once, so the message names the first kind of
    // difference found.
    if (auto r = sameEvents(got.probe.events, want.probe.events); !r) return r;
    if (auto r = sameTriggers(got.probe.triggers, want.probe.triggers); !r) return r;
    if (fallingEdgePositions(got.probe) != fallingEdgePositions(want.probe)) {
        return ::testing::AssertionFailure() << "a falling edge moved against the events";
    }
    if (got.returned != want.returned || got.counted_events != want.counted_events ||
        got.counted_bytes != want.counted_bytes) {
        return ::testing::AssertionFailure() << "counts differ";
    }
    // Statuses are compared through their last payloads only.
    if (got.clock != want.clock || got.status.last_payload != want.status.last_payload) {
        return ::testing::AssertionFailure() << "final clock or status differs";
    }
    return ::testing::AssertionSuccess();
}

// A stream with every kind of word group, triggers both ways, wraps of the clock.
Evt3StreamBuilder mixedStream() {
    Evt3StreamBuilder b;
    // Singles at both corners of the 1280 by 720 array, and a vector group whose 32 columns from
    // base 1248 end exactly at column 1279.
    b.time(100).single(0, 0, 1).single(1279, 719, 0).vector(1248, 719, 1, 0xFFFFFFFFu);
    b.trigger(1, 2).vector(0, 3, 0, 0x80000001u).vector(32, 3, 0, 0x00FFF000u).trigger(0, 2);
    // The times 16777000 and 16777300 straddle 16777216, which is 2 to the 24, and 40000000 lies
    // past twice that, so the clock wraps between these words.
    b.eventCount(0x016, 123456).single(5, 5, 1).time(16777000).single(6, 6, 0);
    b.time(16777300).vector(64, 700, 1, 0x12345678u).eventCount().time(40000000).single(7, 7, 1).trigger(0, 0);
    return b;
}

TEST(Evt3DecoderStreamTest, BuilderStreamsDecodeToTheirExpectations) {
    std::vector<std::pair<std::string, Evt3StreamBuilder>> streams;
    streams.emplace_back("mixed", mixedStream());
    for (Evt3Mix mix : {Evt3Mix::kSingles, Evt3Mix::kDenseVectors, Evt3Mix::kSparseVectors, Evt3Mix::kRealistic,
                        Evt3Mix::kIdle, Evt3Mix::kVectorRows, Evt3Mix::kMixedRows}) {
        streams.emplace_back(evt3MixName(mix), makeEvt3Mix(mix, 40000, 7));
    }
    for (const auto& [name, b] : streams) {
        SCOPED_TRACE(name);
        ::testing::internal::CaptureStderr();
        const Outcome out = decodeCut(b.bytes(), {});
        EXPECT_EQ(::testing::internal::GetCapturedStderr().find("Timestamp"), std::string::npos);
        EXPECT_TRUE(sameEvents(out.probe.events, b.expectedEvents()));
        EXPECT_TRUE(sameTriggers(out.probe.triggers, b.expectedTriggers()));
        // Builder streams go in one call, so that call's answer is the whole stream's event count.
        EXPECT_EQ(out.returned, b.expectedEventCount());
        // Every byte of the stream is counted, two per 16-bit word.
        EXPECT_EQ(out.counted_bytes, b.words().size() * 2);
        EXPECT_EQ(out.clock, b.now());
    }
}

TEST(Evt3DecoderStreamTest, EncodedEventListsComeBackAsTheyWere) {
    // Fixed seed, so the list is the same on every run. Each burst puts 1 to 12 events on one row,
    // with one polarity and one time, at columns rising by 1 to 4 and stopping before column 1280.
    std::mt19937_64 rng(11);
    std::vector<Event2D> list;
    uint64_t t = 50;
    for (int burst = 0; burst < 400; ++burst) {
        t += rng() % 3000;
        const uint16_t y = static_cast<uint16_t>(rng() % 720);
        const uint8_t p = static_cast<uint8_t>(rng() & 1);
        uint16_t x = static_cast<uint16_t>(rng() % 1280);
        const int n = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < n && x < 1280; ++i, x = static_cast<uint16_t>(x + 1 + rng() % 4)) {
            list.emplace_back(x, y, p, t);
        }
    }
    Evt3StreamBuilder b;
    b.events(list);
    // The builder's own expectation must reproduce the input list before the decoder is checked
    // against it.
    EXPECT_TRUE(sameEvents(b.expectedEvents(), list));
    EXPECT_TRUE(sameEvents(decodeCut(b.bytes(), {}).probe.events, list));
    // Type 0x4 in the top four bits opens a vector group, so a nonzero count shows the encoder
    // packed neighbouring columns into masks.
    EXPECT_GT(std::count_if(b.words().begin(), b.words().end(), [](uint16_t w) { return (w >> 12) == 0x4; }), 0)
        << "the list should use vector groups";
}

TEST(Evt3DecoderStreamTest, SplitAtEveryWordBoundaryGivesTheSameOutput) {
    const std::vector<uint8_t> bytes = mixedStream().bytes();
    const std::vector<uint8_t> longer = makeEvt3Mix(Evt3Mix::kRealistic, 1500, 3).bytes();
    for (const auto* stream : {&bytes, &longer}) {
        const Outcome whole = decodeCut(*stream, {});
        // Only even offsets are tried, from 0 to the full length, so every split falls between
        // words; the two ends give one empty piece and one whole piece. A trailing odd byte is
        // neither decoded nor carried, so odd cuts would change the output.
        for (size_t cut = 0; cut <= stream->size(); cut += 2) {
            ASSERT_TRUE(sameOutcome(decodeCut(*stream, {cut}), whole)) << "cut at byte " << cut;
        }
    }
}

TEST(Evt3DecoderStreamTest, OneWordPerCallAndRandomSplitsGiveTheSameOutput) {
    const std::vector<uint8_t> bytes = makeEvt3Mix(Evt3Mix::kRealistic, 6000, 5).bytes();
    const Outcome whole = decodeCut(bytes, {});
    std::vector<size_t> every_word;
    // Cuts at every even offset after 0 give pieces of exactly one word each.
    for (size_t i = 2; i < bytes.size(); i += 2) every_word.push_back(i);
    EXPECT_TRUE(sameOutcome(decodeCut(bytes, every_word), whole));
    std::mt19937_64 rng(9);
    for (int round = 0; round < 50; ++round) {
        std::vector<size_t> cuts;
        for (size_t at = 0;;) {
            // Steps of 0 to 39 words; a step of 0 repeats the cut and gives an empty piece, which
            // must not disturb anything.
            at += 2 * (rng() % 40);
            if (at >= bytes.size()) break;
            cuts.push_back(at);
        }
        ASSERT_TRUE(sameOutcome(decodeCut(bytes, cuts), whole)) << "round " << round;
    }
}

TEST(Evt3DecoderStreamTest, InputAtAnOddAddressDecodesTheSame) {
    const std::vector<uint8_t> bytes = mixedStream().bytes();
    std::vector<uint8_t> shifted(bytes.size() + 1);
    // Copying to offset 1 of a larger buffer makes the stream's words start at an odd address.
    std::copy(bytes.begin(), bytes.end(), shifted.begin() + 1);
    EVT3Decoder decoder(1280, 720);
    DecoderProbe probe;
    probe.attach(decoder);
    // The range form takes a begin and end pointer into the shifted copy.
    decoder.decode(shifted.data() + 1, shifted.data() + shifted.size());
    EXPECT_TRUE(sameEvents(probe.events, decodeCut(bytes, {}).probe.events));
}

// Word offsets where no group is open: the places a reader can bookmark.
std::vector<size_t> groupBoundaries(const std::vector<uint16_t>& words) {
    std::vector<size_t> at;
    // Steps by group length: a type 0x4 word opens a three-word vector group whose inner words are
    // skipped whatever their type, a type 0xE word whose payload masked with 0xFFD equals 0x014
    // opens a four-word group, and every other word stands alone. The mask ignores bit 1, so
    // payloads 0x014 and 0x016 both match.
    for (size_t i = 0; i < words.size();) {
        at.push_back(i);
        const unsigned type = words[i] >> 12;
        if (type == 0x4) {
            i += 3;
        } else if (type == 0xE && (words[i] & 0xFFD) == 0x014) {
            i += 4;
        } else {
            i += 1;
        }
    }
    return at;
}

TEST(Evt3DecoderStreamTest, RestoringAStatusResumesAsContinuousDecoding) {
    Evt3StreamBuilder b = makeEvt3Mix(Evt3Mix::kRealistic, 2500, 21);
    b.time(b.now() + 20000000).single(1, 2, 1).vector(0, 9, 1, 7);  // past a clock wrap too
    const std::vector<uint16_t>& words = b.words();
    const std::vector<uint8_t> bytes = b.bytes();
    // For every boundary after the first, continuous decoding from that word on is the reference a
    // restored decoder must match.
    for (size_t at : groupBoundaries(words)) {
        if (at == 0) continue;  // a state before any word is restored with reset()
        EVT3Decoder continuous(1280, 720);
        DecoderProbe before;
        before.attach(continuous);
        // The range form takes non-const pointers, hence the casts.
        continuous.decode(const_cast<uint8_t*>(bytes.data()), const_cast<uint8_t*>(bytes.data() + 2 * at));
        DecoderProbe after;
        // A new probe is attached between the two calls so after holds only what the continuous
        // decoder delivers for the tail.
        after.attach(continuous);
        continuous.decode(const_cast<uint8_t*>(bytes.data() + 2 * at), const_cast<uint8_t*>(bytes.data() + bytes.size()));

        EVT3Decoder resumed(1280, 720);
        DecoderProbe probe;
        probe.attach(resumed);
        uint64_t clock = 0;
        {
            // What a bookmark holds: the status and the clock at that word.
            EVT3Decoder at_mark(1280, 720);
            // A separate decoder that stops at the boundary provides the bookmark, so the
            // reference decoder's later state cannot leak into it.
            at_mark.decode(const_cast<uint8_t*>(bytes.data()), const_cast<uint8_t*>(bytes.data() + 2 * at));
            clock = at_mark.getLastTimestamp();
            resumed.setDecodeStatus(at_mark.getDecodeStatus());
        }
        resumed.setLastTimestamp(clock);
        resumed.decode(const_cast<uint8_t*>(bytes.data() + 2 * at), const_cast<uint8_t*>(bytes.data() + bytes.size()));
        ASSERT_TRUE(sameEvents(probe.events, after.events)) << "restored at word " << at;
        ASSERT_TRUE(sameTriggers(probe.triggers, after.triggers)) << "restored at word " << at;
    }
}

TEST(Evt3DecoderStreamTest, ClockOnlyPassAgreesWithDecode) {
    const Evt3StreamBuilder b = makeEvt3Mix(Evt3Mix::kRealistic, 20000, 4);
    std::vector<uint8_t> bytes = b.bytes();
    EVT3Decoder clock_only(1280, 720);
    uint64_t last_seen = 0;
    // decodeTimestamp only advances the clock; fed one word per call it must never move the clock
    // backwards, and it must end where full decoding and the builder end.
    for (size_t i = 0; i < bytes.size(); i += 2) {  // one word at a time, as the file reader does
        clock_only.decodeTimestamp(bytes.data() + i, bytes.data() + i + 2);
        const uint64_t now = clock_only.getLastTimestamp();
        ASSERT_GE(now, last_seen);
        last_seen = now;
    }
    EXPECT_EQ(clock_only.getLastTimestamp(), decodeCut(bytes, {}).clock);
    EXPECT_EQ(clock_only.getLastTimestamp(), b.now());
}

}  // namespace
}  // namespace quorvix::test
