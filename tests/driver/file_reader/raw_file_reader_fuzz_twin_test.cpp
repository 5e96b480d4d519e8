// The file reader fuzz target's properties on a fixed, seeded set of inputs:
// generated recordings of the awkward kinds, and their mutations.
#include "driver/file_reader/file_reader_fuzz_checks.h"
#include "support/evt3_stream_builder.h"
#include "support/raw_recording.h"

#include <quorvix/base/logging/logger.h>
#include <quorvix/base/utility/ev_file_header.h>

#include <gtest/gtest.h>

#include <random>

namespace quorvix::test {
namespace {

// Byte 0 odd: the system's header with this start is put before the data.
std::vector<uint8_t> withHeader(uint32_t start, uint64_t seed, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> input = {1};
    for (int i = 0; i < 4; ++i) input.push_back(static_cast<uint8_t>(start >> (8 * i)));
    for (int i = 0; i < 4; ++i) input.push_back(static_cast<uint8_t>(seed >> (8 * i)));
    input.insert(input.end(), data.begin(), data.end());
    return input;
}

// Byte 0 even: the file is the rest as it stands.
std::vector<uint8_t> asFile(uint64_t seed, const std::string& text, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> input = {0};
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<uint8_t>(seed >> (8 * i)));
    input.insert(input.end(), text.begin(), text.end());
    input.insert(input.end(), data.begin(), data.end());
    return input;
}

std::vector<uint8_t> mutate(std::mt19937_64& rng, std::vector<uint8_t> bytes) {
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < edits && bytes.size() > 9; ++i) {
        const size_t at = 9 + rng() % (bytes.size() - 9);
        switch (rng() % 4) {
            case 0: bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
            case 1: bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(at), 2, static_cast<uint8_t>(rng())); break;
            case 2: bytes.erase(bytes.begin() + static_cast<ptrdiff_t>(at)); break;
            default: bytes.resize(at); break;
        }
    }
    return bytes;
}

