// SPDX-License-Identifier: MIT
// The header walks on hostile headers: sizes that wrap, sizes of nothing,
// sizes past the end, headers cut short, and more chunks than any writer
// makes. Each case has all four walks' answers, from a file and from
// memory, and every walk must end at once.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "headers.h"
#include "riff.h"

using namespace riff_files;

namespace {

// Low half first, so the value is little-endian like the sizes in RIFF, RF64 and W64; put_be64 is
// the counterpart for MP4 boxes.
void put64(bytes &b, uint64_t v) {
    put32(b, (uint32_t)v);
    put32(b, (uint32_t)(v >> 32));
}

// The shift runs 24, 16, 8, 0, so the top byte goes out first: 0x01020304 becomes 01 02 03 04.
void put_be32(bytes &b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back((unsigned char)(v >> shift));
}

void put_be64(bytes &b, uint64_t v) {
    put_be32(b, (uint32_t)(v >> 32));
    put_be32(b, (uint32_t)v);
}

// Copies exactly four bytes and no terminator, so an id must have four characters; a shorter name
// needs its trailing space, as in "fmt ".
void put_id(bytes &b, const char *id) { b.insert(b.end(), id, id + 4); }

bytes operator+(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// For n below the size of b only: a larger n would lengthen the bytes with zeros instead of
// cutting them.
bytes cut(bytes b, size_t n) {
    b.resize(n);
    return b;
}

// RIFF chunks whose sizes say anything.
bytes raw_chunk(const char *id, uint32_t size, size_t body) {
    // size is written as given and body counts the zero bytes that really follow, so the two can
    // disagree. No pad byte is added for an odd body.
    bytes b;
    put_id(b, id);
    put32(b, size);
    b.resize(b.size() + body);
    return b;
}

// Here the size is true. The pad byte after an odd body is not counted in it, as RIFF has it.
bytes data_chunk(const bytes &body) {
    bytes b = raw_chunk("data", (uint32_t)body.size(), 0) + body;
    if (body.size() % 2) b.push_back(0);
    return b;
}

// 28 bytes in the order in which RF64 lays them out. With its 8-byte header the chunk takes 36
// bytes, which moves the samples of a plain file from offset 44 to 80.
bytes ds64_body(uint64_t data_size) {
    bytes b;
    put64(b, 0);  // the RIFF size
    put64(b, data_size);
    put64(b, 0);  // the sample count
    put32(b, 0);  // no table
    return b;
}

// W64: each id a GUID whose first four bytes name it, each size the
// chunk's whole, its 24-byte header included; 8-byte aligned.
bytes w64_chunk(const char *id, uint64_t size, const bytes &body) {
    // size goes into the header untouched, whatever the body holds. The padding is not part of a
    // true size: a 5-byte body states 29 and takes 32 bytes, so a data chunk after it has its
    // samples at 40 + 32 + 24 = 96.
    bytes b;
    put_id(b, id);
    b.resize(16);
    put64(b, size);
    b = b + body;
    while (b.size() % 8) b.push_back(0);
    return b;
}

// The honest form, for chunks whose size should not be the fault under test.
bytes w64_chunk(const char *id, const bytes &body) { return w64_chunk(id, 24 + body.size(), body); }

// The file header is 40 bytes: a 16-byte GUID, an 8-byte size that counts the whole file, and a
// second GUID. Chunks therefore start at offset 40, already 8-byte aligned.
bytes w64(const bytes &chunks) {
    bytes b;
    put_id(b, "riff");
    b.resize(16);
    put64(b, 40 + chunks.size());
    put_id(b, "wave");
    b.resize(40);
    return b + chunks;
}

// A box's size counts its own 8-byte header, unlike the size of a RIFF chunk.
bytes box(const char *type, size_t body) {
    bytes b;
    put_be32(b, (uint32_t)(8 + body));
    put_id(b, type);
    b.resize(b.size() + body);
    return b;
}

// A box header with a 64-bit size, and what follows it.
bytes large_box(const char *type, uint64_t size, size_t body) {
    // A 32-bit size of 1 announces the 64-bit one after the type, which makes the header 16 bytes.
    // An honest size is thus 16 + body, as in the moov case with 116 for 100 bytes.
    bytes b;
    put_be32(b, 1);
    put_id(b, type);
    put_be64(b, size);
    b.resize(b.size() + body);
    return b;
}

// The stated size need not match the body; 0 means that the box runs to the end of the file.
bytes sized_box(uint32_t size, const char *type, size_t body) {
    bytes b;
    put_be32(b, size);
    put_id(b, type);
    b.resize(b.size() + body);
    return b;
}

// 16 bytes in all, so the box under test starts at offset 16. The brand overwrites the first four
// zeros after the box header.
bytes ftyp() {
    bytes b = box("ftyp", 8);
    memcpy(&b[8], "M4A ", 4);
    return b;
}

bytes repeated(const bytes &b, size_t n) {
    bytes out;
    for (size_t i = 0; i < n; i++) out.insert(out.end(), b.begin(), b.end());
    return out;
}

// What a walk reports about the samples. The expected size is -1 where the header gives no usable
// one (0, 0xFFFFFFFF without a ds64, or past 2^63), and byte_rate is 0 where no fmt chunk came
// before the data.
struct Data {
    uint64_t offset;
    int64_t size;
    uint32_t byte_rate;
};

// One input with the answers of the four walks. An empty riff or w64 means that the walk must find
// no data chunk, which differs from finding one of unknown size.
struct HeaderCase {
    const char *name;
    bytes content;
    int64_t library_samples;  // 0: not a file the library reads as it is
    std::optional<Data> riff, w64;
    bool index_missing;
};

// Expected offsets are counted by hand from the builders above, so a change to a builder's layout
// changes the numbers here too.
std::vector<HeaderCase> cases() {
    const bytes pcm = pcm16_bytes(std::vector<int16_t>(1600, 0));
    const bytes plain = riff({fmt(), data(pcm)});
    // 12 bytes of RIFF header, 24 of fmt chunk and 8 of data header make 44; 1600 samples of 2
    // bytes make 3200; 16000 of them a second make 32000.
    const Data plain_data{44, 3200, 32000};
    // Sizes just below 2^64 wrap in different ways. top - 6 rounds up to a multiple of 8 as 0; top
    // - 7 is aligned already and, added to a position, steps back 8; top - 15 steps back 16, from
    // the end of ftyp to offset 0.
    const uint64_t top = UINT64_MAX;
    const bytes w64_fmt = w64_chunk("fmt ", fmt_body(1, 1, 16000, 16));
    // A bare 8-byte header, the smallest step a RIFF walk can take: 1000 of them move the samples
    // from 44 to 8044.
    const bytes junk = raw_chunk("junk", 0, 0);
    bytes odd_end = riff({fmt()}) + raw_chunk("junk", 7, 7);  // its pad byte would lie past the end
    // In the MP4 rows the index counts as missing when the boxes run to or past the end with no
    // moov. A size smaller than the box's own header, a missing ftyp or too many boxes answers
    // false instead, since such a file says nothing reliable about its index.
    return {
        // RIFF and RF64.
        {"a plain 16 kHz PCM16 WAV", plain, 1600, plain_data, {}, false},
        {"a float WAV", riff({fmt(3, 1, 16000, 32), data(bytes(1600))}), 400, Data{44, 1600, 64000}, {}, false},
        {"a stereo WAV", riff({fmt(1, 2, 16000, 16), data(pcm)}), 0, Data{44, 3200, 64000}, {}, false},
        {"a data size of 0xFFFFFFFF, as streaming writers leave it",
         riff({fmt(), data(bytes(64), 0xFFFFFFFF)}), 0, Data{44, -1, 32000}, {}, false},
        {"a data size of 0", riff({fmt(), data(bytes(64), 0)}), 0, Data{44, -1, 32000}, {}, false},
        {"a data chunk longer than the file", riff({fmt(), data(bytes(64), 6400)}), 0, Data{44, 6400, 32000}, {}, false},
        {"a chunk of size 0xFFFFFFFF before the data", riff({fmt()}) + raw_chunk("LIST", 0xFFFFFFFF, 16) + data_chunk(pcm),
         0, {}, {}, false},
        {"a chunk that ends 4 GiB on, where a 32-bit position wraps to its start",
         riff({fmt()}) + raw_chunk("LIST", 0xFFFFFFF8, 0) + data_chunk(pcm), 0, {}, {}, false},
        {"an odd chunk and its pad byte before the data", riff({fmt(), {"junk", bytes(3)}, data(pcm)}), 1600,
         Data{56, 3200, 32000}, {}, false},
        {"an odd chunk at the end, its pad byte missing", odd_end, 0, {}, {}, false},
        {"an odd data chunk at the end", riff({fmt(), data(bytes(3))}), 1, Data{44, 3, 32000}, {}, false},
        {"chunks of nothing up to the data", riff({fmt()}) + repeated(junk, 1000) + data_chunk(pcm), 1600,
         Data{8044, 3200, 32000}, {}, false},
        {"more chunks of nothing than any writer makes", riff({fmt()}) + repeated(junk, 70000) + data_chunk(pcm), 0,
         {}, {}, false},
        {"the header alone, 43 bytes of it", cut(riff({fmt(), data({})}), 43), 0, {}, {}, false},
        {"the header and no samples", riff({fmt(), data({})}), 0, Data{44, -1, 32000}, {}, false},
        {"11 bytes of a RIFF header", cut(plain, 11), 0, {}, {}, false},
        {"a fmt chunk cut short", cut(plain, 30), 0, {}, {}, false},
        {"RF64 with its data size in ds64",
         riff({{"ds64", ds64_body(5000000000)}, fmt(), data(pcm, 0xFFFFFFFF)}, "RF64"), 0,
         Data{80, 5000000000, 32000}, {}, false},
        {"RF64 without ds64", riff({fmt(), data(pcm, 0xFFFFFFFF)}, "RF64"), 0, Data{44, -1, 32000}, {}, false},
        {"RF64 whose ds64 data size is past 2^63", riff({{"ds64", ds64_body(top)}, fmt(), data(pcm, 0xFFFFFFFF)}, "RF64"),
         0, Data{80, -1, 32000}, {}, false},
        {"RF64 whose ds64 is cut short", cut(riff({{"ds64", ds64_body(1)}, fmt(), data(pcm, 0xFFFFFFFF)}, "RF64"), 30),
         0, {}, {}, false},
        // W64.
        {"a plain W64", w64(w64_fmt + w64_chunk("data", pcm)), 0, {}, Data{104, 3200, 32000}, false},
        {"a W64 chunk of a size that alignment would wrap", w64(w64_chunk("junk", top - 6, bytes(200))), 0, {}, {}, false},
        {"a W64 chunk of size 2^64 - 8", w64(w64_chunk("junk", top - 7, {}) + w64_chunk("data", pcm)), 0, {}, {}, false},
        {"a W64 chunk of size 0", w64(w64_chunk("junk", 0, {}) + w64_chunk("data", pcm)), 0, {}, {}, false},
        {"a W64 chunk of size 23", w64(w64_chunk("junk", 23, {}) + w64_chunk("data", pcm)), 0, {}, {}, false},
        {"a W64 chunk of odd size before the data", w64(w64_chunk("junk", bytes(5)) + w64_chunk("data", pcm)), 0, {},
         Data{96, 3200, 0}, false},
        {"a W64 data size near 2^64", w64(w64_fmt + w64_chunk("data", top, pcm)), 0, {}, Data{104, -1, 32000}, false},
        {"39 bytes of a W64 header", cut(w64(w64_chunk("data", pcm)), 39), 0, {}, {}, false},
        {"a W64 chunk header cut short", cut(w64(w64_fmt), 60), 0, {}, {}, false},
        // MP4.
        {"ftyp, then a box whose 64-bit size takes the walk back to 0",
         ftyp() + large_box("mdat", top - 15, 0), 0, {}, {}, true},
        {"a 64-bit size of 2^64 - 1", ftyp() + large_box("mdat", top, 64), 0, {}, {}, true},
        {"a 64-bit size of 8, shorter than its header", ftyp() + large_box("mdat", 8, 64), 0, {}, {}, false},
        {"a 64-bit size of 0", ftyp() + large_box("mdat", 0, 64), 0, {}, {}, false},
        {"a 64-bit size cut off", ftyp() + cut(large_box("mdat", 100, 0), 12), 0, {}, {}, true},
        {"a box of size 0 that runs to the end", ftyp() + sized_box(0, "mdat", 100), 0, {}, {}, true},
        {"a box of size 4", ftyp() + sized_box(4, "mdat", 100), 0, {}, {}, false},
        {"a box past the end, before any moov", ftyp() + sized_box(1000, "mdat", 100), 0, {}, {}, true},
        {"boxes that end at the end, with no moov", ftyp() + box("free", 4) + box("mdat", 100), 0, {}, {}, true},
        {"a moov at the end", ftyp() + box("mdat", 100) + box("moov", 20), 0, {}, {}, false},
        {"a moov at the end, reached by a 64-bit size", ftyp() + large_box("mdat", 116, 100) + box("moov", 20), 0, {},
         {}, false},
        {"no ftyp first", box("mdat", 100), 0, {}, {}, false},
        {"7 bytes", cut(ftyp(), 7), 0, {}, {}, false},
        {"more boxes than any recording has", ftyp() + repeated(box("free", 0), 70000), 0, {}, {}, false},
    };
}

// A walk runs on a thread of its own, since one that never ends cannot be
// stopped: the test binary then ends at once, naming it.
template <class T, class Fn>
T promptly(const std::string &what, Fn fn) {
    // The thread shares ownership of the task, so the task lives until the thread is done with it,
    // even if this function has returned by then.
    auto task = std::make_shared<std::packaged_task<T()>>(fn);
    std::future<T> answer = task->get_future();
    // Detached because joining a walk that never ends would block here for good, and destroying a
    // joinable thread would terminate the process without a name for the case.
    std::thread([task] { (*task)(); }).detach();
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        fprintf(stderr, "%s: still walking after 5 s\n", what.c_str());
        fflush(stderr);
        // Returning is no option: fn refers to locals of the caller, which the stuck thread would
        // go on using after they are gone. _Exit runs no destructors or exit handlers, and need
        // not flush streams, hence the fflush before it.
        std::_Exit(1);
    }
    // An exception thrown by the walk is rethrown here, in the test's own thread.
    return answer.get();
}

// The defaults are the answers of a walk that refuses the file, so walk_all fills in a field only
// when its walk accepts.
struct Answers {
    int64_t library_samples = 0;
    std::optional<Data> riff, w64;
    bool index_missing = false;
};

Answers walk_all(const std::string &what, const Bytes &b) {
    Answers a;
    // No case expects -1, so a walk that accepts the file without setting the count fails the
    // comparison.
    int64_t n = -1;
    if (promptly<bool>(what + ", is_library_wav", [&] { return is_library_wav(b, &n); })) a.library_samples = n;
    WavData w;
    if (promptly<bool>(what + ", riff_data", [&] { return riff_data(b, &w); })) a.riff = Data{w.offset, w.size, w.byte_rate};
    // Cleared so that a field which w64_data leaves unset cannot show what riff_data found.
    w = WavData();
    if (promptly<bool>(what + ", w64_data", [&] { return w64_data(b, &w); })) a.w64 = Data{w.offset, w.size, w.byte_rate};
    a.index_missing = promptly<bool>(what + ", mp4_index_missing", [&] { return mp4_index_missing(b); });
    return a;
}

// Data has no equality operator; as text, two answers can be compared and a failure prints both in
// full.
std::string text(const std::optional<Data> &d) {
    if (!d) return "none";
    return "{" + std::to_string(d->offset) + ", " + std::to_string(d->size) + ", " + std::to_string(d->byte_rate) + "}";
}

// The trace names the case and its source, since the same expectations are checked once for memory
// and once for a file.
void expect_answers(const HeaderCase &c, const Answers &a, const char *from) {
    SCOPED_TRACE(std::string(c.name) + " (" + from + ")");
    EXPECT_EQ(a.library_samples, c.library_samples);
    EXPECT_EQ(text(a.riff), text(c.riff));
    EXPECT_EQ(text(a.w64), text(c.w64));
    EXPECT_EQ(a.index_missing, c.index_missing);
}

TEST(Headers, HostileHeadersGetTheirAnswerAtOnce) {
    for (const HeaderCase &c : cases()) {
        expect_answers(c, walk_all(c.name, MemoryBytes(c.content.data(), c.content.size())), "memory");
        // An anonymous file in memory: a real descriptor for FdBytes, with no path to clean up.
        int fd = memfd_create("quelt-headers", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The descriptor's offset is at the end after this write and is not rewound before the
        // walks get it.
        ASSERT_EQ(write(fd, c.content.data(), c.content.size()), (ssize_t)c.content.size());
        expect_answers(c, walk_all(c.name, FdBytes(fd, c.content.size())), "file");
        close(fd);
    }
}

// The first bytes of a stream are all the walks see of it: a header that
// they hold is read as in the whole file.
TEST(Headers, AStreamsFirstBytesAreReadAsTheFile) {
    // 16000 samples make 32000 bytes of data, far more than the 4096 bytes passed below, while the
    // 44-byte header fits in them.
    const bytes file = riff({fmt(), data(pcm16_bytes(std::vector<int16_t>(16000, 0)))});
    WavData w;
    ASSERT_TRUE(riff_data(MemoryBytes(file.data(), 4096), &w));
    // The size is the one the header states, not the 4052 bytes of samples within reach.
    EXPECT_EQ(text(Data{w.offset, w.size, w.byte_rate}), text(Data{44, 32000, 32000}));
    int64_t n = 0;
    EXPECT_FALSE(is_library_wav(MemoryBytes(file.data(), 4096), &n));  // its data is not all there
    EXPECT_TRUE(is_library_wav(MemoryBytes(file.data(), file.size()), &n));
    EXPECT_EQ(n, 16000);
}

}  // namespace
