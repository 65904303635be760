// SPDX-License-Identifier: MIT
#include "fd.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

// Hands ownership of a descriptor from one holder to another, closing whatever the receiver held,
// and writes buffers whole across short or interrupted writes.
Fd &Fd::operator=(Fd &&o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

int Fd::release() {
    int fd = fd_;
    // With -1 here, a later reset closes nothing that was handed over.
    fd_ = -1;
    return fd;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

std::string errno_text(int e) { return strerror(e); }

bool write_all(int fd, const void *buf, size_t n) {
    const char *p = static_cast<const char *>(buf);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A zero-byte write sets no errno, so one is supplied for the caller to report.
            if (w == 0) errno = EIO;
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}
