// SPDX-License-Identifier: MIT
// quelt-segments' detection settings on the table of cases that the Python
// package's tests read too.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cmath>
#include <string>
#include <vector>

#include "settings.h"
#include "settings_cases.h"

namespace {

std::vector<Segment> segments_of(yyjson_val *list) {
    std::vector<Segment> out;
    size_t i, max;
    yyjson_val *pair;
    yyjson_arr_foreach(list, i, max, pair) {
        out.push_back({yyjson_get_sint(yyjson_arr_get(pair, 0)), yyjson_get_sint(yyjson_arr_get(pair, 1))});
    }
    return out;
}

std::string text_of(const std::vector<Segment> &segments) {
    std::string s;
    for (const Segment &x : segments) s += "[" + std::to_string(x.t0_ms) + "," + std::to_string(x.t1_ms) + "]";
    return s;
}

struct settings_case {
    std::string name;
    Settings settings;
    int64_t duration;
    std::vector<float> frames;
    std::vector<Segment> segments, expected;
};

std::vector<settings_case> read_cases() {
    std::vector<settings_case> out;
    yyjson_read_err err;
    yyjson_doc *doc = yyjson_read_file(QUELT_SETTINGS_CASES, 0, nullptr, &err);
    EXPECT_NE(doc, nullptr) << err.msg;
    if (!doc) return out;
    yyjson_val *cases = yyjson_obj_get(yyjson_doc_get_root(doc), "cases");
    size_t i, max;
    yyjson_val *c;
    yyjson_arr_foreach(cases, i, max, c) {
        yyjson_val *set = yyjson_obj_get(c, "settings");
        const Settings s = settings_of(set);
        const int64_t duration = yyjson_get_sint(yyjson_obj_get(c, "duration_ms"));
        yyjson_val *energy = yyjson_obj_get(c, "energy");
        std::vector<float> frames((size_t)((duration + 31) / 32), (float)yyjson_get_num(yyjson_obj_get(energy, "level")));
        size_t k, kmax;
        yyjson_val *key, *value;
        yyjson_obj_foreach(yyjson_obj_get(energy, "frames"), k, kmax, key, value) {
            frames.at(std::stoul(yyjson_get_str(key))) = (float)yyjson_get_num(value);
        }
        out.push_back({yyjson_get_str(yyjson_obj_get(c, "name")), s, duration, frames,
                       segments_of(yyjson_obj_get(c, "segments")), segments_of(yyjson_obj_get(c, "expected"))});
    }
    yyjson_doc_free(doc);
    return out;
}

TEST(Settings, SharedTableOfCases) {
    std::vector<settings_case> cases = read_cases();
    ASSERT_GT(cases.size(), 10u);
    for (const settings_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_of(apply_settings(c.segments, c.settings, c.duration, c.frames)), text_of(c.expected));
    }
}

// The same rule as a stream: each segment comes in turn, told what is known
// of those still to come, and closes nothing early.
TEST(Settings, SharedTableOfCasesAsAStream) {
    for (const settings_case &c : read_cases()) {
        for (bool certain : {false, true}) {
            SCOPED_TRACE(c.name + (certain ? ", the next one certain" : ", a bound on the next one"));
            std::vector<live_event> events;
            settings_rule rule(c.settings);
            rule.out = &events;
            for (float e : c.frames) rule.frame(e);
            rule.known_audio(c.duration);
            for (size_t i = 0; i < c.segments.size(); i++) {
                rule.segment(c.segments[i].t0_ms, c.segments[i].t1_ms);
                lookahead ahead{false, INT64_MAX / 4, 0};
                for (size_t j = i + 1; j < c.segments.size(); j++) ahead.t0_ms = std::min(ahead.t0_ms, c.segments[j].t0_ms);
                if (certain && i + 1 < c.segments.size()) ahead = {true, c.segments[i + 1].t0_ms, c.segments[i + 1].t1_ms};
                rule.settle(ahead);
            }
            rule.finish(c.duration);
            std::vector<Segment> got;
            for (const live_event &e : events)
                if (!e.is_start) got.push_back({e.t0_ms, e.t1_ms});
            EXPECT_EQ(text_of(got), text_of(c.expected));
        }
    }
}

// The energy of a frame is its samples' RMS; a last, shorter frame counts
// only the samples it has, and a sample that is not finite counts as
// silence.
TEST(Settings, FrameEnergy) {
    std::vector<float> samples(512 * 3 + 100, 0.0f);
    for (size_t i = 512; i < 1024; i++) samples[i] = i % 2 ? 0.5f : -0.5f;
    for (size_t i = 1024; i < 1536; i++) samples[i] = i % 4 == 0 ? NAN : i % 4 == 1 ? INFINITY : i % 4 == 2 ? -INFINITY : 1.0f;
    for (size_t i = 1536; i < samples.size(); i++) samples[i] = 0.25f;
    std::vector<float> e = frame_energy(samples.data(), samples.size());
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0], 0.0f);
    EXPECT_FLOAT_EQ(e[1], 0.5f);
    EXPECT_FLOAT_EQ(e[2], 0.5f);  // a quarter of the squares are 1
    EXPECT_FLOAT_EQ(e[3], 0.25f);
    // A stream's pushes cut frames anywhere and give the same energies.
    for (size_t push : {1, 7, 511, 513, 4096}) {
        frame_energy_sum sum;
        std::vector<float> pushed;
        auto keep = [&](float x) { pushed.push_back(x); };
        for (size_t at = 0; at < samples.size(); at += push) sum.add(samples.data() + at, std::min(push, samples.size() - at), keep);
        sum.last(keep);
        EXPECT_EQ(pushed, e) << "pushes of " << push;
    }
}

