#pragma once

// The properties that any input must keep through the EVT 3.0 decoder, shared
// by the libFuzzer target and its seeded twin in the test suite.
//
// Input layout: byte 0 seeds the split and cut points, bytes 1..8 are a time
// (little-endian) for the software trigger and setLastTimestamp, bytes 9..40 a
// status to restore, the rest is the stream.

#include <quorvix/base/define/event_types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvix::test {

constexpr size_t kEvt3InputHeader = 41;

// What one build of the decoder made of an input, for comparing two builds.
struct Evt3Outcome {
    std::string fault;  // empty when every property held
    std::vector<Event2D> events;
    std::vector<EventTriggerIn> triggers;
    std::vector<size_t> blocks;      // the sizes of the blocks of a one-call decode
    std::vector<size_t> trigger_at;  // events delivered before each edge, the software one included
    uint64_t clock = 0;
    std::array<uint16_t, 16> status{};
};

// Every property on the decoder as the library builds it (its processor
// class's rule), on the same source built with only the portable loop, and on
// the source forced onto AVX2, AVX2 with the per-buffer switch to the portable
// loop, AVX-512 without VBMI2 and VBMI2 (the twins of
// tests/hal/data_stream/CMakeLists.txt); each twin runs the widest path at or
// below its own that the processor has, which evt3DecoderPath names.
Evt3Outcome checkEvt3Decoder(const uint8_t* data, size_t size);
Evt3Outcome checkEvt3DecoderPortable(const uint8_t* data, size_t size);
Evt3Outcome checkEvt3DecoderAvx2(const uint8_t* data, size_t size);
Evt3Outcome checkEvt3DecoderAvx2Sparse(const uint8_t* data, size_t size);
Evt3Outcome checkEvt3DecoderAvx512(const uint8_t* data, size_t size);
Evt3Outcome checkEvt3DecoderVbmi2(const uint8_t* data, size_t size);
const char* evt3DecoderPath();
const char* evt3DecoderPathAvx2();
const char* evt3DecoderPathAvx2Sparse();
const char* evt3DecoderPathAvx512();
const char* evt3DecoderPathVbmi2();

// A build checked against the portable one: its path, as vectorPath() names
// it, when it is forced onto one (null for the library's own).
struct Evt3Build {
    const char* name;
    Evt3Outcome (*check)(const uint8_t*, size_t);
    const char* (*path)();
    const char* forced_path;
};
const std::vector<Evt3Build>& evt3Builds();

// The outcome of stream[0, ends.back()) decoded in pieces ending at `ends`,
// per build as above (no other property checked).
Evt3Outcome decodeEvt3Pieces(const uint8_t* stream, const std::vector<size_t>& ends);
Evt3Outcome decodeEvt3PiecesPortable(const uint8_t* stream, const std::vector<size_t>& ends);
Evt3Outcome decodeEvt3PiecesAvx2Sparse(const uint8_t* stream, const std::vector<size_t>& ends);

// Every property on one build, and that it agrees with the portable one event
// for event; on every build of evt3Builds(). Empty when all holds, else what broke.
std::string checkEvt3Input(const Evt3Build& build, const uint8_t* data, size_t size);
std::string checkEvt3Input(const uint8_t* data, size_t size);

}  // namespace quorvix::test
