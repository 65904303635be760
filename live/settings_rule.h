// SPDX-License-Identifier: MIT
// The hosts' detection settings on the engine's segments, in their order:
// join across short silences, drop short speech, pad, and split long speech
// at its quietest 32 ms frame. One rule for a whole recording and for a
// stream: segments come in order, each stage holds at most one segment open,
// and settle() closes what nothing still to come can change. A split piece
// is final as soon as the audio passes its limit, so that talk that never
// pauses still comes in pieces, with memory that stays flat.
#ifndef QUELT_SETTINGS_RULE_H
#define QUELT_SETTINGS_RULE_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

struct live_event {
    bool is_start;
    int64_t t0_ms, t1_ms;  // a start has t0_ms only
};

// What is known of the segments still to come. certain: the next one begins
// at t0_ms and ends at t1_ms or later. Otherwise none begins before t0_ms.
struct lookahead {
    bool certain;
    int64_t t0_ms, t1_ms;
};

struct speech_settings {
    int64_t min_silence_ms = 0;  // 0: as the engine left them
    int64_t min_speech_ms = 0;
    int64_t pad_ms = 0;
    double max_speech_s = 0;  // 0: no limit
    bool any() const { return min_silence_ms > 0 || min_speech_ms > 0 || pad_ms > 0 || max_speech_s > 0; }
};

// A recording's length in whole milliseconds, as every host rounds it.
inline int64_t duration_ms(double seconds) { return (int64_t)std::floor(seconds * 1000 + 0.5); }

// Samples into the RMS of 32 ms frames: the squares summed in order in
// double precision, a sample that is not finite as silence. The last frame
// may be shorter.
class frame_energy_sum {
public:
    static const int frame_samples = 512;  // 32 ms at 16 kHz

    template <class Frame>
    void add(const float *x, size_t n, Frame &&frame) {
        for (size_t i = 0; i < n; i++) {
            const double v = std::isfinite(x[i]) ? (double)x[i] : 0.0;
            sum_ += v * v;
            if (++fill_ == frame_samples) {
                frame((float)std::sqrt(sum_ / frame_samples));
                sum_ = 0;
                fill_ = 0;
            }
        }
    }

    template <class Frame>
    void last(Frame &&frame) {
        if (fill_) frame((float)std::sqrt(sum_ / fill_));
        sum_ = 0;
        fill_ = 0;
    }

private:
    double sum_ = 0;
    int fill_ = 0;
};

class settings_rule {
public:
    static const int64_t frame_ms = 32;  // 512 samples at 16 kHz

    explicit settings_rule(const speech_settings &s)
        : s_(s), limit_ms_(s.max_speech_s > 0 ? (int64_t)std::floor(s.max_speech_s * 1000 + 0.5) : 0) {}

    std::vector<live_event> *out = nullptr;

    bool needs_energy() const { return limit_ms_ > 0; }

    // After settle(): no segment still to come begins before this.
    int64_t horizon_ms() const { return horizon_ms_; }

    // The next 32 ms frame's RMS (needed only with a maximum speech length).
    void frame(float energy) {
        if (limit_ms_ > 0) energy_.push_back(energy);
    }

    // The recording's next samples, for their frames' energies; finish()
    // takes the last, shorter frame.
    void samples(const float *x, size_t n) {
        if (limit_ms_ > 0) energy_sum_.add(x, n, [this](float e) { frame(e); });
    }

    // The frames' energies held for what may still be split.
    size_t held_frames() const { return energy_.size(); }

    // The recording lasts at least ms.
    void known_audio(int64_t ms) { audio_ms_ = std::max(audio_ms_, ms); }

    // The engine's next segment, in order.
    void segment(int64_t t0, int64_t t1) {
        if (s_.min_silence_ms <= 0) return joined(t0, t1);
        if (join_open_ && t0 - join_.t1_ms < s_.min_silence_ms) {
            join_.t1_ms = std::max(join_.t1_ms, t1);
            return;
        }
        if (join_open_) joined(join_.t0_ms, join_.t1_ms);
        join_open_ = true;
        join_ = {t0, t1};
    }