// A stream may learn that a segment outlasts a piece's limit before the
// frame centred on that limit is whole: the cut waits for its energy rather
// than read it as silence. Here the limit past the start (8 ms) is that
// centre, 5008 ms, and the audio comes 10 ms at a time.
TEST(Settings, APieceWaitsForTheEnergyAtItsLimit) {
    Settings s;
    s.max_speech_s = 5;
    const int64_t length = 12000, step = 10;
    std::vector<float> pcm((size_t)length * 16);
    for (size_t i = 0; i < pcm.size(); i++) pcm[i] = i % 2 ? 0.5f : -0.5f;
    std::vector<live_event> events;
    settings_rule rule(s);
    rule.out = &events;
    for (int64_t t = step; t <= length; t += step) {
        rule.samples(pcm.data() + (t - step) * 16, (size_t)step * 16);
        rule.known_audio(t);
        rule.settle({true, 8, t});
    }
    rule.segment(8, length);
    rule.finish(length);
    std::vector<Segment> got;
    for (const live_event &e : events)
        if (!e.is_start) got.push_back({e.t0_ms, e.t1_ms});
    const std::vector<Segment> whole = apply_settings({{8, length}}, s, length, frame_energy(pcm.data(), pcm.size()));
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(whole[0].t1_ms, 1264);  // of equals the earliest
    EXPECT_EQ(text_of(got), text_of(whole));
}

// Talk that never pauses for the minimum silence, as a stream: 2.9 s runs
// 100 ms apart, each given as the engine gives it, 200 ms after its end,
// and told as certain once 250 ms of it are in. Each piece comes soon after
// the audio passes its limit, the energies held stay within about one
// limit, and the pieces are those of the whole recording at once.
TEST(Settings, ContinuousTalkComesInPiecesAsTheAudioPassesTheirLimits) {
    Settings s;
    s.min_silence_ms = 200;
    s.max_speech_s = 5;
    const int64_t limit = 5000, period = 3000, run = 2900, length = 180000, step = 32;
    auto level = [&](int64_t sample) { return sample / 16 % period < run ? (sample % 2 ? 0.5f : -0.5f) : 0.0f; };
    std::vector<float> pcm((size_t)length * 16);
    for (size_t i = 0; i < pcm.size(); i++) pcm[i] = level((int64_t)i);
    std::vector<Segment> runs;
    for (int64_t t0 = 0; t0 < length; t0 += period) runs.push_back({t0, std::min(length, t0 + run)});

    std::vector<live_event> events;
    settings_rule rule(s);
    rule.out = &events;
    std::vector<Segment> pieces;
    size_t given = 0, most_held = 0;
    for (int64_t t = step; t <= length; t += step) {
        rule.samples(pcm.data() + (t - step) * 16, (size_t)step * 16);
        rule.known_audio(t);
        for (; given < runs.size() && runs[given].t1_ms + 200 <= t; given++) rule.segment(runs[given].t0_ms, runs[given].t1_ms);
        lookahead ahead{false, INT64_MAX / 4, 0};
        if (given < runs.size()) {
            const Segment &next = runs[given];
            ahead = {t - next.t0_ms >= 250, next.t0_ms, std::min(t, next.t1_ms)};
        }
        events.clear();
        rule.settle(ahead);
        for (const live_event &e : events) {
            if (e.is_start) continue;
            pieces.push_back({e.t0_ms, e.t1_ms});
            EXPECT_LE(t - (e.t0_ms + limit), 250 + 100 + step) << e.t0_ms;
        }
        most_held = std::max(most_held, rule.held_frames());
    }
    EXPECT_GE(pieces.size(), runs.size() - 2) << "pieces held back to the end";
    EXPECT_LE(most_held, (size_t)((limit + 400) / 32 + 2));
    events.clear();
    for (; given < runs.size(); given++) rule.segment(runs[given].t0_ms, runs[given].t1_ms);
    rule.finish(length);
    for (const live_event &e : events)
        if (!e.is_start) pieces.push_back({e.t0_ms, e.t1_ms});
    EXPECT_GE(pieces.size(), (size_t)(length / limit));
    for (const Segment &x : pieces) EXPECT_LE(x.t1_ms - x.t0_ms, limit);
    EXPECT_EQ(text_of(pieces), text_of(apply_settings(runs, s, length, frame_energy(pcm.data(), pcm.size()))));
}

}  // namespace
