/*
 * Builds a decoder from a raw stream format. Only EVT3 yields one, sized by the format's width and
 * height entries; any other encoding gives nullptr.
 */
#include <quorvix/hal/data_stream/decoder_factory.h>
#include <quorvix/hal/data_stream/evt3_decoder.h>

#include <string>

namespace quorvix {

std::unique_ptr<Decoder> DecoderFactory::createUniqueDecoder(const RawEventStreamFormat& format) {
    if (format.getEncodingType() != EncodingType::EVT3) return nullptr;
    // std::stoi throws if the entry does not start with a number.
    const int height = std::stoi(format["height"]);
    const int width = std::stoi(format["width"]);
    return std::make_unique<EVT3Decoder>(static_cast<uint16_t>(width), static_cast<uint16_t>(height));
}

}  // namespace quorvix
