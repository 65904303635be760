// SPDX-License-Identifier: MIT
// Shared helpers of the tests: paths of the real models and recordings, the
// engine's own command-line tool as an oracle, and document helpers.
#ifndef QUELT_TESTS_SUPPORT_H
#define QUELT_TESTS_SUPPORT_H

#include <gtest/gtest.h>

#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "quelt.h"
#include "riff.h"

using riff_files::le32;
using riff_files::read_bytes;
using riff_files::wav_data_bytes;
using riff_files::write_bytes;

using segment_list = std::vector<std::pair<int64_t, int64_t>>;

inline std::string shared_path(const std::string &rel) {
    const char *dir = getenv("QUELT_SHARED_DIR");
    return std::string(dir && *dir ? dir : QUELT_SHARED_DIR) + "/" + rel;
}

inline std::string model_v6() { return shared_path("models/ggml-silero-v6.2.0.bin"); }
inline std::string model_v5() { return shared_path("models/ggml-silero-v5.1.2.bin"); }
inline std::string jfk_wav() { return shared_path("audio/jfk.wav"); }

// This process's peak resident memory so far, in KiB.
inline long peak_rss_kib() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

inline bool file_exists(const std::string &path) { return std::ifstream(path).good(); }

inline bool under_ci() {
    const char *ci = getenv("CI");
    return ci && strcmp(ci, "true") == 0;
}

// Real fixtures are required in CI and optional elsewhere.
#define REQUIRE_FILE(path)                                                        \
    do {                                                                          \
        if (!file_exists(path)) {                                                 \
            if (under_ci()) FAIL() << "missing fixture " << (path);               \
            GTEST_SKIP() << "missing fixture " << (path) << " (not under CI)";    \
        }                                                                         \
    } while (0)

// Takes ownership of a returned document.
// Tests that run with the model loaded, and unload it after.
class ModelLoaded : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_FILE(model_v6());
        ASSERT_EQ(quelt_load(model_v6().c_str()), 0);
    }
    void TearDown() override { quelt_unload(); }
};

inline std::string take(char *doc) {
    std::string s = doc ? doc : "(null)";
    quelt_free_string(doc);
    return s;
}

inline std::string error_doc(const std::string &message) { return "{\"error\":\"" + message + "\"}"; }

inline const std::string k_no_model = "no VAD model loaded \xE2\x80\x94 call quelt_load first";

inline std::string segments_doc(const segment_list &segs) {
    std::string s = "{\"segments\":[";
    for (size_t i = 0; i < segs.size(); i++) {
        if (i) s += ",";
        s += "{\"t0_ms\":" + std::to_string(segs[i].first) + ",\"t1_ms\":" +
             std::to_string(segs[i].second) + "}";
    }
    return s + "]}";
}

// The samples of a mono PCM16 WAV file as floats.
inline std::vector<float> read_pcm16_samples(const std::string &path) {
    std::vector<unsigned char> b = wav_data_bytes(path);
    std::vector<float> out;
    for (size_t i = 0; i + 1 < b.size(); i += 2) out.push_back((float)(int16_t)(b[i] | b[i + 1] << 8) / 32768.0f);
    return out;
}

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

// A folder of this process's own, removed when it exits.
inline std::string temp_dir() {
    static char dir[64] = "";
    if (!dir[0]) {
        snprintf(dir, sizeof dir, "/tmp/quelt-test-XXXXXX");
        if (!mkdtemp(dir)) {
            snprintf(dir, sizeof dir, "/tmp");
            return dir;
        }
        atexit([] { nftw(dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS); });
    }
    return dir;
}

// Segments that the engine's own tool finds in a WAV file with its default
// parameters, converted from hundredths of a second to milliseconds.
inline segment_list oracle_segments(const std::string &model, const std::string &wav) {
    std::string cmd = std::string("'") + QUELT_VAD_TOOL + "' -np -vm '" + model + "' -f '" + wav +
                      "' 2>/dev/null";
    segment_list segs;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return segs;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        int i;
        double t0, t1;
        if (sscanf(line, "Speech segment %d: start = %lf, end = %lf", &i, &t0, &t1) == 3)
            segs.emplace_back(llround(t0 * 10), llround(t1 * 10));
    }
    pclose(p);
    return segs;
}

#define REQUIRE_TOOL()                                                                    \
    do {                                                                                  \
        if (!file_exists(QUELT_VAD_TOOL)) {                                               \
            if (under_ci()) FAIL() << "missing tool whisper-vad-speech-segments";         \
            GTEST_SKIP() << "missing tool whisper-vad-speech-segments (not under CI)";    \
        }                                                                                 \
    } while (0)

#endif
