/*
 * Each seed goes to its own file in the folder named by QUORVIX_FUZZ_SEEDS, named by a hash of its
 * bytes, and the process then exits. An unset or empty variable makes the call return without
 * doing anything.
 */
#include "support/fuzz_seed_corpus.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvix::test {

void writeSeedCorpusIfAsked(const std::vector<std::vector<uint8_t>>& seeds) {
    const char* folder = std::getenv("QUORVIX_FUZZ_SEEDS");
    if (folder == nullptr || *folder == '\0') return;
    int status = 0;
    for (const std::vector<uint8_t>& seed : seeds) {
        // Named by content, so that writing into a corpus again adds no copies.
        uint64_t hash = 14695981039346656037ull;
        // 64-bit FNV-1a, so equal seeds share one file name.
        for (uint8_t byte : seed) hash = (hash ^ byte) * 1099511628211ull;
        char name[32];
        std::snprintf(name, sizeof name, "/seed-%016" PRIx64, hash);
        const std::string path = folder + std::string(name);
        std::FILE* file = std::fopen(path.c_str(), "wb");
        const bool written = file != nullptr && std::fwrite(seed.data(), 1, seed.size(), file) == seed.size();
        // A failed close sets status 1 even when every byte was written.
        if (file != nullptr && std::fclose(file) != 0) status = 1;
        if (!written) {
            std::fprintf(stderr, "cannot write the seed %s\n", path.c_str());
            status = 1;
        }
    }
    std::exit(status);
}

}  // namespace quorvix::test
