// SPDX-License-Identifier: MIT
// A descriptor owned by an object, and the small calls made on descriptors.
#ifndef QUELT_CORE_FD_H
#define QUELT_CORE_FD_H

#include <cstddef>
#include <string>

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// The system's text for an errno value.
std::string errno_text(int e);

// Writes all of buf; false with errno set otherwise.
bool write_all(int fd, const void *buf, size_t n);

#endif
