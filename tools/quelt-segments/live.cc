// SPDX-License-Identifier: MIT
#include "live.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clips.h"
#include "files.h"
#include "formats.h"
#include "handles.h"
#include "manifest.h"
#include "naming.h"

namespace {

// Runs detection over one input as it arrives and writes JSON lines for its events to standard
// output. run_live opens the model, the source, then a stream at the source's rate and channels.
// Without splitting, the source feeds the stream directly; with it, the loop reads the frames
// itself so that the clip cutter and the stream get the same ones. Signals set g_stop, which the
// source is given as its stop flag. The status is 0 for success, 1 for a failed source, stream or
// output, and 2 for a failed model or split setup.
volatile int g_stop = 0;

void on_signal(int) { g_stop = 1; }

// SIGINT and SIGTERM (what a service manager sends) end the stream as its
// end would; reads they interrupt are not restarted.
void stop_on_signals() {
    struct sigaction sa;
    // Zeroed flags leave SA_RESTART off, which is what lets a signal break a blocked read.
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Writes lines to standard output as they come.
class Lines {
  public:
    // The prefix ends in a comma, so each line must add a member: {"file":"a.wav","start_ms":120}.
    explicit Lines(const std::string &name) : prefix_("{\"file\":" + json_string(name) + ",") {}

    void event(const quelt_core_event &e) {
        if (e.type == QUELT_CORE_START) pending_ += prefix_ + "\"start_ms\":" + std::to_string(e.t0_ms) + "}\n";
        else if (e.type == QUELT_CORE_SEGMENT)
            pending_ += prefix_ + "\"t0_ms\":" + std::to_string(e.t0_ms) + ",\"t1_ms\":" + std::to_string(e.t1_ms) + "}\n";
    }

    // What has come, in one write; false once anything failed.
    bool flush() {
        // A failure is sticky: later calls write nothing and keep returning false.
        if (pending_.empty() || failed_) return !failed_;
        std::string lines;
        lines.swap(pending_);
        if (write_all(STDOUT_FILENO, lines.data(), lines.size())) return true;
        // EPIPE means the reader has gone, which is told through closed() and not by a message. It
        // can be seen here because run_live ignores SIGPIPE, which would otherwise end the
        // process.
        closed_ = errno == EPIPE;
        if (!closed_) fprintf(stderr, "quelt-segments: cannot write standard output: %s\n", errno_text(errno).c_str());
        failed_ = true;
        return false;
    }

    void error(const std::string &message) {
        pending_ += prefix_ + error_document(message).substr(1) + "\n";
        flush();
        // Set after the flush, which would otherwise refuse to write the error line; nothing is
        // written after it.
        failed_ = true;
    }

    bool failed() const { return failed_; }
    bool closed() const { return closed_; }

  private:
    std::string prefix_, pending_;
    bool failed_ = false, closed_ = false;
};

// The source as the user named it: standard input, a URL, a FIFO or
// another descriptor-like file read as a stream, or a regular file.
qc::Source open_source(const Input &in, const std::string &name, const Options &o, Fd *held) {
    quelt_core_source_options so;
    quelt_core_source_options_default(&so);
    so.name = name.c_str();
    so.stop = &g_stop;
    so.idle_timeout_s = o.idle_timeout_s;
    if (!o.raw.format.empty()) {
        so.raw_format = o.raw.format.c_str();
        so.raw_rate = o.raw.rate;
        so.raw_channels = o.raw.channels;
    }
    if (in.is_stdin) return qc::Source(quelt_core_source_open_fd(STDIN_FILENO, &so));
    if (in.path.find("://") != std::string::npos) return qc::Source(quelt_core_source_open_url(in.path.c_str(), &so));
    struct stat st;
    if (stat(in.path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode))) {
        // Without O_NONBLOCK, opening a FIFO waits for its writer. The caller's held keeps the
        // descriptor, and run_live declares it before the source so that it is destroyed later.
        held->reset(open(in.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (*held) return qc::Source(quelt_core_source_open_fd(held->get(), &so));
    }
    return qc::Source(quelt_core_source_open_path(in.path.c_str(), &so));
}

}  // namespace

int run_live(const Options &o, bool *out_closed) {
    quelt_core_verbose(o.verbose);
    signal(SIGPIPE, SIG_IGN);
    const Input &in = o.inputs[0];
    const std::string name = display_name(in);
    qc::Model model(quelt_core_model_open(o.model.c_str()));
    if (std::string e = qc::model_error(model); !e.empty()) {
        fprintf(stderr, "quelt-segments: %s\n", e.c_str());
        // Returns before ended exists, so *out_closed keeps the caller's value.
        return 2;
    }
    // Installed after the model is loaded, so a signal during loading still has its previous
    // effect.
    stop_on_signals();
    Lines lines(name);
    auto ended = [&](int status) {
        *out_closed = lines.closed();
        return status;
    };
    Fd held;
    qc::Source source = open_source(in, name, o, &held);
    if (std::string e = qc::source_error(source); !e.empty()) {
        lines.error(e);
        return ended(1);
    }
    const int rate = quelt_core_source_rate(source.get()), channels = quelt_core_source_channels(source.get());
    qc::Stream stream(quelt_core_stream_open(model.get(), rate, channels, &o.settings));
    if (std::string e = qc::stream_error(stream); !e.empty()) {
        lines.error(e);
        return ended(1);
    }
    // With --split, each clip as its segment becomes final, from the frames
    // kept since the earliest moment a segment still to come can begin.
    std::unique_ptr<ClipCutter> clips;
    if (!o.split_dir.empty()) {
        Expected<Manifest> manifest = Manifest::read(o.split_dir);
        // Each step runs only if those before it succeeded, so *manifest is never read without a
        // value, and the directories are made before the manifest is rewritten.
        Status st = manifest ? Status() : Status(Error{manifest.error()});
        const std::vector<std::string> stems = manifest ? clip_stems(o.inputs, *manifest) : std::vector<std::string>{""};
        if (st) st = check_outputs(o, unique_stems(o.inputs, false), stems, *manifest);
        if (st) st = make_output_dirs(o);
        if (st) st = manifest->rewrite(o.split_dir);
        if (!st) {
            fprintf(stderr, "quelt-segments: %s\n", st.error().c_str());
            return ended(2);
        }
        clips = std::make_unique<ClipCutter>(ClipPlan{o.split_dir, stems[0], o.split_format}, name, rate, channels,
                                             quelt_core_source_bits(source.get()));
    }
    std::string clip_error;
    auto take = [&](const quelt_core_event *events, int n) {
        for (int i = 0; i < n; i++) {
            lines.event(events[i]);
            // The first clip error is kept and stops further cutting, while the event's line is
            // still queued.
            if (clips && clip_error.empty() && events[i].type == QUELT_CORE_SEGMENT)
                if (Status st = clips->segment({events[i].t0_ms, events[i].t1_ms}); !st) clip_error = st.error();
        }
    };
    quelt_core_event events[64];
    bool ok = true;
    if (!clips) {
        // The stream takes the decoder's frames as they come; their channels
        // may even change, as an MP3's can.
        for (int done = 0; !done;) {
            const int got = quelt_core_source_feed(source.get(), stream.get(), events, 64, &done);
            if (got < 0) break;
            take(events, got);
            if (!lines.flush()) break;
        }
    } else {
        // Each frame is also kept for its clip, as the recording holds it.
        std::vector<float> frames((size_t)1024 * channels);
        for (;;) {
            const long n = quelt_core_source_read(source.get(), frames.data(), 1024, 0);
            if (n <= 0) break;  // the end, clean or not: the events it settles still come
            // Kept before the push, as a segment that this push makes final may need these very
            // frames.
            if (clip_error.empty())
                if (Status st = clips->frames(frames.data(), (size_t)n); !st) clip_error = st.error();
            // The size is in bytes: 1024 frames of 2 channels are 8192 bytes of 4-byte floats.
            int got = quelt_core_stream_push(stream.get(), frames.data(), (size_t)n * channels * sizeof(float),
                                             QUELT_CORE_F32LE, events, 64);
            // One call has room for 64 events; pushes with no data fetch those still pending.
            while (got > 0) {
                take(events, got);
                got = quelt_core_stream_pending(stream.get()) > 0
                          ? quelt_core_stream_push(stream.get(), nullptr, 0, QUELT_CORE_F32LE, events, 64)
                          : 0;
            }
            if (got < 0) {
                ok = false;
                break;
            }
            // Comes after the drain, so that frames of segments still waiting in the stream are
            // not dropped.
            clips->forget_before(quelt_core_stream_horizon_ms(stream.get()));
            if (!lines.flush() || !clip_error.empty()) break;
        }
    }
    const std::string source_error = qc::source_error(source);
    // The closing events are fetched only when the stream, the output and the clips have not
    // failed and some audio was read.
    if (clips && ok && !lines.failed() && clip_error.empty() && quelt_core_source_seconds(source.get()) > 0) {
        for (int got; (got = quelt_core_stream_finish(stream.get(), events, 64)) > 0;) take(events, got);
        if (clips && clip_error.empty())
            if (Status st = clips->finish(); !st) clip_error = st.error();
    }
    // Lines go out before a clip error is reported, so that events already found are not lost.
    if (!lines.flush()) return ended(1);
    if (!clip_error.empty()) {
        fprintf(stderr, "quelt-segments: %s\n", clip_error.c_str());
        return ended(1);
    }
    // As after a run over files: the recording has exactly its new clips.
    if (clips)
        if (Status st = Manifest::settle(o.split_dir, {{name, clips->manifest()}}); !st) {
            fprintf(stderr, "quelt-segments: %s\n", st.error().c_str());
            return ended(1);
        }
    // Looked at after the manifest is settled, so clips cut before the input broke off are still
    // recorded. A source error takes precedence over one from the stream.
    std::string failure = source_error.empty() ? qc::stream_error(stream) : source_error;
    if (!failure.empty()) {
        lines.error(failure);
        return ended(1);
    }
    return ended(0);
}
