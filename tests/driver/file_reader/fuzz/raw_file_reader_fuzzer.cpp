// libFuzzer entry for the whole file reader on a file in memory: opening,
// indexing, seeks, reads and exports, on a built and on a loaded index.
//   build-fuzz/tests/driver/file_reader/fuzz/raw_file_reader_fuzzer -max_len=8192 \
//       -max_total_time=60 -rss_limit_mb=2048 -malloc_limit_mb=512
#include "driver/file_reader/file_reader_fuzz_checks.h"
#include "driver/file_reader/file_reader_fuzz_seeds.h"
#include "support/fuzz_seed_corpus.h"

#include <quorvix/base/logging/logger.h>

#include <cstdio>
#include <cstdlib>

// Inputs are kept small enough to be cheap: the reader's 1 MiB chunk ends
// are the business of the ordinary tests.
constexpr size_t kMaxInputBytes = 1 << 16;

// QUORVIX_FUZZ_SEEDS=<folder> writes the seed corpus there and ends.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quorvix::test::writeSeedCorpusIfAsked(quorvix::test::fileReaderSeeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        quorvix::Logger::Instance().setLogLevel(quorvix::LOG_FATAL);
        return true;
    }();
    (void)quiet;
    if (size > kMaxInputBytes) return 0;
    const std::string fault = quorvix::test::checkFileReaderInput(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "file reader property broken: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
