#pragma once

// The configuration fuzz target's seed inputs: files of the shapes export
// writes and import meets. Its seeded twin checks them and their mutations;
// the target starts from them.
#include <cstdint>
#include <vector>

namespace quorvix::test {

std::vector<std::vector<uint8_t>> cameraConfigSeeds();

}  // namespace quorvix::test
