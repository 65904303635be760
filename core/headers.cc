// SPDX-License-Identifier: MIT
#include "headers.h"

#include <cstring>

namespace {

uint16_t le16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
uint64_t le64(const unsigned char *p) { return le32(p) | (uint64_t)le32(p + 4) << 32; }
uint32_t be32(const unsigned char *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint64_t be64(const unsigned char *p) { return (uint64_t)be32(p) << 32 | be32(p + 4); }

// Far more chunks or boxes than any writer puts before the data or the
// index: a file of tiny ones costs a few milliseconds, not a pass over
// gigabytes.
const int k_max_steps = 1 << 16;

// A place in the bytes that only moves forward, within them.
class Walk {
  public:
    Walk(const Bytes &b, uint64_t start) : b_(b), pos_(start) {}
    uint64_t pos() const { return pos_; }
    uint64_t left() const { return pos_ < b_.size() ? b_.size() - pos_ : 0; }
    // False, staying put, for a step of nothing, one past the end, or one
    // too many.
    bool advance(uint64_t step) {
        if (step == 0 || step > left() || ++steps_ > k_max_steps) return false;
        pos_ += step;
        return true;
    }

  private:
    const Bytes &b_;
    uint64_t pos_;
    int steps_ = 0;
};

// What the chunks of a RIFF or RF64 WAVE file say, up to its first data chunk.
struct Riff {
    bool rf64 = false;
    unsigned format = 0, sub_format = 0, channels = 0, bits = 0;
    uint32_t rate = 0, byte_rate = 0;
    int64_t ds64_data = -1;  // RF64's 64-bit data size
    uint64_t data_at = 0;    // where the data chunk's body starts
    uint32_t data_size = 0;  // its 32-bit size field
};

bool read_riff(const Bytes &b, Riff *r) {
    unsigned char head[12];
    if (!b.read_all_at(0, head, sizeof head) || memcmp(head + 8, "WAVE", 4) != 0) return false;
    r->rf64 = memcmp(head, "RF64", 4) == 0;
    if (!r->rf64 && memcmp(head, "RIFF", 4) != 0) return false;
    for (Walk w(b, 12); w.left() >= 8;) {
        unsigned char chunk[8 + 26];
        if (!b.read_all_at(w.pos(), chunk, 8)) return false;
        const uint32_t size = le32(chunk + 4);
        const uint64_t body = w.pos() + 8;
        // A record cut off by the end of the file says nothing.
        if (memcmp(chunk, "fmt ", 4) == 0 && size >= 16 && b.read_all_at(body, chunk + 8, 16)) {
            r->format = le16(chunk + 8);
            r->channels = le16(chunk + 8 + 2);
            r->rate = le32(chunk + 8 + 4);
            r->byte_rate = le32(chunk + 8 + 8);
            r->bits = le16(chunk + 8 + 14);
            // WAVE_FORMAT_EXTENSIBLE: the sub-format's first two bytes are its code.
            r->sub_format = 0;
            if (r->format == 0xFFFE && size >= 40 && b.read_all_at(body + 24, chunk + 8 + 16, 2))
                r->sub_format = le16(chunk + 8 + 16);
        } else if (memcmp(chunk, "ds64", 4) == 0 && size >= 16 && b.read_all_at(body, chunk + 8, 16)) {
            const uint64_t data = le64(chunk + 8 + 8);
            r->ds64_data = data > (uint64_t)INT64_MAX ? -1 : (int64_t)data;
        } else if (memcmp(chunk, "data", 4) == 0) {
            r->data_at = body;
            r->data_size = size;
            return true;
        }
        if (!w.advance(8 + (uint64_t)size + (size & 1))) return false;
    }
    return false;
}

}  // namespace

bool riff_data(const Bytes &b, WavData *w) {
    Riff r;
    if (!read_riff(b, &r)) return false;
    w->offset = r.data_at;
    w->byte_rate = r.byte_rate;
    w->format = r.format == 0xFFFE ? r.sub_format : r.format;
    w->channels = r.channels;
    w->bits = r.bits;
    w->rate = r.rate;
    if (r.rf64 && r.data_size == 0xFFFFFFFFu) w->size = r.ds64_data;
    // Writers that cannot seek back leave a placeholder: 0, 0xFFFFFFFF, or
    // sox's 0x7FFFF000.
    else w->size = r.data_size == 0 || r.data_size == 0xFFFFFFFFu || r.data_size == 0x7FFFF000u ? -1 : (int64_t)r.data_size;
    return true;
}

bool is_library_wav(const Bytes &b, int64_t *n_samples) {
    Riff r;
    if (b.size() <= 43 || !read_riff(b, &r) || r.rf64) return false;
    const bool pcm16 = r.format == 1 && r.bits == 16, float32 = r.format == 3 && r.bits == 32;
    if (r.data_size > b.size() - r.data_at || r.channels != 1 || r.rate != 16000 || (!pcm16 && !float32))
        return false;
    *n_samples = r.data_size / (pcm16 ? 2 : 4);
    return *n_samples > 0;
}

bool w64_data(const Bytes &b, WavData *w) {
    unsigned char head[40];
    if (!b.read_all_at(0, head, sizeof head) || memcmp(head, "riff", 4) != 0 || memcmp(head + 24, "wave", 4) != 0)
        return false;
    for (Walk walk(b, 40); walk.left() >= 24;) {
        unsigned char chunk[24 + 16];
        if (!b.read_all_at(walk.pos(), chunk, 24)) return false;
        const uint64_t size = le64(chunk + 16);  // the header's 24 bytes included
        if (size < 24) return false;
        if (memcmp(chunk, "fmt ", 4) == 0 && size >= 24 + 16 && b.read_all_at(walk.pos() + 24, chunk + 24, 16))
            w->byte_rate = le32(chunk + 24 + 8);
        if (memcmp(chunk, "data", 4) == 0) {
            w->offset = walk.pos() + 24;
            w->size = size - 24 > (uint64_t)INT64_MAX ? -1 : (int64_t)(size - 24);
            return true;
        }
        // Chunks are 8-byte aligned; a size within 7 of 2^64 cannot be.
        if (size > UINT64_MAX - 7 || !walk.advance((size + 7) & ~(uint64_t)7)) return false;
    }
    return false;
}

bool mp4_index_missing(const Bytes &b) {
    unsigned char box[16];
    for (Walk w(b, 0); w.left() >= 8;) {
        if (!b.read_all_at(w.pos(), box, 8)) return false;
        if (w.pos() == 0 && memcmp(box + 4, "ftyp", 4) != 0) return false;
        if (memcmp(box + 4, "moov", 4) == 0) return false;
        uint64_t size = be32(box);
        if (size == 1) {  // a 64-bit size follows the type
            if (w.left() < 16) return true;  // cut within the box's header
            if (!b.read_all_at(w.pos() + 8, box + 8, 8)) return false;
            size = be64(box + 8);
            if (size < 16) return false;  // not boxes after all
        } else if (size == 0) {
            return true;  // the last box runs to the end
        } else if (size < 8) {
            return false;
        }
        if (size > w.left()) return true;  // cut within this box
        if (!w.advance(size)) return false;  // more boxes than a recording has
    }
    return b.size() >= 8;
}
