#pragma once

// The properties that any input must keep through the RAW header parser and
// writer, shared by the libFuzzer target and its seeded twin in the test suite.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvix::test {

// Parses the input as the start of a recording, and writes and reads back a
// header whose serial number is the input's first line. Answers an empty
// text when every property holds, else what broke.
std::string checkEvFileHeaderInput(const uint8_t* data, size_t size);

}  // namespace quorvix::test
