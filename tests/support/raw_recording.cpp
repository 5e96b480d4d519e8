/*
 * Test helpers for raw recordings: file input and output, header plus EVT 3.0 data files,
 * synthetic data and decodes with a 1280 x 720 EVT3Decoder. decodeRecording picks where timed
 * decoding starts and from which clock, models that clock word by word, then runs the decoder.
 */
#include "support/raw_recording.h"

#include "support/evt3_stream_builder.h"

#include <quorvix/base/utility/ev_file_header.h>
#include <quorvix/hal/data_stream/evt3_decoder.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace quorvix::test {

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Fails on a stream that could not be opened or written; an existing file is truncated first.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // Opened at the end, so tellg gives the size; a file that does not open yields an empty
    // vector.
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    std::vector<uint8_t> bytes(size > 0 ? static_cast<size_t>(size) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

void writeRawRecording(const std::string& path, const std::vector<uint8_t>& data, uint64_t start_timestamp,
                       const std::string& serial) {
    EvFileInfo info;
    info.start_timestamp = start_timestamp;
    info.serial_number = serial;
    const std::string header = generateEvFileHeader(info);
    std::vector<uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    writeFile(path, bytes);
}

DecodedStream decodeSequentially(const std::vector<uint8_t>& data, uint64_t start) {
    DecodedStream out;
    EVT3Decoder decoder(1280, 720);
    decoder.event_callback_ = [&out](Event2D* first, Event2D* last) {
        out.events.insert(out.events.end(), first, last);
    };
    decoder.trigger_callback_ = [&out](const EventTriggerIn& t) { out.triggers.push_back(t); };
    // start seeds the decoder's clock; the decoder gets a copy, leaving data as passed.
    decoder.setLastTimestamp(start);
    std::vector<uint8_t> copy = data;
    decoder.decode(copy);
    return out;
}

RecordingDecode decodeRecording(const std::vector<uint8_t>& data, uint64_t header_start) {
    // The first time high as the decoder takes words (a vector group is three
    // words, an event-count group four), and the first time low before it.
    // The time lows right after that time high end the first key.
    int first_low = -1, low_after_high = -1;
    int64_t high = -1;
    size_t high_at = 0;
    // Skipping a whole vector group or event-count group keeps their payload words from being read
    // as time words.
    for (size_t i = 0; i + 2 <= data.size();) {
        const unsigned word = data[i] | (data[i + 1] << 8), type = word >> 12, payload = word & 0x0FFF;
        if (high >= 0) {
            if (type != kEvt3TimeLow) break;
            low_after_high = static_cast<int>(payload);
        } else if (type == kEvt3TimeHigh) {
            high = payload;
            high_at = i;
        } else if (type == kEvt3TimeLow && first_low < 0) {
            first_low = static_cast<int>(payload);
        }
        i += type == kEvt3Vector12 ? 6 : type == kEvt3Others && (word & 0x0FFD) == 0x014 ? 8 : 2;
    }
    const int64_t period = static_cast<int64_t>((header_start >> 12) & 0x0FFF);
    // lowered: a time low before any time high lies below the header's low bits, so the base keeps
    // the header's upper bits with that low value.
    const bool lowered = first_low >= 0 && static_cast<uint64_t>(first_low) < (header_start & 0x0FFF);
    const uint64_t base = lowered ? (header_start & ~uint64_t{0x0FFF}) | static_cast<uint64_t>(first_low) : header_start;
    // later: the first time high is at or ahead of the header's period, within half the 4096-value
    // range.
    const bool later = high >= 0 && ((high - period) & 0x0FFF) < 2048;
    const bool near = high == period || high == ((period + 1) & 0x0FFF);
    RecordingDecode out;
    uint64_t clock = base;
    out.start = base;
    // A header start of 0 is none.
    if (high >= 0 && !(header_start != 0 && later && (!lowered || near))) {
        out.untimed_bytes = high_at;
        const uint64_t period_start = ((header_start >> 24) << 24) | (static_cast<uint64_t>(high) << 12);
        // One period back, so in the model below the first time high is a one-period step forward,
        // across a wrap when high is 0.
        clock = period_start >= 4096 ? period_start - 4096 : 0;
        out.start = period_start | (low_after_high >= 0 ? static_cast<uint64_t>(low_after_high) : 0);
    }
    // The clock from there on, word by word as the decoder takes them.
    uint64_t now = clock;
    for (size_t i = out.untimed_bytes; i + 2 <= data.size();) {
        const unsigned word = data[i] | (data[i + 1] << 8), type = word >> 12, payload = word & 0x0FFF;
        uint64_t next = now;
        if (type == kEvt3TimeLow) next = (now & ~uint64_t{0x0FFF}) | payload;
        if (type == kEvt3TimeHigh) {
            // A time high 2048 or more below the old one is a wrap into the next 2^24 us; a
            // repeated time high keeps the low bits, while a new one zeroes them.
            const uint64_t old = (now >> 12) & 0x0FFF, wrap = old >= payload + 2048 ? 1 : 0;
            next = (((now >> 24) + wrap) << 24) | (uint64_t{payload} << 12) | (payload == old ? (now & 0x0FFF) : 0);
        }
        // A step of half the time-high range or more reads as a wrap to the head's rule.
        if (next < now || next - now >= (uint64_t{2048} << 12)) out.clock_rises = false;
        now = next;
        i += type == kEvt3Vector12 ? 6 : type == kEvt3Others && (word & 0x0FFD) == 0x014 ? 8 : 2;
    }
    EVT3Decoder decoder(1280, 720);
    std::vector<uint8_t> untimed(data.begin(), data.begin() + static_cast<ptrdiff_t>(out.untimed_bytes));
    // The bytes before the chosen time high go through the decoder before any callback is
    // attached, so out collects nothing from them.
    decoder.decode(untimed);
    // Set after that first decode, so the timed bytes start from the clock worked out above.
    decoder.setLastTimestamp(clock);
    decoder.event_callback_ = [&out](Event2D* first, Event2D* last) {
        out.events.insert(out.events.end(), first, last);
    };
    decoder.trigger_callback_ = [&out](const EventTriggerIn& t) { out.triggers.push_back(t); };
    std::vector<uint8_t> rest(data.begin() + static_cast<ptrdiff_t>(out.untimed_bytes), data.end());
    decoder.decode(rest);
    return out;
}

std::vector<uint8_t> makeRecordingData(uint64_t start_us, uint64_t duration_us, uint64_t seed, bool mid_stream) {
    Evt3StreamBuilder b;
    b.setRecordEvents(false);
    std::mt19937_64 rng(seed);
    if (mid_stream) {
        // Words a decoder meets before any row, base or time high; raw() keeps the model unaware
        // of them, so the first time() still writes a time high.
        b.raw(kEvt3Single, 17).raw(kEvt3Single, 18);                             // no row yet
        b.raw(kEvt3Vector12, 0xFFF).raw(kEvt3Vector12, 0xFFF).raw(kEvt3Vector8, 0xFF);  // no base yet
        b.raw(kEvt3TimeLow, start_us & 0xFFF);  // no time high yet
        b.raw(kEvt3RowAddress, 3).raw(kEvt3Single, 19);
    }
    uint8_t edge = 1;
    for (uint64_t t = start_us; t < start_us + duration_us; ++t) {
        b.time(t);
        const uint16_t y = static_cast<uint16_t>(rng() % 720);
        // A row word every microsecond through raw(); single() and vector() may add their own,
        // since row_ does not see it.
        b.raw(kEvt3RowAddress, y);
        switch (rng() % 4) {
            case 0:
                break;  // no events in this microsecond
            case 1: {
                const unsigned n = 1 + static_cast<unsigned>(rng() % 6);
                for (unsigned k = 0; k < n; ++k) b.single(static_cast<uint16_t>(rng() % 1280), y, rng() & 1);
                break;
            }
            default: {
                // x is at most 1184, so both groups end by column 1247; rng() | 1 keeps at least
                // one bit set in each mask.
                const uint16_t x = static_cast<uint16_t>(32 * (rng() % 38));
                const uint8_t polarity = rng() & 1;
                b.raw(kEvt3VectorBase, x | (polarity << 11));
                for (int g = 0; g < 2; ++g) {
                    b.vector(static_cast<uint16_t>(x + 32 * g), y, polarity,
                             static_cast<uint32_t>(rng() | 1));
                }
                break;
            }
        }
        // About one microsecond in 97 gets a trigger on channel 0 or 1, with edges alternating.
        if (rng() % 97 == 0) {
            b.trigger(edge, static_cast<uint8_t>(rng() % 2));
            edge ^= 1;
        }
    }
    return b.bytes();
}

bool sameEvent(const Event2D& a, const Event2D& b) {
    return a.timestamp == b.timestamp && a.x == b.x && a.y == b.y && a.polarity == b.polarity;
}

bool sameEvents(const std::vector<Event2D>& a, const std::vector<Event2D>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!sameEvent(a[i], b[i])) return false;
    }
    return true;
}

ScratchDir::ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR when set and non-empty, else /tmp; mkdtemp fills in the XXXXXX and creates the
    // folder.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvix-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace quorvix::test
