// SPDX-License-Identifier: MIT
// Fuzzes quelt-segments' decoding path: bytes, decoded by FFmpeg (any
// format it knows), mixed to mono and resampled to 16 kHz; and the check
// that decides which files the library reads itself.
#include "fuzz_common.h"

#include <fcntl.h>

#include "decode.h"
#include "headers.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    set_decoder_log(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int fd = open(as_file(data, size), O_RDONLY | O_CLOEXEC);
    if (fd < 0) abort();
    int64_t n = 0;
    if (is_library_wav(FdBytes(fd, size), &n) && (n <= 0 || (uint64_t)n > size)) abort();
    Expected<Audio> a = decode_mono16k(fd, "fuzz");
    if (a) {
        if (a->samples.empty() || a->samples.size() > (size_t)INT32_MAX || !(a->seconds > 0)) abort();
        volatile float sum = 0;
        for (float v : a->samples) sum += v;  // every sample is there to read
    } else if (a.error().empty()) {
        abort();
    }
    close(fd);
    return 0;
}
