// SPDX-License-Identifier: MIT
// What headers say, read without FFmpeg: of the WAV family, whether the library's
// own reader takes a file as it is, and how much data a header announces
// (FFmpeg trims that to the file, so it cannot tell a cut file).
//
// Each walk over chunks or boxes moves strictly forward, never past the end
// of the bytes, and gives up after a number of steps that no writer comes
// near: whatever the sizes say, it ends at once. The bytes may be a whole
// file or the first bytes of a stream.
#ifndef QUELT_CORE_HEADERS_H
#define QUELT_CORE_HEADERS_H

#include <cstdint>

#include "bytes.h"

// Whether the library's own reader takes the file as it is: RIFF/WAVE,
// mono, 16 kHz, PCM16 or float32, with its whole data chunk present.
// Gives the number of samples.
bool is_library_wav(const Bytes &b, int64_t *n_samples);

// What a WAV, RF64 or W64 header says of its data: where it starts, how
// many bytes it has (-1: a streaming placeholder), and the byte rate.
struct WavData {
    uint64_t offset = 0;
    int64_t size = -1;
    uint32_t byte_rate = 0;
    // Its samples, from the format record (an extensible record's sub-format
    // as the format code): 0 when there is none.
    unsigned format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
};

bool riff_data(const Bytes &b, WavData *w);
bool w64_data(const Bytes &b, WavData *w);

// Whether the file is an MP4-family file (MP4, M4A, MOV) cut before its
// index, the moov box, which writers put at the end: its top-level boxes
// begin with ftyp and run out before any moov.
bool mp4_index_missing(const Bytes &b);

#endif
