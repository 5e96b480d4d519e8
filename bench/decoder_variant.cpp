// The decoder as one of bench_decoder's same-run references: this file and the
// decoder's source are built once per reference, with EVT3Decoder and the
// factory renamed and the reference's build options (bench/decoder.cmake).
#include <quorvix/hal/data_stream/evt3_decoder.h>

#include <memory>

namespace quorvix::bench {

// Also names the loop that the decoder runs.
std::unique_ptr<Decoder> makeEvt3DecoderVariant(uint16_t width, uint16_t height, const char** path) {
    auto decoder = std::make_unique<EVT3Decoder>(width, height);
    *path = decoder->vectorPath();
    return decoder;
}

}  // namespace quorvix::bench
