// SPDX-License-Identifier: MIT
// How long a file may take to decode: generous against its size, since the
// decoders run at hundreds of times real time, yet bounded whatever the
// file holds. The decoder gives up on a file after it, and a parent of
// worker processes on a worker that outlives it by far.
#ifndef QUELT_CORE_DEADLINE_H
#define QUELT_CORE_DEADLINE_H

#include <cstdint>
#include <string>

inline double decoding_seconds(uint64_t file_size) { return 10.0 + (double)file_size / (128.0 * 1024); }

// Why a file was given up on after that long.
inline std::string gave_up_after(double seconds) {
    return "gave up after " + std::to_string((long)seconds) + " s, far longer than a file of its size takes";
}

#endif
