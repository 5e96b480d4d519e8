#pragma once

// The header fuzz target's seed inputs: a written header, headers of the shapes
// recordings have, and a few odd ones. Its seeded twin checks them and their
// mutations; the target starts from them.
#include <cstdint>
#include <vector>

namespace quorvix::test {

std::vector<std::vector<uint8_t>> evFileHeaderSeeds();

}  // namespace quorvix::test
