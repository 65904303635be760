// SPDX-License-Identifier: MIT
#include "bytes.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

// Reads by absolute offset: short reads are repeated until the request is filled, and both sources
// here clip requests to their size.
bool Bytes::read_all_at(uint64_t offset, void *buf, size_t n) const {
    auto *p = static_cast<unsigned char *>(buf);
    while (n > 0) {
        long got = read_at(offset, p, n);
        // Zero fails too: the bytes ended early, and buf may be partly filled.
        if (got <= 0) return false;
        p += got;
        offset += (uint64_t)got;
        n -= (size_t)got;
    }
    return true;
}

long FdBytes::read_at(uint64_t offset, void *buf, size_t n) const {
    if (offset >= size_) return 0;
    // Subtracting avoids overflow in offset + n: size 100, offset 90, n 20 gives 10.
    if (n > size_ - offset) n = (size_t)(size_ - offset);
    for (;;) {
        ssize_t got = pread(fd_, buf, n, (off_t)offset);
        if (got < 0 && errno == EINTR) continue;
        return (long)got;
    }
}

long MemoryBytes::read_at(uint64_t offset, void *buf, size_t n) const {
    if (offset >= size_) return 0;
    if (n > size_ - offset) n = (size_t)(size_ - offset);
    memcpy(buf, data_ + offset, n);
    return (long)n;
}
