// SPDX-License-Identifier: MIT
// Fuzzes the WAV reader through quelt_segments_file, with a real model
// loaded so that accepted inputs reach the engine.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (quelt_load(fuzz_model_path()) != 0) {
        fprintf(stderr, "wav_fuzz: %s\n", quelt_last_error());
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    check_document(quelt_segments_file(as_file(data, size)));
    return 0;
}
