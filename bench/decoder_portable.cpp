// The decoder as bench_decoder's same-run reference: this file and the
// decoder's source are built with EVT3Decoder renamed and only its portable
// loop (bench/decoder.cmake).
#include <quorvix/hal/data_stream/evt3_decoder.h>

#include <memory>

namespace quorvix::bench {

std::unique_ptr<Decoder> makePortableEvt3Decoder(uint16_t width, uint16_t height) {
    return std::make_unique<EVT3Decoder>(width, height);
}

}  // namespace quorvix::bench
