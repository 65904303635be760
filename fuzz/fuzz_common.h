// SPDX-License-Identifier: MIT
// What both fuzz targets share: inputs handed over as files in memory, and
// the shape every answer must have.
#ifndef QUELT_FUZZ_COMMON_H
#define QUELT_FUZZ_COMMON_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "quelt.h"

// The input as the content of one reused in-memory file; returns its path.
inline const char *as_file(const uint8_t *data, size_t size) {
    static int fd = memfd_create("quelt-fuzz", MFD_CLOEXEC);
    static char path[64];
    if (fd < 0 || ftruncate(fd, 0) != 0) abort();
    for (size_t off = 0; off < size;) {
        ssize_t n = pwrite(fd, data + off, size - off, (off_t)off);
        if (n <= 0) abort();
        off += (size_t)n;
    }
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return path;
}

// A document is complete, or absent with a message left behind.
inline void check_document(char *doc) {
    if (doc) {
        size_t n = strlen(doc);
        bool result = strncmp(doc, "{\"segments\":[", 13) == 0 && n >= 15 && strcmp(doc + n - 2, "]}") == 0;
        bool error = strncmp(doc, "{\"error\":\"", 10) == 0 && n >= 12 && strcmp(doc + n - 2, "\"}") == 0;
        if (!result && !error) abort();
    } else if (quelt_last_error()[0] == '\0') {
        abort();
    }
    quelt_free_string(doc);
}

inline const char *fuzz_model_path() { return QUELT_SHARED_DIR "/models/ggml-silero-v6.2.0.bin"; }

#endif
