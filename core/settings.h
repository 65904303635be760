// SPDX-License-Identifier: MIT
// Detection settings applied to a file's segments after the library's
// run, which keeps the engine's defaults: join across short silences, drop
// short speech, pad, and split long speech at its quietest frame. The rule
// itself is the live companion's, so a stream and a file agree.
#ifndef QUELT_CORE_SETTINGS_H
#define QUELT_CORE_SETTINGS_H

#include <cstdint>
#include <vector>

#include "settings_rule.h"

struct Segment {
    int64_t t0_ms, t1_ms;
    bool operator==(const Segment &o) const { return t0_ms == o.t0_ms && t1_ms == o.t1_ms; }
};

using Settings = speech_settings;

// The RMS of each 32 ms frame (512 samples at 16 kHz) of a recording.
std::vector<float> frame_energy(const float *samples, size_t n);

// The rules in their order, on a recording of duration_ms whose frames have
// the energies given (only max_speech_s reads them).
std::vector<Segment> apply_settings(const std::vector<Segment> &segments, const Settings &s, int64_t duration_ms,
                                    const std::vector<float> &energy);

#endif
