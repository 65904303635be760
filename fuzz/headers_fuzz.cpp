// SPDX-License-Identifier: MIT
// Fuzzes the header walks on bytes in memory: each ends (libFuzzer's
// timeout catches one that does not), and what each finds lies within
// the bytes and agrees with the others.
#include <cstdint>
#include <cstdlib>

#include "headers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const MemoryBytes b(data, size);
    WavData riff;
    const bool is_riff = riff_data(b, &riff);
    if (is_riff && (riff.offset < 20 || riff.offset > size || riff.size < -1)) abort();
    int64_t n = 0;
    if (is_library_wav(b, &n)) {
        // Its data chunk is the one riff_data finds, whole within the bytes.
        if (!is_riff || riff.size <= 0 || riff.offset + (uint64_t)riff.size > size) abort();
        if (n <= 0 || (n != riff.size / 2 && n != riff.size / 4)) abort();
    }
    WavData w64;
    if (w64_data(b, &w64)) {
        if (is_riff || w64.offset < 64 || w64.offset > size || w64.size < -1) abort();
    }
    if (mp4_index_missing(b) && size < 8) abort();
    return 0;
}
