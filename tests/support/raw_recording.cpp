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
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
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
    decoder.setLastTimestamp(start);
    std::vector<uint8_t> copy = data;
    decoder.decode(copy);
    return out;
}

DecodedStream decodeRecording(const std::vector<uint8_t>& data, uint64_t header_start, uint64_t reader_start) {
    // The word at which a clock read from the data alone is first complete,
    // and the time words before the first time high.
    EVT3Decoder clock(1280, 720);
    std::vector<uint8_t> word(2);
    size_t timed = 0;
    bool complete = false;
    int first_low = -1, first_high = -1;
    for (size_t i = 0; i + 2 <= data.size() && !complete; i += 2) {
        word.assign(data.begin() + static_cast<ptrdiff_t>(i), data.begin() + static_cast<ptrdiff_t>(i + 2));
        const int type = word[1] >> 4, payload = (word[0] | (word[1] << 8)) & 0x0FFF;
        if (type == kEvt3TimeHigh && first_high < 0) first_high = payload;
        if (type == kEvt3TimeLow && first_high < 0 && first_low < 0) first_low = payload;
        clock.decodeTimestamp(word.data(), word.data() + 2);
        complete = clock.getLastTimestamp() != 0;
        timed = i;
    }
    // A header start is the time base when the data's first time high names
    // its period with no time low before it, or the next period with no
    // earlier time low before it.
    const int period = static_cast<int>((header_start >> 12) & 0x0FFF);
    const bool agrees = header_start != 0 && ((first_high == period && first_low < 0) ||
                                              (first_high == ((period + 1) & 0x0FFF) &&
                                               (first_low < 0 || static_cast<uint64_t>(first_low) >= (header_start & 0x0FFF))));
    if (!complete || agrees) return decodeSequentially(data, reader_start);
    DecodedStream out;
    EVT3Decoder decoder(1280, 720);
    const uint64_t first_period = reader_start & ~uint64_t{0x0FFF};
    uint64_t base = first_period >= 4096 ? first_period - 4096 : 0;
    decoder.setLastTimestamp(base);
    std::vector<uint8_t> untimed(data.begin(), data.begin() + static_cast<ptrdiff_t>(timed));
    decoder.decode(untimed);
    decoder.event_callback_ = [&out](Event2D* first, Event2D* last) {
        out.events.insert(out.events.end(), first, last);
    };
    decoder.trigger_callback_ = [&out](const EventTriggerIn& t) { out.triggers.push_back(t); };
    std::vector<uint8_t> rest(data.begin() + static_cast<ptrdiff_t>(timed), data.end());
    decoder.decode(rest);
    return out;
}

std::vector<uint8_t> makeRecordingData(uint64_t start_us, uint64_t duration_us, uint64_t seed, bool mid_stream) {
    Evt3StreamBuilder b;
    b.setRecordEvents(false);
    std::mt19937_64 rng(seed);
    if (mid_stream) {
        b.raw(kEvt3Single, 17).raw(kEvt3Single, 18);                             // no row yet
        b.raw(kEvt3Vector12, 0xFFF).raw(kEvt3Vector12, 0xFFF).raw(kEvt3Vector8, 0xFF);  // no base yet
        b.raw(kEvt3TimeLow, start_us & 0xFFF);  // no time high yet
        b.raw(kEvt3RowAddress, 3).raw(kEvt3Single, 19);
    }
    uint8_t edge = 1;
    for (uint64_t t = start_us; t < start_us + duration_us; ++t) {
        b.time(t);
        const uint16_t y = static_cast<uint16_t>(rng() % 720);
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
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvix-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace quorvix::test
