// Decodes a file of raw EVT 3.0 words (a camera's data stream, without a RAW
// header) and prints how many change events and trigger edges it holds, the
// time span, and the first few events.
//
//   decode_evt3 <file> [width height]
#include <quorvix/hal/data_stream/decoder_factory.h>
#include <quorvix/hal/data_stream/raw_event_stream_encoding_type.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s <file> [width height]\n", argv[0]);
        return 2;
    }
    const std::string width = argc == 4 ? argv[2] : "1280";
    const std::string height = argc == 4 ? argv[3] : "720";

    std::ifstream file(argv[1], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }

    std::unique_ptr<quorvix::Decoder> decoder;
    try {
        quorvix::RawEventStreamFormat format("EVT3;height=" + height + ";width=" + width);
        decoder = quorvix::DecoderFactory::createUniqueDecoder(format);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bad size: %s\n", e.what());
        return 2;
    }

    uint64_t events = 0, triggers = 0, first_ts = 0, last_ts = 0;
    decoder->event_callback_ = [&](quorvix::Event2D* first, quorvix::Event2D* last) {
        for (const quorvix::Event2D* e = first; e != last; ++e) {
            if (events < 5) {
                std::printf("event x=%u y=%u p=%u t=%" PRIu64 " us\n", e->x, e->y, e->polarity, e->timestamp);
            }
            if (events == 0) first_ts = e->timestamp;
            last_ts = e->timestamp;
            ++events;
        }
    };
    decoder->trigger_callback_ = [&](const quorvix::EventTriggerIn&) { ++triggers; };

    // Decoding in pieces is exact: a word group split between two reads is carried over.
    std::vector<uint8_t> buffer(1 << 20);
    while (file) {
        file.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<size_t>(file.gcount());
        if (got == 0) break;
        decoder->decode(buffer.data(), buffer.data() + got);
    }

    std::printf("%" PRIu64 " events, %" PRIu64 " trigger edges", events, triggers);
    if (events > 0) std::printf(", from %" PRIu64 " us to %" PRIu64 " us", first_ts, last_ts);
    std::printf("\n");
    return 0;
}
