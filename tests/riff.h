// SPDX-License-Identifier: MIT
// A tiny RIFF/WAVE writer for WAV files built in code, and the few file
// helpers the tests, the benchmark and the fuzz seeds share.
#ifndef QUELT_TESTS_RIFF_H
#define QUELT_TESTS_RIFF_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace riff_files {

using bytes = std::vector<unsigned char>;

// Builds WAV files in memory and takes them apart again. Integers are appended low byte first, and
// put32 is two put16 calls, low half first. The fmt and data helpers make chunks, and riff lays
// them out behind the 12-byte header in the order given, so a test can misplace, repeat or leave
// out a chunk. wav_data_bytes walks the chunks of a stored file to fetch its samples back.
inline void put16(bytes &b, uint32_t v) {
    b.push_back((unsigned char)v);
    b.push_back((unsigned char)(v >> 8));
}

inline void put32(bytes &b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// A negative declared means that riff writes the true body size; zero or more is written as it
// stands, whatever the body holds.
struct chunk {
    std::string id;
    bytes body;
    int64_t declared = -1;  // the size field, when it is to lie about the body
};

inline bytes fmt_body(unsigned format, unsigned channels, unsigned rate, unsigned bits) {
    bytes b;
    put16(b, format);
    put16(b, channels);
    put32(b, rate);
    // Multiplying before dividing keeps whole numbers: 16000 * 1 * 16 / 8 gives 32000 bytes a
    // second.
    put32(b, rate * channels * bits / 8);
    put16(b, channels * bits / 8);
    put16(b, bits);
    return b;
}

inline chunk fmt(unsigned format = 1, unsigned channels = 1, unsigned rate = 16000, unsigned bits = 16) {
    return {"fmt ", fmt_body(format, channels, rate, bits)};
}

inline chunk data(bytes body, int64_t declared = -1) { return {"data", std::move(body), declared}; }

inline bytes riff(const std::vector<chunk> &chunks, const char *magic = "RIFF", const char *form = "WAVE") {
    bytes b(magic, magic + 4);
    put32(b, 0);  // RIFF size, never read
    b.insert(b.end(), form, form + 4);
    for (const chunk &c : chunks) {
        b.insert(b.end(), c.id.begin(), c.id.end());
        put32(b, c.declared >= 0 ? (uint32_t)c.declared : (uint32_t)c.body.size());
        b.insert(b.end(), c.body.begin(), c.body.end());
        // An odd body gets a zero byte that its size field doesn't count, so the next header
        // starts at an even offset. A chunk with a declared size gets none.
        if (c.body.size() % 2 && c.declared < 0) b.push_back(0);
    }
    uint32_t size = (uint32_t)b.size() - 8;
    memcpy(&b[4], &size, 4);
    return b;
}

inline bytes pcm16_bytes(const std::vector<int16_t> &samples) {
    bytes b;
    for (int16_t s : samples) put16(b, (uint16_t)s);
    return b;
}

inline bytes float_bytes(const std::vector<float> &samples) {
    bytes b(samples.size() * 4);
    memcpy(b.data(), samples.data(), b.size());
    return b;
}

inline bytes read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::string &path, const bytes &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char *)content.data(), (std::streamsize)content.size());
}

inline uint32_t le32(const unsigned char *p) {
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The body of a WAV file's data chunk, found independently of the
// library's own reader.
inline bytes wav_data_bytes(const std::string &path) {
    std::vector<unsigned char> b = read_bytes(path);
    // Starts past the 12-byte header and goes on only while a whole 8-byte chunk header is left. A
    // data size beyond the end of the file is clamped to what is there.
    for (size_t pos = 12; pos + 8 <= b.size();) {
        uint32_t size = le32(&b[pos + 4]);
        if (memcmp(&b[pos], "data", 4) == 0)
            return std::vector<unsigned char>(b.begin() + (long)pos + 8,
                                              b.begin() + (long)std::min(b.size(), pos + 8 + (size_t)size));
        // An odd chunk is followed by a pad byte: a size of 7 moves on by 8 + 7 + 1 = 16.
        pos += 8 + (size_t)size + (size & 1);
    }
    return {};
}

}  // namespace riff_files

#endif