    // Closes what the engine's lookahead leaves certain, and says a start
    // once it is.
    void settle(lookahead ahead) {
        // Joining: the next segment lies at least the minimum silence away.
        if (s_.min_silence_ms > 0) {
            if (join_open_ && ahead.t0_ms - join_.t1_ms >= s_.min_silence_ms) {
                join_open_ = false;
                joined(join_.t0_ms, join_.t1_ms);
            }
            if (join_open_) {
                int64_t t1 = join_.t1_ms;
                if (ahead.certain && ahead.t0_ms - t1 < s_.min_silence_ms) t1 = std::max(t1, ahead.t1_ms);
                ahead = {true, join_.t0_ms, t1};
            }
        }
        // Minimum speech: certain once it is long enough.
        if (ahead.certain && ahead.t1_ms - ahead.t0_ms < s_.min_speech_ms) ahead.certain = false;
        // Padding: the next one cannot reach the open one, whose end is known.
        // Ends are held unclamped; the recording lasts at least audio_ms_.
        if (s_.pad_ms > 0) {
            int64_t t0 = std::max<int64_t>(0, ahead.t0_ms - s_.pad_ms);
            if (pad_open_ && t0 >= std::max(pad_.t0_ms, pad_.t1_ms) && pad_.t1_ms <= audio_ms_) close_padded(INT64_MAX);
            ahead = pad_open_ ? lookahead{true, pad_.t0_ms, pad_.t1_ms}
                              : lookahead{ahead.certain, t0, ahead.t1_ms + s_.pad_ms};
        }
        // Splitting: the pieces that the certain part of the next one holds.
        int64_t first = ahead.t0_ms;  // where a piece still to come may begin
        if (limit_ms_ > 0) {
            cut(false);  // one closed before its frames were in
            const int64_t known = std::min(ahead.t1_ms, audio_ms_);
            if (ahead.certain && !holding_) {
                holding_ = true;
                held_ = {false, ahead.t0_ms, ahead.t0_ms, known};
            } else if (ahead.certain && !held_.closed && held_.t0_ms == ahead.t0_ms) {
                held_.t1_ms = std::max(held_.t1_ms, known);
            }
            cut(false);
        }
        if (holding_) {
            say_start(held_.from_ms);
            first = held_.from_ms;
        } else if (ahead.certain) {
            say_start(ahead.t0_ms);
        }
        horizon_ms_ = first;
        // Frames that no piece still to come can read.
        const int64_t first_frame = std::max<int64_t>(0, (first - frame_ms / 2) / frame_ms);
        while (energy_base_ < first_frame && !energy_.empty()) {
            energy_.pop_front();
            energy_base_++;
        }
    }

    // The end of the recording.
    void finish(int64_t duration) {
        energy_sum_.last([this](float e) { frame(e); });
        frames_done_ = true;
        known_audio(duration);
        if (join_open_) {
            join_open_ = false;
            joined(join_.t0_ms, join_.t1_ms);
        }
        if (pad_open_) close_padded(duration);
        held_.closed = true;  // nothing more can reach it
        if (limit_ms_ > 0) cut(true);
    }

private:
    void joined(int64_t t0, int64_t t1) {
        if (s_.min_speech_ms > 0 && t1 - t0 < s_.min_speech_ms) return;
        if (s_.pad_ms <= 0) return padded(t0, t1);
        t0 = std::max<int64_t>(0, t0 - s_.pad_ms);
        t1 += s_.pad_ms;  // held unclamped until the recording's length is known
        if (pad_open_ && (t0 < pad_.t0_ms || (t0 < audio_ms_ && t0 < pad_.t1_ms))) {
            pad_.t1_ms = std::max(pad_.t1_ms, t1);
            return;
        }
        if (pad_open_) close_padded(audio_ms_);
        pad_open_ = true;
        pad_ = {t0, t1};
    }

