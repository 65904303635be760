// SPDX-License-Identifier: MIT
// The engine's speech rule with its default parameters, one window's
// probability at a time: its final segments, and what is certain of the one
// under way. The live companion runs it; its tests compare it with the
// engine's own.
#ifndef QUELT_LIVE_RULE_H
#define QUELT_LIVE_RULE_H

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "settings_rule.h"

// Samples at 16 kHz to whole milliseconds, as the engine's centiseconds and
// the library's rounding give them.
inline int64_t samples_to_ms(int64_t samples) {
    float cs = (float)((samples + 80) / 160);  // centiseconds, rounded to the nearest
    return (int64_t)fmaf(cs, 10.0f, 0.5f);
}

struct speech_rule {
    // The engine's defaults: threshold 0.5 (and 0.35 to end speech),
    // 250 ms of speech, 100 ms of silence, no maximum, 30 ms of padding;
    // segments less than 200 ms apart are merged.
    float threshold = 0.5f, neg_threshold = 0.5f - 0.15f;  // as the engine computes it
    int64_t window = 512;
    int64_t min_speech = 16000 * 250 / 1000, min_silence = 16000 * 100 / 1000, pad = 16000 * 30 / 1000;
    int64_t max_speech = INT_MAX / 2, silence_at_max_speech = 16000 * 98 / 1000, merge_gap = 16000 * 200 / 1000;

    // The state machine over the probabilities.
    int64_t n_probs = 0;
    bool in_speech = false, has_speech = false;
    int64_t speech_start = 0, temp_end = 0, prev_end = 0, next_start = 0;

    // The segment being merged: raw bounds in samples.
    bool open = false, open_started = false;
    int64_t open_start = 0, open_end = 0;
    int64_t start_sent_for = -1;  // the speech start known to begin a segment

    std::vector<live_event> *out = nullptr;  // the final segments

    int64_t position() const { return n_probs * window; }

    void send_start(int64_t start) { start_sent_for = start; }

    int64_t start_ms(int64_t start) const { return samples_to_ms(start > pad ? start - pad : 0); }

    // After settle(): the segment under way, or where the next may begin.
    lookahead ahead() const {
        const int64_t at = position();
        auto end_ms = [&](int64_t end) { return samples_to_ms(end + pad < at ? end + pad : at); };
        if (open) {
            // Speech under way that is long enough to be a segment, and near
            // enough to merge, already extends the open one.
            int64_t end = open_end;
            const int64_t upto = temp_end ? temp_end : at;
            if (in_speech && speech_start - open_end < merge_gap && upto - speech_start > min_speech)
                end = std::max(end, upto);
            return {open_started, start_ms(open_start), end_ms(end)};
        }
        if (in_speech) return {start_sent_for == speech_start, start_ms(speech_start), end_ms(temp_end ? temp_end : at)};
        return {false, start_ms(at), 0};
    }

    void close_open(int64_t audio_end) {
        open = false;
        if (open_end - open_start < min_speech) return;  // dropped, as the engine drops it
        // Merged segments lie more than twice the padding apart, so each is
        // padded on both sides in full, within the audio.
        if (!open_started) send_start(open_start);
        int64_t end = open_end + pad < audio_end ? open_end + pad : audio_end;
        out->push_back({false, start_ms(open_start), samples_to_ms(end)});
    }

    // A segment of the state machine, in order.
    void raw_segment(int64_t start, int64_t end) {
        if (open && start - open_end < merge_gap) {
            open_end = end;
            return;
        }
        if (open) close_open(LLONG_MAX);
        open = true;
        open_start = start;
        open_end = end;
        open_started = start_sent_for == start;
    }

    void probability(float p) {
        const int64_t sample = position();
        n_probs++;
        if (p >= threshold && temp_end) {
            temp_end = 0;
            if (next_start < prev_end) next_start = sample;
        }
        if (p >= threshold && !in_speech) {
            in_speech = has_speech = true;
            speech_start = sample;
            return;
        }
        if (in_speech && sample - speech_start > max_speech) {
            if (prev_end) {
                raw_segment(speech_start, prev_end);
                has_speech = true;
                if (next_start < prev_end) {
                    in_speech = has_speech = false;
                } else {
                    speech_start = next_start;
                }
                prev_end = next_start = temp_end = 0;
            } else {
                raw_segment(speech_start, sample);
                prev_end = next_start = temp_end = 0;
                in_speech = has_speech = false;
                return;
            }
        }
        if (p < neg_threshold && in_speech) {
            if (!temp_end) temp_end = sample;
            if (sample - temp_end > silence_at_max_speech) prev_end = temp_end;
            if (sample - temp_end < min_silence) return;
            if (temp_end - speech_start > min_speech) raw_segment(speech_start, temp_end);
            prev_end = next_start = temp_end = 0;
            in_speech = has_speech = false;
        }
    }

    // Closes the segment that no later one can merge with, and marks the
    // start that the probabilities so far make certain.
    void settle() {
        const int64_t next = position();  // where the next window starts
        // No later segment can merge with the open one.
        if (open && (in_speech ? speech_start - open_end >= merge_gap : next - open_end >= merge_gap))
            close_open(LLONG_MAX);
        if (open && !open_started && open_end - open_start >= min_speech) {
            send_start(open_start);
            open_started = true;
        }
        // A speech under way that will be a segment of its own, longer than
        // the minimum: its start is certain.
        if (in_speech && start_sent_for != speech_start && (!open || speech_start - open_end >= merge_gap)) {
            bool long_enough = temp_end ? temp_end - speech_start > min_speech : next - speech_start > min_speech;
            if (long_enough && next - speech_start <= max_speech) send_start(speech_start);
        }
    }

    void finish() {
        const int64_t audio_end = position();
        if (has_speech && audio_end - speech_start > min_speech) raw_segment(speech_start, audio_end);
        in_speech = has_speech = false;
        if (open) close_open(audio_end);
    }
};

#endif
