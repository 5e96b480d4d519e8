// libFuzzer entry for importCameraConfig on a file held in memory, followed by
// a save and restore of whatever state the file left.
//   build-fuzz/tests/driver/camera/fuzz/camera_config_fuzzer -max_len=4096 -max_total_time=60
#include "driver/camera/camera_config_fuzz_checks.h"
#include "driver/camera/camera_config_fuzz_seeds.h"
#include "support/fuzz_seed_corpus.h"

#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// QUORVIX_FUZZ_SEEDS=<folder> writes the seed corpus there and ends.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quorvix::test::writeSeedCorpusIfAsked(quorvix::test::cameraConfigSeeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The check sends standard error to memory while it imports: reports of
    // a fault found there must still reach the terminal.
    static const bool reports = [] {
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(::dup(2))));
        return true;
    }();
    (void)reports;
    const std::string fault = quorvix::test::checkCameraConfigInput(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "configuration property broken: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
