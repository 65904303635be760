// SPDX-License-Identifier: MIT
#include "settings.h"

// Measures a recording's frame energies and applies the detection settings to its segments in one
// pass. apply_settings replays the recording into a settings_rule: its duration first, then
// energies if needed, then segments, then the end.
std::vector<float> frame_energy(const float *samples, size_t n) {
    std::vector<float> energy;
    energy.reserve(n / frame_energy_sum::frame_samples + 1);
    frame_energy_sum sum;
    auto keep = [&](float e) { energy.push_back(e); };
    sum.add(samples, n, keep);
    sum.last(keep);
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
    // Start events are dropped, as each other event already carries both times of its segment.
    for (const live_event &e : events)
        if (!e.is_start) out.push_back({e.t0_ms, e.t1_ms});
    return out;
}
