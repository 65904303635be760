// SPDX-License-Identifier: MIT
// Fuzzes the model check and load through quelt_load; a model that loads
// must also run.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *path = as_file(data, size);
    if (quelt_load(path) == 0) {
        static const float silence[1024] = {0};
        check_document(quelt_segments_pcm(silence, 1024));
    } else if (strncmp(quelt_last_error(), "failed to load VAD model: ", 26) != 0) {
        abort();
    }
    quelt_unload();
    return 0;
}
