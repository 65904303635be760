// SPDX-License-Identifier: MIT
#include "headers.h"

#include <cstring>

#include <unistd.h>

namespace {

uint16_t le16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
uint64_t le64(const unsigned char *p) { return le32(p) | (uint64_t)le32(p + 4) << 32; }
uint32_t be32(const unsigned char *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint64_t be64(const unsigned char *p) { return (uint64_t)be32(p) << 32 | be32(p + 4); }

bool read_at(const Bytes &b, uint64_t offset, void *buf, size_t n) { return b.read_all_at(offset, buf, n); }

}  // namespace

bool riff_data(const Bytes &fd, WavData *w) {
    const uint64_t file_size = fd.size();
    unsigned char head[12];
    if (!read_at(fd, 0, head, sizeof head) || memcmp(head + 8, "WAVE", 4) != 0) return false;
    bool rf64 = memcmp(head, "RF64", 4) == 0;
    if (!rf64 && memcmp(head, "RIFF", 4) != 0) return false;
    int64_t ds64_size = -1;
    for (uint64_t pos = 12; pos + 8 <= file_size;) {
        unsigned char chunk[8 + 16];
        if (!read_at(fd, pos, chunk, 8)) return false;
        uint32_t size = le32(chunk + 4);
        if (memcmp(chunk, "fmt ", 4) == 0 && size >= 16 && read_at(fd, pos + 8, chunk + 8, 16))
            w->byte_rate = le32(chunk + 8 + 8);
        if (memcmp(chunk, "ds64", 4) == 0 && size >= 16 && read_at(fd, pos + 8, chunk + 8, 16))
            ds64_size = (int64_t)le64(chunk + 8 + 8);
        if (memcmp(chunk, "data", 4) == 0) {
            w->offset = pos + 8;
            if (rf64 && size == 0xFFFFFFFFu) w->size = ds64_size;
            else w->size = size == 0 || size == 0xFFFFFFFFu ? -1 : (int64_t)size;
            return true;
        }
        pos += 8 + (uint64_t)size + (size & 1);
    }
    return false;
}

bool w64_data(const Bytes &fd, WavData *w) {
    const uint64_t file_size = fd.size();
    unsigned char head[40];
    if (!read_at(fd, 0, head, sizeof head) || memcmp(head, "riff", 4) != 0 || memcmp(head + 24, "wave", 4) != 0)
        return false;
    for (uint64_t pos = 40; pos + 24 <= file_size;) {
        unsigned char chunk[24 + 16];
        if (!read_at(fd, pos, chunk, 24)) return false;
        uint64_t size = le64(chunk + 16);  // the header's 24 bytes included
        if (size < 24) return false;
        if (memcmp(chunk, "fmt ", 4) == 0 && size >= 24 + 16 && read_at(fd, pos + 24, chunk + 24, 16))
            w->byte_rate = le32(chunk + 24 + 8);
        if (memcmp(chunk, "data", 4) == 0) {
            w->offset = pos + 24;
            w->size = size - 24 > (uint64_t)INT64_MAX ? -1 : (int64_t)(size - 24);
            return true;
        }
        // A size near 2^64 would wrap the walk around to where it was.
        const uint64_t step = (size + 7) & ~(uint64_t)7;
        if (step < size || step > file_size - pos) return false;
        pos += step;
    }
    return false;
}

bool is_library_wav(const Bytes &fd, int64_t *n_samples) {
    const uint64_t size = fd.size();
    unsigned char head[12];
    if (size <= 43 || !read_at(fd, 0, head, sizeof head) || memcmp(head, "RIFF", 4) != 0 ||
        memcmp(head + 8, "WAVE", 4) != 0)
        return false;
    unsigned format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    for (uint64_t pos = 12; pos + 8 <= size;) {
        unsigned char chunk[8 + 16];
        if (!read_at(fd, pos, chunk, 8)) return false;
        uint32_t body = le32(chunk + 4);
        if (memcmp(chunk, "fmt ", 4) == 0 && body >= 16 && pos + 8 + 16 <= size) {
            if (!read_at(fd, pos + 8, chunk + 8, 16)) return false;
            format = le16(chunk + 8);
            channels = le16(chunk + 8 + 2);
            rate = le32(chunk + 8 + 4);
            bits = le16(chunk + 8 + 14);
        } else if (memcmp(chunk, "data", 4) == 0) {
            bool pcm16 = format == 1 && bits == 16, float32 = format == 3 && bits == 32;
            if (pos + 8 + body > size || channels != 1 || rate != 16000 || (!pcm16 && !float32)) return false;
            *n_samples = body / (pcm16 ? 2 : 4);
            return *n_samples > 0;
        }
        pos += 8 + (uint64_t)body + (body & 1);
    }
    return false;
}

bool mp4_index_missing(const Bytes &fd) {
    const uint64_t file_size = fd.size();
    unsigned char box[16];
    for (uint64_t pos = 0; pos + 8 <= file_size;) {
        if (!read_at(fd, pos, box, 8)) return false;
        if (pos == 0 && memcmp(box + 4, "ftyp", 4) != 0) return false;
        if (memcmp(box + 4, "moov", 4) == 0) return false;
        uint64_t size = be32(box);
        if (size == 1) {
            if (!read_at(fd, pos, box, 16)) return true;
            size = be64(box + 8);
        } else if (size == 0) {
            return true;  // the last box runs to the end
        }
        if (size < 8) return false;  // not boxes after all
        pos += size;
    }
    return file_size >= 8;
}
