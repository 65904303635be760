// SPDX-License-Identifier: MIT
// Random access to a recording's bytes, wherever they are: a descriptor, a
// buffer in memory, or a caller's read and seek callbacks. The header walks
// and the decoder's reading of files go through it.
#ifndef QUELT_CORE_BYTES_H
#define QUELT_CORE_BYTES_H

#include <cstddef>
#include <cstdint>

class Bytes {
  public:
    virtual ~Bytes() = default;
    virtual uint64_t size() const = 0;
    // Up to n bytes at offset into buf: how many (0 at or past the end), or
    // -1 with errno set.
    virtual long read_at(uint64_t offset, void *buf, size_t n) const = 0;
    // All n bytes at offset, or false.
    bool read_all_at(uint64_t offset, void *buf, size_t n) const;
};

// A file through its descriptor (which stays the caller's), read with
// pread so that its own offset never matters.
class FdBytes : public Bytes {
  public:
    FdBytes(int fd, uint64_t size) : fd_(fd), size_(size) {}
    uint64_t size() const override { return size_; }
    long read_at(uint64_t offset, void *buf, size_t n) const override;

  private:
    int fd_;
    uint64_t size_;
};

// Bytes in memory, which stay the caller's.
class MemoryBytes : public Bytes {
  public:
    MemoryBytes(const void *data, size_t size) : data_(static_cast<const unsigned char *>(data)), size_(size) {}
    uint64_t size() const override { return size_; }
    long read_at(uint64_t offset, void *buf, size_t n) const override;

  private:
    const unsigned char *data_;
    size_t size_;
};

#endif