TEST(RawFileReaderFuzzTwinTest, SeededInputsKeepEveryProperty) {
    Logger::Instance().setLogLevel(LOG_FATAL);
    Evt3StreamBuilder restart;  // the clock starts again, as over a stop and start
    for (uint64_t t = 9000; t < 13000; t += 3) restart.time(t).single(1, 1, 1);
    Evt3StreamBuilder again;
    for (uint64_t t = 100; t < 3000; t += 3) again.time(t).single(2, 2, 0);
    std::vector<uint8_t> restarted = restart.bytes();
    const std::vector<uint8_t> second = again.bytes();
    restarted.insert(restarted.end(), second.begin(), second.end());
    Evt3StreamBuilder jump;  // more than ten seconds ahead at once
    jump.time(20000000).single(3, 3, 1).raw(kEvt3TimeHigh, 0x800).raw(kEvt3TimeLow, 5).raw(kEvt3Single, 4);
    Evt3StreamBuilder untimed;
    untimed.raw(kEvt3RowAddress, 5).raw(kEvt3Single, 7).raw(kEvt3VectorBase, 64).raw(kEvt3Vector12, 0xFFF)
        .raw(kEvt3Vector12, 0xFFF).raw(kEvt3Vector8, 0xFF);

    const std::vector<std::vector<uint8_t>> seeds = {
        withHeader(5000, 1, makeRecordingData(5000, 7000, 1, true)),
        withHeader(0, 2, makeRecordingData(70000, 4100, 2, false)),
        withHeader(2000000, 3, makeRecordingData(1000, 3000, 3, false)),  // start above the data's clock
        withHeader(9000, 4, restarted),
        withHeader(0, 5, jump.bytes()),
        withHeader(77, 6, untimed.bytes()),
        withHeader(0, 7, {}),
        withHeader(0, 8, {0x25}),
        asFile(9, "% geometry 1280x720\n% start_timestamp -1\n% end\n", untimed.bytes()),
        asFile(10, "% geometry 64x48\n% serial_number a\rb\n% end\n", makeRecordingData(300, 2500, 4, true)),
        asFile(11, "% geometry 1280x720\n% evt 3.0\n", {0x25, 0x0a, 0x00, 0x80, 0x01, 0x20}),
        asFile(12, "% format EVT3;width=1280;height=720\n% end\n", {}),
        asFile(13, "% geometry 0x720\n% end\n", {}),
        asFile(14, "% geometry 12\n% end\n", {}),  // throws
        // Found by the fuzz target: an export whose header starts at 2^64 - 1.
        {0x01, 0x00, 0x00, 0x00, 0x00, 0xfa, 0xff, 0xff, 0x30, 0x20, 0x00, 0x00, 0x21, 0xff, 0x66},
        // And an export of an empty range before the recording, which held all of it.
        {0xfd, 0xfb, 0x2a, 0xfb, 0xd1, 0x24, 0x30, 0x00, 0x40, 0x00, 0x00, 0x00, 0x2c},
        // And a first word that moves the clock far from the header's start: no second bookmark there.
        {0xff, 0x00, 0x87, 0x00, 0x7b, 0x00, 0x01, 0x2e, 0xff, 0x00, 0x87, 0x87, 0x87, 0xa8},
        // And time lows that step back, leaving the end before the last event.
        {0xff, 0x00, 0xd9, 0x19, 0xff, 0x00, 0x00, 0x00, 0x4b, 0x20, 0x67, 0x65, 0x6e, 0x65, 0xff, 0xff, 0x00,
         0x00, 0x00, 0x4b, 0x20, 0x67, 0x65, 0x6e, 0x65},
        // And an export that ends before the times begin, and a clock that steps below the start.
        {0x81, 0x00, 0x01, 0x00, 0xf8, 0xf3, 0xfd, 0xbf, 0x8f, 0x9f, 0x02, 0x00, 0x2b, 0x5f, 0x8b, 0x00, 0x2c},
        {0x05, 0x0a, 0x52, 0x50, 0x52, 0xeb, 0x25, 0x20, 0x73, 0x74, 0x61, 0x23, 0x28, 0x50, 0xce, 0x70, 0x60,
         0x00, 0x00, 0x87, 0x2c},
        // And an empty export range after the recording, which held all of it.
        {0x05, 0x2c, 0x00, 0x00, 0x05, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x61, 0x40, 0x09, 0x00, 0x00, 0x00, 0x00,
         0x00, 0x50, 0xe3, 0xe3, 0x25, 0x65, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x58, 0xe3, 0x25, 0x20, 0x50,
         0x25, 0x65, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x58, 0x8e, 0x8e, 0x69, 0x50, 0x3e, 0x74, 0x00, 0x05,
         0x0a, 0x00, 0x00, 0x00, 0x00, 0x61, 0x40, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x50, 0xe3, 0xe3, 0x25,
         0x65, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x58, 0xe3, 0x25, 0x20, 0x50, 0x25, 0x65, 0x00, 0x80, 0x00,
         0x00, 0x00, 0x00, 0x58, 0x8e, 0x8e, 0x69, 0x50, 0x3e, 0x74, 0x50, 0x65, 0x50, 0x65},
        // And a time read after failed seeks past the last event and before the first.
        {0xff, 0xff, 0xff, 0xff, 0x5b, 0xb1, 0x02, 0xb1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0f,
         0x2c, 0x63, 0x00, 0x00, 0x00, 0x2c, 0x28, 0x8f},
        // And a time read after a read past the end and a failed seek before the start.
        {
         0xff, 0x00, 0xdf, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0x00, 0xd6, 0x72, 0x01, 0x96, 0xff, 0x2c, 0xf5, 0x25, 0x20, 0x00, 0x65, 0x20, 0x04, 0x20,
         0x00, 0x00, 0x00, 0x2c, 0xf5, 0x25, 0x20, 0x00, 0x65, 0x20, 0x04, 0x20, 0x00},
    };
    std::mt19937_64 rng(20261215);
    for (size_t s = 0; s < seeds.size(); ++s) {
        ASSERT_EQ(checkFileReaderInput(seeds[s].data(), seeds[s].size()), "") << "seed " << s;
        for (int round = 0; round < 12; ++round) {
            const std::vector<uint8_t> input = mutate(rng, seeds[s]);
            ASSERT_EQ(checkFileReaderInput(input.data(), input.size()), "") << "seed " << s << " round " << round;
        }
    }
    Logger::Instance().setLogLevel(LOG_INFO);
}

}  // namespace
}  // namespace quorvix::test
