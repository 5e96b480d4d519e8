#pragma once

#include <quorvix/base/define/export.h>
#include <quorvix/hal/data_stream/decoder.h>
#include <quorvix/hal/data_stream/raw_event_stream_encoding_type.h>

#include <memory>

namespace quorvix {

// Makes the decoder that a raw stream format names. Keeps no state:
// thread-safe, never blocks.
class QUORVIX_EXPORT DecoderFactory {
public:
    // Empty for an encoding other than EVT3. A missing width or height option
    // throws std::out_of_range("option not found"); a value that is no number
    // std::invalid_argument("stoi"), one outside 32 bits std::out_of_range("stoi").
    // Values are cut to 16 bits.
    static std::unique_ptr<Decoder> createUniqueDecoder(const RawEventStreamFormat& format);
};

}  // namespace quorvix
