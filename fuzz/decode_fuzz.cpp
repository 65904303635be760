// SPDX-License-Identifier: MIT
// Fuzzes quelt-segments' decoding path: bytes, decoded by libsndfile (any
// format it knows), mixed to mono and resampled to 16 kHz.
#include "fuzz_common.h"

#include <fcntl.h>

#include <cmath>

extern "C" {
#include "tool.h"
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int fd = open(as_file(data, size), O_RDONLY | O_CLOEXEC);
    if (fd < 0) abort();
    struct audio a;
    char err[512];
    if (decode_fd(fd, &a, err, sizeof err) == 0) {
        if (!a.samples || a.n == 0 || a.n > (size_t)INT32_MAX || !(a.seconds > 0)) abort();
        volatile float sum = 0;
        for (size_t i = 0; i < a.n; i++) sum += a.samples[i];  // every sample is there to read
        free(a.samples);
    } else if (a.samples || !err[0] || !memchr(err, '\0', sizeof err)) {
        abort();
    }
    close(fd);
    return 0;
}
