// SPDX-License-Identifier: MIT
#include "settings.h"

#include <algorithm>
#include <cmath>

namespace {

// Reshapes detected segments: apply_settings joins, drops, pads and cuts them, each stage working
// on the last one's result. frame_energy supplies a level for each 32 ms frame, from which split
// picks its cuts. Segments must come in time order, because joining and padding compare each one
// only with the last kept.
const int64_t k_frame_ms = 32;
const size_t k_frame_samples = 512;  // 32 ms at 16 kHz

std::vector<Segment> join_short_gaps(const std::vector<Segment> &in, int64_t min_silence_ms) {
    std::vector<Segment> out;
    for (const Segment &s : in) {
        // A gap equal to the minimum stays. The max keeps the longer end when one segment lies
        // inside another.
        if (!out.empty() && s.t0_ms - out.back().t1_ms < min_silence_ms)
            out.back().t1_ms = std::max(out.back().t1_ms, s.t1_ms);
        else
            out.push_back(s);
    }
    return out;
}

std::vector<Segment> pad(const std::vector<Segment> &in, int64_t pad_ms, int64_t duration_ms) {
    std::vector<Segment> out;
    for (Segment s : in) {
        s.t0_ms = std::max<int64_t>(0, s.t0_ms - pad_ms);
        s.t1_ms = std::max(s.t0_ms, std::min(duration_ms, s.t1_ms + pad_ms));
        // With a pad of 100, 1000-1500 and 1650-2000 become 900-1600 and 1550-2100, which merge
        // into 900-2100. Segments that only touch stay apart.
        if (!out.empty() && s.t0_ms < out.back().t1_ms)
            out.back().t1_ms = std::max(out.back().t1_ms, s.t1_ms);
        else
            out.push_back(s);
    }
    return out;
}

// Splits [t0, t1] at the centre of its quietest frame among those that
// leave a quarter of the limit on each side, then each side likewise.
void split(Segment s, int64_t limit_ms, const std::vector<float> &energy, std::vector<Segment> *out) {
    if (s.t1_ms - s.t0_ms <= limit_ms) {
        out->push_back(s);
        return;
    }
    const int64_t lo = s.t0_ms + limit_ms / 4, hi = s.t1_ms - limit_ms / 4;
    int64_t best = -1;
    float best_energy = 0;
    // Starts at the first frame whose centre is not before lo: for lo = 250, k is 265 / 32 = 8,
    // with its centre at 272.
    for (int64_t k = std::max<int64_t>(0, (lo - k_frame_ms / 2 + k_frame_ms - 1) / k_frame_ms);; k++) {
        int64_t centre = k * k_frame_ms + k_frame_ms / 2;
        if (centre > hi) break;
        if (centre < lo) continue;
        float e = (size_t)k < energy.size() ? energy[(size_t)k] : 0.0f;  // past the end: silence
        // Of equally quiet frames the earliest wins.
        if (best < 0 || e < best_energy) {
            best = centre;
            best_energy = e;
        }
    }
    if (best < 0) {  // no frame centre inside: cannot happen for limits of a second or more
        out->push_back(s);
        return;
    }
    // Each side is at least a quarter of the limit shorter than the whole, so the recursion ends.
    split({s.t0_ms, best}, limit_ms, energy, out);
    split({best, s.t1_ms}, limit_ms, energy, out);
}

}  // namespace

std::vector<float> frame_energy(const float *samples, size_t n) {
    std::vector<float> energy;
    energy.reserve(n / k_frame_samples + 1);
    for (size_t from = 0; from < n; from += k_frame_samples) {
        size_t to = std::min(n, from + k_frame_samples);
        double sum = 0;
        for (size_t i = from; i < to; i++) {
            // A NaN or infinite sample counts as silence; otherwise it would spoil the level of
            // its whole frame.
            double v = std::isfinite(samples[i]) ? samples[i] : 0.0;
            sum += v * v;
        }
        // Divides by the real count, so a short last frame is not made to look quieter.
        energy.push_back((float)std::sqrt(sum / (double)(to - from)));
    }
    return energy;
}

std::vector<Segment> apply_settings(std::vector<Segment> segments, const Settings &s, int64_t duration_ms,
                                    const std::vector<float> &energy) {
    // Joining before dropping matters: with limits of 300 and 250, two 200 ms segments 100 ms
    // apart survive as one of 500 ms.
    if (s.min_silence_ms > 0) segments = join_short_gaps(segments, s.min_silence_ms);
    if (s.min_speech_ms > 0)
        segments.erase(std::remove_if(segments.begin(), segments.end(),
                                      [&](const Segment &x) { return x.t1_ms - x.t0_ms < s.min_speech_ms; }),
                       segments.end());
    if (s.pad_ms > 0) segments = pad(segments, s.pad_ms, duration_ms);
    if (s.max_speech_s > 0) {
        const int64_t limit_ms = (int64_t)std::floor(s.max_speech_s * 1000 + 0.5);
        std::vector<Segment> pieces;
        for (const Segment &x : segments) split(x, limit_ms, energy, &pieces);
        segments = std::move(pieces);
    }
    return segments;
}
