#pragma once

// The properties that any configuration file must keep through
// importCameraConfig, shared by the libFuzzer target and its seeded twin in
// the test suite.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvix::test {

// The input is the whole file, held in memory. It is imported into a camera
// of fake tools, one of each kind; the camera's state is then exported,
// imported into a fresh camera and exported again. Answers an empty text when
// every property holds, else what broke.
std::string checkCameraConfigInput(const uint8_t* data, size_t size);

}  // namespace quorvix::test
