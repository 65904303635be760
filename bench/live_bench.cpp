// SPDX-License-Identifier: MIT
// Prints the live companion's figures: how many streams fed 20 ms pushes
// in real time one core keeps up with, the memory a stream holds, a
// stream's cost against one batch call over the same audio, a push through
// the typed interface against the JSON one, and the peak memory of a 3-hour
// stream against a 3-minute one, with and without each segment's audio.
// Usage: live_bench (with OMP_THREAD_LIMIT=1, as ./dev bench runs it).
#include "quelt.h"
#include "quelt_core.h"
#include "quelt_live.h"
#include "proc_status.h"
#include "riff.h"

#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <time.h>
#include <unistd.h>

namespace {

using namespace riff_files;

const size_t k_push = 320;  // 20 ms at 16 kHz

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double thread_cpu_s() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

void quiet_log(enum ggml_log_level, const char *, void *) {}

// Speech with pauses: the sample recording, then a second of silence, over
// and over, each copy shifted so that no two line up alike.
std::vector<float> speech(const std::vector<float> &voice, double seconds, size_t shift) {
    std::vector<float> out;
    const size_t n = (size_t)(seconds * 16000);
    out.reserve(n);
    for (size_t i = 0; out.size() < n; i++) {
        size_t start = (shift + i * 1237) % voice.size();
        out.insert(out.end(), voice.begin() + (long)start, voice.end());
        out.insert(out.end(), 16000, 0.0f);
    }
    out.resize(n);
    return out;
}

quelt_live *open_stream(const std::string &model, const char *settings = nullptr) {
    char *error = nullptr;
    quelt_live *s = quelt_live_open(model.c_str(), settings, &error);
    if (!s) {
        fprintf(stderr, "live_bench: %s\n", error ? error : "out of memory");
        exit(1);
    }
    return s;
}

void push(quelt_live *s, const float *samples, size_t n) { quelt_free_string(quelt_live_push(s, samples, n)); }

// Feeds n streams one 20 ms push each every 20 ms of wall time for the
// seconds given, on this thread; the most that any stream fell behind the
// clock, in ms.
double real_time_lag_ms(const std::string &model, const std::vector<float> &audio, int n, double seconds,
                        double *cpu_share) {
    // Streams start at moments of their own, so their windows fall due in
    // different pushes, as those of callers who came at different times.
    std::vector<quelt_live *> streams;
    for (int i = 0; i < n; i++) {
        streams.push_back(open_stream(model));
        push(streams.back(), audio.data(), (size_t)(i * 53) % 512);
    }
    const double start = now_s(), cpu0 = thread_cpu_s();
    double worst = 0;
    const size_t rounds = (size_t)(seconds * 50);
    for (size_t r = 0; r < rounds; r++) {
        const double due = start + (double)r * 0.020;
        while (now_s() < due) std::this_thread::sleep_for(std::chrono::microseconds(200));
        for (int i = 0; i < n; i++) {
            const size_t at = ((size_t)i * 7919 * k_push + r * k_push) % (audio.size() - k_push);
            push(streams[(size_t)i], audio.data() + at, k_push);
        }
        worst = std::max(worst, (now_s() - due) * 1000);
    }
    *cpu_share = (thread_cpu_s() - cpu0) / (now_s() - start);
    for (quelt_live *s : streams) quelt_live_close(s);
    return worst;
}

// In a process of its own (a child's peak would count its parent's): n
// streams, each fed the seconds given in 20 ms pushes; prints the resident
// memory before the streams, after them, and at its peak, in kB.
int measure_memory(const std::string &model, const std::vector<float> &voice, int n, double seconds) {
    const long before = status_kb("VmRSS:");
    std::vector<quelt_live *> streams;
    for (int i = 0; i < n; i++) streams.push_back(open_stream(model, "{\"pad_ms\":100,\"max_speech_s\":30}"));
    const double block = 10;  // made ten seconds at a time, so that the audio is not held
    for (double done = 0; done < seconds; done += block) {
        const std::vector<float> chunk = speech(voice, std::min(block, seconds - done), (size_t)done);
        for (quelt_live *s : streams)
            for (size_t at = 0; at < chunk.size(); at += k_push) push(s, chunk.data() + at, std::min(k_push, chunk.size() - at));
    }
    const long after = status_kb("VmRSS:");
    for (quelt_live *s : streams) {
        quelt_free_string(quelt_live_finish(s));
        quelt_live_close(s);
    }
    printf("%ld %ld %ld\n", before, after, status_kb("VmHWM:"));
    return 0;
}

// The same for one stream of the typed interface that keeps each
// segment's audio, with the settings given.
int measure_audio_memory(const std::string &model, const std::vector<float> &voice, double seconds, double max_speech_s) {
    const long before = status_kb("VmRSS:");
    quelt_core_settings settings;
    quelt_core_settings_default(&settings);
    settings.audio = 1;
    settings.pad_ms = 100;
    settings.max_speech_s = max_speech_s;
    quelt_core_model *m = quelt_core_model_open(model.c_str());
    quelt_core_stream *s = quelt_core_stream_open(m, 16000, 1, &settings);
    quelt_core_event events[64];
    size_t most = 0;
    for (double done = 0; done < seconds; done += 10) {
        const std::vector<float> chunk = speech(voice, std::min(10.0, seconds - done), (size_t)done);
        for (size_t at = 0; at < chunk.size(); at += k_push) {
            int n = quelt_core_stream_push(s, chunk.data() + at, std::min(k_push, chunk.size() - at) * 4, QUELT_CORE_F32LE,
                                           events, 64);
            for (int i = 0; i < n; i++) most = std::max(most, events[i].n_audio);
        }
    }
    const long after = status_kb("VmRSS:");
    quelt_core_stream_finish(s, events, 64);
    quelt_core_stream_close(s);
    quelt_core_model_close(m);
    printf("%ld %ld %ld %zu\n", before, after, status_kb("VmHWM:"), most);
    return 0;
}

// Runs measure_memory (or, with audio, measure_audio_memory) in a fresh
// process: before, after and peak, in kB (and the longest clip, in samples).
std::vector<long> memory_of(int n, double seconds, double audio_max_speech_s = -1) {
    const std::string command =
        "/proc/" + std::to_string(getpid()) + "/exe " +
        (audio_max_speech_s < 0 ? "--memory " + std::to_string(n)
                                : "--audio-memory " + std::to_string(audio_max_speech_s)) +
        " " + std::to_string(seconds);
    std::vector<long> out(4, 0);
    FILE *p = popen(command.c_str(), "r");
    if (!p || fscanf(p, "%ld %ld %ld %ld", &out[0], &out[1], &out[2], &out[3]) < 3)
        fprintf(stderr, "live_bench: %s failed\n", command.c_str());
    if (p) pclose(p);
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    const char *shared = getenv("QUELT_SHARED_DIR");
    const std::string dir = shared && *shared ? shared : QUELT_SHARED_DIR;
    const std::string model = dir + "/models/ggml-silero-v6.2.0.bin";
    whisper_log_set(quiet_log, nullptr);
    if (quelt_load(model.c_str()) != 0) {
        fprintf(stderr, "live_bench: %s\n", quelt_last_error());
        return 1;
    }
    bytes pcm16 = wav_data_bytes(dir + "/audio/jfk.wav");
    std::vector<float> voice(pcm16.size() / 2);
    for (size_t i = 0; i < voice.size(); i++) voice[i] = (float)(int16_t)(pcm16[2 * i] | pcm16[2 * i + 1] << 8) / 32768.0f;
    if (argc == 4 && strcmp(argv[1], "--memory") == 0) return measure_memory(model, voice, atoi(argv[2]), atof(argv[3]));
    if (argc == 4 && strcmp(argv[1], "--audio-memory") == 0)
        return measure_audio_memory(model, voice, atof(argv[3]), atof(argv[2]));
    const char *limit = getenv("OMP_THREAD_LIMIT");
    printf("live streams, one engine thread each (OMP_THREAD_LIMIT=%s)\n", limit ? limit : "unset");

    // The cost of a stream against one batch call, on one core.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    sched_setaffinity(0, sizeof one, &one);
    const std::vector<float> ten = speech(voice, 600, 0);
    double batch = 1e9, t0;
    for (int i = 0; i < 2; i++) {  // the better of two: the first also warms up
        t0 = thread_cpu_s();
        quelt_free_string(quelt_segments_pcm(ten.data(), (int)ten.size()));
        batch = std::min(batch, thread_cpu_s() - t0);
    }
    quelt_live *s = open_stream(model);
    t0 = thread_cpu_s();
    for (size_t at = 0; at < ten.size(); at += k_push) push(s, ten.data() + at, std::min(k_push, ten.size() - at));
    quelt_free_string(quelt_live_finish(s));
    const double live = thread_cpu_s() - t0;
    quelt_live_close(s);
    printf("10 min of speech: one batch call %.2f s CPU, a stream in 20 ms pushes %.2f s: %.2fx (target <= 1.3)\n",
           batch, live, live / batch);
    // The same pushes through the typed interface, with no JSON.
    quelt_core_model *core = quelt_core_model_open(model.c_str());
    quelt_core_stream *typed = quelt_core_stream_open(core, 16000, 1, nullptr);
    quelt_core_event events[64];
    t0 = thread_cpu_s();
    for (size_t at = 0; at < ten.size(); at += k_push)
        quelt_core_stream_push(typed, ten.data() + at, std::min(k_push, ten.size() - at) * 4, QUELT_CORE_F32LE, events, 64);
    quelt_core_stream_finish(typed, events, 64);
    const double typed_s = thread_cpu_s() - t0;
    quelt_core_stream_close(typed);
    quelt_core_model_close(core);
    printf("the same pushes through the typed interface: %.2f s CPU, the JSON one's %.2f s (%.1f us a push less)\n",
           typed_s, live, (live - typed_s) / (double)(ten.size() / k_push) * 1e6);

    // Streams a core: from the cost, then checked against the clock.
    const int estimate = (int)(600 / live);
    const std::vector<float> audio = speech(voice, 120, 0);
    int kept = 0;
    for (int n = estimate; n > 0 && !kept; n = n * 9 / 10) {
        double busy = 0;
        const double lag = real_time_lag_ms(model, audio, n, 10, &busy);
        printf("  %d streams in real time for 10 s on CPU 0: the most behind %.1f ms%s, the core %.0f %% busy\n", n,
               lag, lag <= 32 ? "" : " (more than a window)", busy * 100);
        if (lag <= 32) kept = n;
    }
    printf("streams that one core keeps up with, 20 ms pushes: %d (target >= 120)\n", kept);

    // Memory a stream: 64 streams, a minute each.
    const std::vector<long> many = memory_of(64, 60);
    printf("memory a stream: %.2f MB (64 streams, a minute each; target <= 3.5)\n", (many[1] - many[0]) / 1024.0 / 64);

    // Flat memory: three hours against three minutes, with a maximum
    // length whose split reads the frames' energies.
    const std::vector<long> brief = memory_of(1, 180), hours = memory_of(1, 3 * 3600);
    printf("peak memory, a 3-hour stream %.1f MB, a 3-minute one %.1f MB: %+.2f MB (target within 2)\n",
           hours[2] / 1024.0, brief[2] / 1024.0, (hours[2] - brief[2]) / 1024.0);
    // Each segment's audio, kept until its segment is final: bounded by
    // the maximum length, or by the longest segment without one.
    const std::vector<long> capped = memory_of(1, 1800, 30), open_ended = memory_of(1, 1800, 0),
                            short_one = memory_of(1, 180, 30);
    printf("peak memory, a 30-minute stream with segment audio: %.1f MB with max_speech_s 30 (a 3-minute one %.1f MB; "
           "longest clip %.1f s), %.1f MB without a maximum (longest clip %.1f s)\n",
           capped[2] / 1024.0, short_one[2] / 1024.0, capped[3] / 16000.0, open_ended[2] / 1024.0, open_ended[3] / 16000.0);
    quelt_unload();
    return 0;
}
