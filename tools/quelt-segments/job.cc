// SPDX-License-Identifier: MIT
#include "job.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ggml.h>
#include <whisper.h>

#include "clips.h"
#include "decode.h"
#include "files.h"
#include "formats.h"
#include "headers.h"
#include "quelt.h"
#include "svg.h"

namespace {

void quiet_log(enum ggml_log_level, const char *, void *) {}

// The library's document; it returns none only when even its error
// document cannot be written, as for a message that is not valid UTF-8.
std::string library_answer(char *doc) {
    if (!doc) return error_document(quelt_last_error());
    std::string out = doc;
    quelt_free_string(doc);
    return out;
}

std::string samples_answer(const std::vector<float> &samples) {
    return library_answer(quelt_segments_pcm(samples.data(), (int)samples.size()));
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

std::string decode_error(const std::string &name, const std::string &reason) {
    return error_document("cannot decode " + name + ": " + reason);
}

void set_engine_log(bool verbose) {
    if (verbose) return;
    whisper_log_set(quiet_log, nullptr);
    ggml_log_set(quiet_log, nullptr);
}

namespace {

JobResult segment(const JobSetup &setup, const Task &task, const std::function<void(double)> &decoded) {
    JobResult r;
    const std::string &name = task.name;
    if (task.path.find('\0') != std::string::npos) {  // from a list: the system would cut it short
        r.doc = error_document(name + ": a path cannot hold a NUL byte");
        return r;
    }
    if (task.is_stdin) {
        struct stat st;
        if (stat(task.path.c_str(), &st) != 0) r.doc = error_document("cannot read standard input");
        else if (st.st_size == 0) r.doc = error_document("standard input is empty");
        if (!r.doc.empty()) return r;
    }
    if (setup.strict && setup.format != Format::svg) {
        r.doc = library_answer(quelt_segments_file(task.path.c_str()));
        return r;
    }
    // Non-blocking, so that a FIFO without a writer cannot hang the run.
    Fd fd(open(task.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        r.doc = error_document("cannot open " + name + ": " + errno_text(errno));
        return r;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        const char *what = S_ISDIR(st.st_mode) ? "is a folder" : S_ISREG(st.st_mode) ? "is empty" : "is not a regular file";
        r.doc = error_document(name + " " + what);
        return r;
    }

    const bool need_samples = setup.format == Format::svg || setup.settings.max_speech_s > 0;
    int64_t n_samples = 0;
    Audio audio;
    if (setup.strict || is_library_wav(FdBytes(fd.get(), (uint64_t)st.st_size), &n_samples)) {
        r.doc = library_answer(quelt_segments_file(setup.strict ? task.path.c_str() : fd_path(fd.get()).c_str()));
        r.seconds = (double)n_samples / 16000.0;
        if (need_samples && !is_error_document(r.doc)) {
            Expected<Audio> a = decode_mono16k(fd.get(), name);
            if (!a) r.doc = decode_error(name, a.error());
            else audio = std::move(*a);
        }
    } else {
        Expected<Audio> a = decode_mono16k(fd.get(), name);
        if (!a) {
            r.doc = decode_error(name, a.error());
            return r;
        }
        audio = std::move(*a);
        r.seconds = audio.seconds;
        if (decoded) decoded(audio.seconds);
        r.doc = samples_answer(audio.samples);
    }
    std::optional<std::vector<Segment>> segments = parse_segments(r.doc);
    if (!segments) return r;
    if (r.seconds == 0) r.seconds = audio.seconds;

    if (setup.settings.any()) {
        std::vector<float> energy;
        if (setup.settings.max_speech_s > 0) energy = frame_energy(audio.samples.data(), audio.samples.size());
        *segments = apply_settings(std::move(*segments), setup.settings, duration_ms(r.seconds), energy);
        r.doc = segments_document(*segments);
    }
    if (writes_files(setup.format)) {
        std::string text = setup.format == Format::svg ? svg_picture(name, *segments, audio.samples)
                                                       : labels_text(setup.format, *segments);
        if (Status s = write_file(task.out_path, text); !s) {
            r.write_error = s.error();
            return r;
        }
    }
    if (!setup.split_dir.empty()) {
        audio.samples = std::vector<float>();  // the clips come from the original
        ClipPlan plan{setup.split_dir, task.stem, setup.split_format};
        ClipResult clips = write_clips(fd.get(), name, plan, *segments);
        if (!clips.read_error.empty()) r.doc = decode_error(name, clips.read_error);
        r.write_error = std::move(clips.write_error);
        r.manifest = std::move(clips.manifest);
    }
    return r;
}

}  // namespace

JobResult run_job(const JobSetup &setup, const Task &task, const std::function<void(double)> &decoded) {
    // Memory that runs out on one file's samples or outputs costs that file
    // alone, whatever the allocation.
    try {
        return segment(setup, task, decoded);
    } catch (const std::bad_alloc &) {
        JobResult r;
        r.doc = decode_error(task.name, "out of memory");
        return r;
    }
}
