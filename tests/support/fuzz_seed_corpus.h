#pragma once

// A fuzz target's seed inputs, the ones its seeded twin checks, written as the
// files libFuzzer starts from. A target calls this from LLVMFuzzerInitialize:
// when QUORVIX_FUZZ_SEEDS names a folder, the seeds go there (one file each,
// named by their content) and the process ends, with status 1 if a write failed;
// otherwise nothing happens. Called on the fuzz target's main thread only.
#include <cstdint>
#include <vector>

namespace quorvix::test {

void writeSeedCorpusIfAsked(const std::vector<std::vector<uint8_t>>& seeds);

}  // namespace quorvix::test
