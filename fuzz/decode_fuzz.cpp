// SPDX-License-Identifier: MIT
// Fuzzes the hosts' decoding path: a file's bytes, decoded by FFmpeg (any
// format it knows), mixed to mono and resampled to 16 kHz, as every host
// reads a recording through libquelt-core.
#include "fuzz_common.h"

#include <vector>

#include "quelt_core.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    quelt_core_verbose(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quelt_core_source *s = quelt_core_source_open_bytes(data, size, nullptr);
    if (!s) abort();
    std::vector<float> out(4096);
    size_t total = 0;
    long n;
    while ((n = quelt_core_source_read(s, out.data(), out.size(), QUELT_CORE_MONO_16K)) > 0) {
        if ((size_t)n > out.size()) abort();
        volatile float sum = 0;
        for (long i = 0; i < n; i++) sum += out[(size_t)i];  // every sample is there to read
        total += (size_t)n;
        if (total > (size_t)INT32_MAX) abort();
    }
    // A failure says why; a success has audio.
    if (n < 0 ? !quelt_core_source_error(s) : total == 0) abort();
    quelt_core_source_close(s);
    return 0;
}
