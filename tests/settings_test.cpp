// SPDX-License-Identifier: MIT
// quelt-segments' detection settings on the table of cases that the Python
// package's tests read too.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cmath>
#include <string>
#include <vector>

#include "settings.h"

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

TEST(Settings, SharedTableOfCases) {
    yyjson_read_err err;
    yyjson_doc *doc = yyjson_read_file(QUELT_SETTINGS_CASES, 0, nullptr, &err);
    ASSERT_NE(doc, nullptr) << err.msg;
    yyjson_val *cases = yyjson_obj_get(yyjson_doc_get_root(doc), "cases");
    ASSERT_GT(yyjson_arr_size(cases), 10u);
    size_t i, max;
    yyjson_val *c;
    yyjson_arr_foreach(cases, i, max, c) {
        SCOPED_TRACE(yyjson_get_str(yyjson_obj_get(c, "name")));
        yyjson_val *set = yyjson_obj_get(c, "settings");
        Settings s;
        s.min_silence_ms = yyjson_get_sint(yyjson_obj_get(set, "min_silence_ms"));
        s.min_speech_ms = yyjson_get_sint(yyjson_obj_get(set, "min_speech_ms"));
        s.pad_ms = yyjson_get_sint(yyjson_obj_get(set, "pad_ms"));
        s.max_speech_s = yyjson_get_num(yyjson_obj_get(set, "max_speech_s"));
        const int64_t duration = yyjson_get_sint(yyjson_obj_get(c, "duration_ms"));
        yyjson_val *energy = yyjson_obj_get(c, "energy");
        std::vector<float> frames((size_t)((duration + 31) / 32), (float)yyjson_get_num(yyjson_obj_get(energy, "level")));
        size_t k, kmax;
        yyjson_val *key, *value;
        yyjson_obj_foreach(yyjson_obj_get(energy, "frames"), k, kmax, key, value) {
            frames.at(std::stoul(yyjson_get_str(key))) = (float)yyjson_get_num(value);
        }
        std::vector<Segment> got = apply_settings(segments_of(yyjson_obj_get(c, "segments")), s, duration, frames);
        EXPECT_EQ(text_of(got), text_of(segments_of(yyjson_obj_get(c, "expected"))));
    }
    yyjson_doc_free(doc);
}

// The energy of a frame is its samples' RMS; a last, shorter frame counts
// only the samples it has.
TEST(Settings, FrameEnergy) {
    std::vector<float> samples(512 * 2 + 100, 0.0f);
    for (size_t i = 512; i < 1024; i++) samples[i] = i % 2 ? 0.5f : -0.5f;
    for (size_t i = 1024; i < samples.size(); i++) samples[i] = 0.25f;
    std::vector<float> e = frame_energy(samples.data(), samples.size());
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0], 0.0f);
    EXPECT_FLOAT_EQ(e[1], 0.5f);
    EXPECT_FLOAT_EQ(e[2], 0.25f);
}

}  // namespace
