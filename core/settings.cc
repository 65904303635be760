// SPDX-License-Identifier: MIT
#include "settings.h"

#include <algorithm>
#include <cmath>

std::vector<float> frame_energy(const float *samples, size_t n) {
    const size_t frame = 512;  // 32 ms at 16 kHz
    std::vector<float> energy;
    energy.reserve(n / frame + 1);
    for (size_t from = 0; from < n; from += frame) {
        size_t to = std::min(n, from + frame);
        double sum = 0;
        for (size_t i = from; i < to; i++) {
            double v = std::isfinite(samples[i]) ? samples[i] : 0.0;
            sum += v * v;
        }
        energy.push_back((float)std::sqrt(sum / (double)(to - from)));
    }
    return energy;
}

std::vector<Segment> apply_settings(const std::vector<Segment> &segments, const Settings &s, int64_t duration,
                                    const std::vector<float> &energy) {
    std::vector<live_event> events;
    settings_rule rule(s);
    rule.out = &events;
    rule.known_audio(duration);
    if (rule.needs_energy())
        for (float e : energy) rule.frame(e);
    for (const Segment &x : segments) rule.segment(x.t0_ms, x.t1_ms);
    rule.finish(duration);
    std::vector<Segment> out;
    for (const live_event &e : events)
        if (!e.is_start) out.push_back({e.t0_ms, e.t1_ms});
    return out;
}
