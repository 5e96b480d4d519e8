// libFuzzer entry for the RAW header parser and writer.
//   build-fuzz/tests/base/utility/fuzz/ev_file_header_fuzzer -max_total_time=60 -rss_limit_mb=2048
#include "base/utility/ev_file_header_fuzz_checks.h"
#include "base/utility/ev_file_header_fuzz_seeds.h"
#include "support/fuzz_seed_corpus.h"

#include <quorvix/base/logging/logger.h>

#include <cstdio>
#include <cstdlib>

// QUORVIX_FUZZ_SEEDS=<folder> writes the seed corpus there and ends.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quorvix::test::writeSeedCorpusIfAsked(quorvix::test::evFileHeaderSeeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        quorvix::Logger::Instance().setLogLevel(quorvix::LOG_FATAL);
        return true;
    }();
    (void)quiet;
    const std::string fault = quorvix::test::checkEvFileHeaderInput(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "header property broken: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
