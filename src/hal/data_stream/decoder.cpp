/*
 * Decoder defaults: custom trigger times are ignored and there are no restating words.
 */
#include <quorvix/hal/data_stream/decoder.h>

namespace quorvix {

Decoder::~Decoder() = default;

void Decoder::setCustomTriggerIn(uint64_t) {}

std::vector<uint8_t> Decoder::restatingWords() const { return {}; }

}  // namespace quorvix