    void close_padded(int64_t duration) {
        pad_open_ = false;
        padded(pad_.t0_ms, std::max(pad_.t0_ms, std::min(duration, pad_.t1_ms)));
    }

    void padded(int64_t t0, int64_t t1) {
        if (limit_ms_ <= 0) return final_segment(t0, t1);
        if (!holding_ || held_.closed || held_.t0_ms != t0) {
            if (holding_) {
                // Frames come before the segments that read them: any that
                // one still held lacks read as silence, rather than hold two.
                held_.closed = true;
                cut(true);
            }
            holding_ = true;
            held_ = {true, t0, t0, t1};
        }
        held_.closed = true;
        held_.t1_ms = t1;
        cut(false);
    }

    // The held segment's pieces, each at the centre of the quietest frame
    // whose centre lies from a quarter of the limit to the limit past the
    // piece's start (the earliest of equals; frames past the recording's end
    // are silence), once the segment is known to outlast the limit and the
    // frames there are in (or, with all_frames, as they are); then the rest,
    // once closed within the limit.
    void cut(bool all_frames) {
        all_frames = all_frames || frames_done_;
        while (holding_ && held_.t1_ms - held_.from_ms > limit_ms_) {
            const int64_t lo = held_.from_ms + limit_ms_ / 4, hi = held_.from_ms + limit_ms_;
            const int64_t k_lo = std::max<int64_t>(0, (lo - frame_ms / 2 + frame_ms - 1) / frame_ms);
            const int64_t k_hi = hi >= frame_ms / 2 ? (hi - frame_ms / 2) / frame_ms : -1;
            if (!all_frames && k_hi >= energy_base_ + (int64_t)energy_.size()) return;
            int64_t best = -1;
            float best_energy = 0;
            for (int64_t k = k_lo; k <= k_hi; k++) {
                const int64_t i = k - energy_base_;
                const float e = i >= 0 && i < (int64_t)energy_.size() ? energy_[(size_t)i] : 0.0f;
                if (best < 0 || e < best_energy) {
                    best = k * frame_ms + frame_ms / 2;
                    best_energy = e;
                }
            }
            if (best <= held_.from_ms) break;  // no frame centre there: limits under 43 ms
            final_segment(held_.from_ms, best);
            held_.from_ms = best;
            say_start(best);  // the rest outlasts the cut
        }
        if (holding_ && held_.closed) {
            holding_ = false;
            final_segment(held_.from_ms, held_.t1_ms);
        }
    }

    void say_start(int64_t t0) {
        if (started_ && start_ms_ == t0) return;
        started_ = true;
        start_ms_ = t0;
        if (out) out->push_back({true, t0, 0});
    }

    void final_segment(int64_t t0, int64_t t1) {
        say_start(t0);
        started_ = false;
        if (out) out->push_back({false, t0, t1});
    }

    speech_settings s_;
    int64_t limit_ms_;
    int64_t audio_ms_ = 0, horizon_ms_ = 0;
    bool join_open_ = false, pad_open_ = false, started_ = false;
    struct span {
        int64_t t0_ms, t1_ms;
    } join_{}, pad_{};  // the open segments
    int64_t start_ms_ = 0;
    // The segment being split: it begins at t0_ms, its piece under way at
    // from_ms, and it lasts to t1_ms at least, or exactly once closed.
    bool holding_ = false;
    struct {
        bool closed;
        int64_t t0_ms, from_ms, t1_ms;
    } held_{};
    frame_energy_sum energy_sum_;
    bool frames_done_ = false;  // every frame of the recording is in
    std::deque<float> energy_;
    int64_t energy_base_ = 0;  // the frame that energy_ begins with; it ends with the last one given
};

#endif
