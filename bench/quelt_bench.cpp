// SPDX-License-Identifier: MIT
// Prints the library's speed and memory figures on a long recording made of
// real speech: conversion throughput, the library's overhead over the
// engine alone, the rise of peak memory over one call, and eight threads
// segmenting at once, a CPU-confined process, and quelt-segments on MP3
// and FLAC files. Usage: quelt_bench [MINUTES] (default 10).
#include "internal.h"
#include "quelt.h"
#include "proc_status.h"
#include "riff.h"

#include "quelt_core.h"

#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace riff_files;

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Median wall time of reps runs after one warm-up run.
double median_time(int reps, const std::function<void()> &run) {
    run();
    std::vector<double> t;
    for (int i = 0; i < reps; i++) {
        double t0 = now_s();
        run();
        t.push_back(now_s() - t0);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::vector<float> to_float(const bytes &pcm16) {
    std::vector<float> out(pcm16.size() / 2);
    convert_pcm16(pcm16.data(), out.data(), out.size());
    return out;
}

// The engine alone: detection and segment extraction, called directly.
double engine_time(whisper_vad_context *vctx, const std::vector<float> &pcm) {
    double t0 = now_s();
    whisper_vad_detect_speech(vctx, pcm.data(), (int)pcm.size());
    whisper_vad_segments *segs = whisper_vad_segments_from_probs(vctx, whisper_vad_default_params());
    whisper_vad_free_segments(segs);
    return now_s() - t0;
}

void *huge_buffer(size_t size) {
    const size_t huge = size_t{2} << 20;
    size_t rounded = (size + huge - 1) / huge * huge;
    void *p = aligned_alloc(huge, rounded);
    madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

void quiet_log(ggml_log_level, const char *, void *) {}

// Run in a process of its own confined to CPU 0 (as under taskset -c 0):
// the engine with the thread count of the online processors, as before the
// count followed the usable CPUs, against the library's own load.
int confined_run(const std::string &model, const std::vector<std::string> &wavs) {
    whisper_log_set(quiet_log, nullptr);
    if (quelt_load(model.c_str()) != 0) return 1;  // also loads the CPU backend
    whisper_vad_context_params params = whisper_vad_default_context_params();
    params.n_threads = vad_thread_count((int)sysconf(_SC_NPROCESSORS_ONLN));
    params.use_gpu = false;
    whisper_vad_context *vctx = whisper_vad_init_from_file_with_params(model.c_str(), params);
    if (!vctx) return 1;
    for (const std::string &wav : wavs) {
        char msg[512];
        int n = 0;
        float *pcm = read_wav_samples(wav.c_str(), &n, msg, sizeof msg);
        if (!pcm) return 1;
        std::vector<float> samples(pcm, pcm + n);
        free(pcm);
        double before = engine_time(vctx, samples);
        double after = median_time(3, [&] { free(quelt_segments_file(wav.c_str())); });
        printf("taskset -c 0, %.1f s of audio: %d engine threads %.3f s, the library's count (%d) %.3f s: %.1fx faster\n",
               n / 16000.0, params.n_threads, before, engine_thread_count(), after, before / after);
    }
    whisper_vad_free(vctx);
    quelt_unload();
    return 0;
}

// The same program, re-run confined to CPU 0: a fresh process, so that
// OpenMP starts its threads there.
void run_confined(const char *self, const std::string &model, const std::vector<std::string> &wavs) {
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(0, &set);
        sched_setaffinity(0, sizeof set, &set);
        std::vector<const char *> args = {self, "--confined", model.c_str()};
        for (const std::string &w : wavs) args.push_back(w.c_str());
        args.push_back(nullptr);
        execv("/proc/self/exe", (char *const *)args.data());
        _exit(127);
    }
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
}

int shell(const std::string &cmd) { return system(cmd.c_str()); }

// The length of a 16 kHz PCM16 WAV file made here, from its size.
double shell_seconds(const std::string &wav) {
    struct stat st;
    return stat(wav.c_str(), &st) == 0 ? (double)(st.st_size - 44) / 32000.0 : 0;
}

// Wall and CPU seconds of a shell command (its children's CPU time).
struct timed {
    double wall, cpu;
};

timed time_shell(const std::string &cmd) {
    rusage before, after;
    getrusage(RUSAGE_CHILDREN, &before);
    double t0 = now_s();
    shell(cmd);
    double wall = now_s() - t0;
    getrusage(RUSAGE_CHILDREN, &after);
    auto secs = [](const timeval &t) { return (double)t.tv_sec + t.tv_usec / 1e6; };
    double cpu = secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
    return {wall, cpu};
}

// Processes that spin on every CPU, as other work on a shared machine
// does; ended with the object.
class BusyLoops {
  public:
    explicit BusyLoops(int n) {
        for (int i = 0; i < n; i++) {
            pid_t p = fork();
            if (p == 0) {
                volatile unsigned long spins = 0;
                for (;;) spins = spins + 1;
            }
            if (p > 0) pids_.push_back(p);
        }
    }
    ~BusyLoops() {
        for (pid_t p : pids_) kill(p, SIGKILL);
        for (pid_t p : pids_) waitpid(p, nullptr, 0);
    }

  private:
    std::vector<pid_t> pids_;
};

// The default runs on an idle machine and beside 45 busy loops: one engine
// thread a process keeps them usable where spinning engine threads stall.
void bench_busy(const std::string &cli, const std::string &long_wav, const std::string &mp3s) {
    const char *jfk_dir = getenv("QUELT_SHARED_DIR");
    const std::string jfk = std::string("'") + (jfk_dir && *jfk_dir ? jfk_dir : QUELT_SHARED_DIR) + "/audio/jfk.wav'";
    struct run_case {
        const char *name;
        std::string args;
    } cases[] = {
        {"jfk.wav", jfk},
        {"jfk.wav, --threads 4", "--threads 4 " + jfk},
        {"-j 2 over jfk.wav twice", "-j 2 " + jfk + " " + jfk},
        {"one file of 600 s", long_wav},
        {"32 two-minute MP3 files", "-f jsonl" + mp3s},
    };
    const int loops = 45;
    for (const run_case &c : cases) {
        const double idle = time_shell(cli + c.args + " >/dev/null").wall;
        double busy;
        {
            BusyLoops load(loops);
            busy = time_shell("timeout 300 " + cli + c.args + " >/dev/null").wall;
        }
        printf("busy machine, %s: idle %.2f s, beside %d busy loops %.2f s: %.1fx%s\n", c.name, idle, loops, busy,
               busy / idle, busy >= 299 ? " (stopped at 300 s)" : "");
    }
}

// quelt-segments on recordings as people have them: decoding and
// resampling speed for MP3, FLAC and AAC at 44.1 kHz stereo; one long
// file at several engine thread counts; and a batch of 32 two-minute MP3
// files at -j 1 and by default (a worker per usable CPU).
void bench_tool(const std::string &tmp, const std::string &model, const std::string &wav16k) {
    const std::string stereo = tmp + "/two-min-44k.wav", mp3 = tmp + "/two-min.mp3", flac = tmp + "/two-min.flac",
                      aac = tmp + "/two-min.m4a";
    if (shell("sox '" + wav16k + "' -r 44100 -c 2 '" + stereo + "' trim 0 120 && lame --quiet '" + stereo + "' '" + mp3 +
              "' && flac -s -f '" + stereo + "' -o '" + flac + "' && ffmpeg -loglevel error -y -i '" + stereo +
              "' -c:a aac '" + aac + "'") != 0) {
        printf("decoding: sox, lame, flac and ffmpeg are needed\n");
        return;
    }
    for (const std::string &path : {mp3, flac, aac}) {
        double seconds = 0;
        double t = median_time(5, [&] {
            quelt_core_source *s = quelt_core_source_open_path(path.c_str(), nullptr);
            std::vector<float> out(1 << 16);
            while (quelt_core_source_read(s, out.data(), out.size(), QUELT_CORE_MONO_16K) > 0) {
            }
            seconds = quelt_core_source_seconds(s);
            quelt_core_source_close(s);
        });
        printf("decode + resample to 16 kHz mono, %s: %.0fx real time (%.1f s of audio in %.3f s)%s\n",
               path.substr(path.rfind('.')).c_str(), seconds / t, seconds, t,
               path == aac ? "" : " (target: at least 735x for MP3, 797x for FLAC)");
    }
    const std::string cli = std::string("env -u OMP_THREAD_LIMIT -u OMP_WAIT_POLICY '") + QUELT_CLI +
                            "' --no-progress -m '" + model + "' ";
    const std::string wav = "'" + wav16k + "'";
    for (const char *threads : {"--threads 4 ", "--threads 8 ", ""}) {
        timed t = time_shell(cli + threads + wav + " >/dev/null");
        printf("quelt-segments, one file of %.0f s, %s: %.2f s wall, %.2f s CPU\n", shell_seconds(wav16k),
               *threads ? std::string(threads, strlen(threads) - 1).c_str() : "default (one engine thread)", t.wall,
               t.cpu);
    }
    std::string files;
    for (int i = 0; i < 32; i++) {
        std::string copy = tmp + "/batch" + std::to_string(i) + ".mp3";
        shell("cp '" + mp3 + "' '" + copy + "'");
        files += " '" + copy + "'";
    }
    timed one = time_shell(cli + "-j 1 -f jsonl" + files + " >/dev/null");
    printf("quelt-segments, 32 two-minute MP3 files, -j 1: %.2f s wall\n", one.wall);
    for (const char *jobs : {"-j 4 ", "-j 8 ", ""}) {
        timed t = time_shell(cli + jobs + "-f jsonl" + files + " >/dev/null");
        printf("quelt-segments, 32 two-minute MP3 files, %s: %.2f s wall, %.1fx the speed of -j 1%s\n",
               *jobs ? std::string(jobs, strlen(jobs) - 1).c_str() : "default", t.wall, one.wall / t.wall,
               *jobs ? "" : " (target >= 10)");
    }
    bench_busy(cli, wav, files);
    shell("rm -f '" + tmp + "'/batch*.mp3 '" + stereo + "' '" + mp3 + "' '" + flac + "' '" + aac + "'");
}

}  // namespace

int main(int argc, char **argv) {
    const char *shared = getenv("QUELT_SHARED_DIR");
    std::string dir = shared && *shared ? shared : QUELT_SHARED_DIR;
    std::string model = dir + "/models/ggml-silero-v6.2.0.bin";
    if (argc > 2 && strcmp(argv[1], "--confined") == 0)
        return confined_run(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    double minutes = argc > 1 ? atof(argv[1]) : 10.0;
    whisper_log_set(quiet_log, nullptr);

    // A long recording of real speech: the sample recording over and over,
    // each copy shifted so that no two windows line up alike.
    if (quelt_load(model.c_str()) != 0) {
        fprintf(stderr, "quelt_bench: %s\n", quelt_last_error());
        return 1;
    }
    bytes voice = wav_data_bytes(dir + "/audio/jfk.wav");
    if (voice.size() < 2) {
        fprintf(stderr, "quelt_bench: no samples in %s/audio/jfk.wav\n", dir.c_str());
        return 1;
    }
    const size_t n_bytes = (size_t)(minutes * 60 * 16000) * 2;
    auto recording = [&](size_t shift) {
        bytes pcm16;
        pcm16.reserve(n_bytes);
        for (size_t i = 0; pcm16.size() < n_bytes; i++) {
            size_t start = (shift + i * 2 * 1237) % voice.size() & ~(size_t)1;
            pcm16.insert(pcm16.end(), voice.begin() + (long)start, voice.end());
        }
        pcm16.resize(n_bytes);
        return pcm16;
    };
    char tmpl[] = "/tmp/quelt-bench-XXXXXX";
    std::string tmp = mkdtemp(tmpl);
    std::vector<std::string> files;
    std::vector<std::vector<float>> samples;
    for (int i = 0; i < 8; i++) {
        bytes pcm16 = recording((size_t)i * 4001 * 2);
        files.push_back(tmp + "/speech" + std::to_string(i) + ".wav");
        write_bytes(files.back(), riff({fmt(), data(pcm16)}));
        samples.push_back(to_float(pcm16));
    }
    const size_t n_samples = samples[0].size();
    const size_t file_size = 44 + n_samples * 2;
    printf("recording: %.1f min of speech, %zu samples, %.1f MB file; %u online processors\n", minutes,
           n_samples, file_size / 1e6, (unsigned)sysconf(_SC_NPROCESSORS_ONLN));

    // Peak memory first, while the process holds nothing large of its own
    // making but the samples kept for the other measurements.
    free(quelt_segments_file(files[0].c_str()));
    long rss_before = status_kb("VmRSS:");
    reset_peak_rss();
    char *doc = quelt_segments_file(files[0].c_str());
    long peak = status_kb("VmHWM:");
    std::string reference = doc ? doc : "";
    free(doc);
    double rise_mb = (peak - rss_before) / 1024.0;
    double floor_mb = (file_size + 4.0 * n_samples) / (1024.0 * 1024.0);
    printf("peak memory rise over one call: %.1f MiB; file + 4 B/sample = %.1f MiB; excess %.1f MiB (target <= 5)\n",
           rise_mb, floor_mb, rise_mb - floor_mb);

    // Into buffers laid out as the library's own: huge-page advised.
    bytes pcm16 = recording(0);
    unsigned char *in = (unsigned char *)huge_buffer(pcm16.size());
    float *out = (float *)huge_buffer(n_samples * sizeof(float));
    memcpy(in, pcm16.data(), pcm16.size());
    double conv = median_time(21, [&] { convert_pcm16(in, out, n_samples); });
    printf("PCM16 to float, one core: %.2f GB/s of input (target >= 8)\n", pcm16.size() / conv / 1e9);
    free(in);
    free(out);

    whisper_vad_context_params params = whisper_vad_default_context_params();
    params.n_threads = vad_thread_count((int)sysconf(_SC_NPROCESSORS_ONLN));
    params.use_gpu = false;
    whisper_vad_context *vctx = whisper_vad_init_from_file_with_params(model.c_str(), params);
    if (!vctx) {
        fprintf(stderr, "quelt_bench: the engine cannot load %s\n", model.c_str());
        return 1;
    }
    // Interleaved, so that drift of the machine's speed hits both alike.
    std::vector<double> lib, eng;
    for (int i = 0; i < 7; i++) {
        double t0 = now_s();
        free(quelt_segments_file(files[0].c_str()));
        lib.push_back(now_s() - t0);
        eng.push_back(engine_time(vctx, samples[0]));
    }
    std::sort(lib.begin(), lib.end());
    std::sort(eng.begin(), eng.end());
    double l = lib[lib.size() / 2], e = eng[eng.size() / 2];
    // The end-to-end difference is within the engine's own jitter, so the
    // library's own work (read, checks, conversion) is also timed apart.
    double own = median_time(7, [&] {
        char msg[512];
        int n = 0;
        free(read_wav_samples(files[0].c_str(), &n, msg, sizeof msg));
    });
    printf("quelt_segments_file %.3f s, engine alone %.3f s: ratio %.4f\n", l, e, l / e);
    printf("library's own work (read, checks, conversion) %.1f ms: %.2f %% of the engine's time (target < 0.5 %%)\n",
           own * 1e3, 100.0 * own / e);

    double engine_sum = 0;
    for (const std::vector<float> &s : samples) engine_sum += engine_time(vctx, s);
    whisper_vad_free(vctx);
    std::vector<std::thread> threads;
    std::vector<std::string> docs(files.size());
    double t0 = now_s();
    for (size_t i = 0; i < files.size(); i++)
        threads.emplace_back([&, i] {
            char *d = quelt_segments_file(files[i].c_str());
            docs[i] = d ? d : "";
            free(d);
        });
    for (std::thread &t : threads) t.join();
    double wall = now_s() - t0;
    printf("8 threads, 8 files at once: %.3f s wall, engine times sum to %.3f s: ratio %.3f (target <= 1.02)\n",
           wall, engine_sum, wall / engine_sum);

    run_confined(argv[0], model, {dir + "/audio/jfk.wav", files[0]});
    bench_tool(tmp, model, files[0]);

    bool ok = docs[0] == reference && reference.find("t0_ms") != std::string::npos;
    for (const std::string &f : files) unlink(f.c_str());
    rmdir(tmp.c_str());
    quelt_unload();
    if (!ok) fprintf(stderr, "quelt_bench: the threaded answer differs from the single one\n");
    return ok ? 0 : 1;
}
