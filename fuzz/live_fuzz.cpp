// SPDX-License-Identifier: MIT
// Fuzzes the live companion: the input's first bytes choose the settings
// and how the rest, taken as float samples (NaN and infinities included),
// is cut into pushes. Every answer is a whole events or error document, and
// the final segments are those of one call over the same samples, with the
// hosts' settings rule applied.
#include "fuzz_common.h"

#include <string>
#include <vector>

#include "quelt_live.h"
#include "settings.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (quelt_load(fuzz_model_path()) != 0) {
        fprintf(stderr, "live_fuzz: %s\n", quelt_last_error());
        abort();
    }
    return 0;
}

// The segments of the events documents, as a result document's array.
static void add_segments(const char *doc, std::string *segments, std::vector<Segment> *list) {
    if (strncmp(doc, "{\"events\":[", 11) != 0) {
        if (strncmp(doc, "{\"error\":\"", 10) != 0) abort();
        return;
    }
    for (const char *p = doc; (p = strstr(p, "{\"t0_ms\":")); p++) {
        const char *end = strchr(p, '}');
        if (!end) abort();
        if (!segments->empty()) *segments += ",";
        segments->append(p, (size_t)(end - p + 1));
        long long a, b;
        if (sscanf(p, "{\"t0_ms\":%lld,\"t1_ms\":%lld}", &a, &b) != 2) abort();
        list->push_back({a, b});
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const uint32_t seed = (uint32_t)data[0] | (uint32_t)data[1] << 8 | (uint32_t)data[2] << 16 | (uint32_t)data[3] << 24;
    std::vector<float> samples((size - 4) / sizeof(float));
    if (!samples.empty()) memcpy(samples.data(), data + 4, samples.size() * sizeof(float));
    // Every rule at limits the short inputs reach.
    static const struct {
        const char *json;
        Settings settings;
    } table[4] = {{nullptr, {}},
                  {"{\"min_silence_ms\":400,\"min_speech_ms\":300}", {400, 300, 0, 0}},
                  {"{\"pad_ms\":250}", {0, 0, 250, 0}},
                  {"{\"min_silence_ms\":150,\"pad_ms\":90,\"max_speech_s\":1}", {150, 0, 90, 1}}};
    const auto &choice = table[seed >> 30];
    quelt_live *s = quelt_live_open(fuzz_model_path(), choice.json, nullptr);
    if (!s) abort();
    std::string segments;
    std::vector<Segment> list;
    bool refused = false;
    uint32_t state = seed | 1;
    for (size_t at = 0; at < samples.size();) {
        state = state * 1103515245u + 12345u;
        size_t n = std::min<size_t>(samples.size() - at, (state >> 16) % 1100);
        char *doc = quelt_live_push(s, samples.data() + at, n);
        if (!doc) abort();
        refused |= strncmp(doc, "{\"error\":", 9) == 0;
        add_segments(doc, &segments, &list);
        quelt_free_string(doc);
        at += n;
    }
    char *doc = quelt_live_finish(s);
    if (!doc) abort();
    add_segments(doc, &segments, &list);
    quelt_free_string(doc);
    quelt_live_close(s);
    // NaN and infinities go to the engine as in one call, so unless the
    // engine failed the stream answers as one call does.
    if (!refused && !samples.empty()) {
        char *batch = quelt_segments_pcm(samples.data(), (int)samples.size());
        if (!batch) abort();
        if (!choice.json && strcmp(batch, ("{\"segments\":[" + segments + "]}").c_str()) != 0) abort();
        std::vector<Segment> raw;
        for (const char *p = batch; (p = strstr(p, "{\"t0_ms\":")); p++) {
            long long a, b;
            if (sscanf(p, "{\"t0_ms\":%lld,\"t1_ms\":%lld}", &a, &b) != 2) abort();
            raw.push_back({a, b});
        }
        quelt_free_string(batch);
        const std::vector<float> energy = frame_energy(samples.data(), samples.size());
        if (!(apply_settings(raw, choice.settings, duration_ms((double)samples.size() / 16000.0), energy) == list))
            abort();
    }
    return 0;
}
