#pragma once

// The properties that any input must keep through the EVT 3.0 decoder, shared
// by the libFuzzer target and its seeded twin in the test suite.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvix::test {

// Input layout: byte 0 seeds the split points, bytes 1..32 are a status to
// restore, the rest is the stream. Answers an empty text when every property
// holds, else what broke.
std::string checkEvt3Input(const uint8_t* data, size_t size);

}  // namespace quorvix::test
