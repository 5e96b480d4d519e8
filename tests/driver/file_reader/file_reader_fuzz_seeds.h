#pragma once

// The file reader fuzz target's seed inputs: generated recordings of the
// awkward kinds, with and without the system's header, and the inputs the
// target once found faults with. Its seeded twin checks them and their
// mutations; the target starts from them.
#include <cstdint>
#include <vector>

namespace quorvix::test {

std::vector<std::vector<uint8_t>> fileReaderSeeds();

}  // namespace quorvix::test
