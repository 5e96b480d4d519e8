// libFuzzer entry: memory safety (the sanitizers), events inside the sensor,
// counts that match the callbacks, split invariance, the software trigger,
// reset, decodeTimestamp and setLastTimestamp, on every vector path, each of
// which must agree with the portable one.
//   build-fuzz/tests/hal/data_stream/fuzz/evt3_decoder_fuzzer -max_total_time=60
#include "hal/data_stream/evt3_fuzz_checks.h"
#include "hal/data_stream/evt3_fuzz_seeds.h"
#include "support/fuzz_seed_corpus.h"

#include <quorvix/base/logging/logger.h>

#include <cstdio>
#include <cstdlib>

// QUORVIX_FUZZ_SEEDS=<folder> writes the seed corpus there and ends.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quorvix::test::writeSeedCorpusIfAsked(quorvix::test::evt3Seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        quorvix::Logger::Instance().setLogLevel(quorvix::LOG_ERROR);
        return true;
    }();
    (void)quiet;
    const std::string fault = quorvix::test::checkEvt3Input(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "evt3 property broken: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
