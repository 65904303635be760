// SPDX-License-Identifier: MIT
#include "live.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "av.h"
#include "files.h"
#include "formats.h"
#include "job.h"
#include "live_events.h"
#include "naming.h"
#include "quelt.h"
#include "quelt_live.h"

namespace {

volatile int g_stop = 0;

void on_interrupt(int) { g_stop = 1; }

// SIGINT ends the stream; reads that it interrupts are not restarted.
void stop_on_interrupt() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
}

std::string settings_json(const Settings &s) {
    std::string out;
    auto add = [&](const char *key, const std::string &value) {
        out += (out.empty() ? "{\"" : ",\"") + std::string(key) + "\":" + value;
    };
    if (s.min_silence_ms > 0) add("min_silence_ms", std::to_string(s.min_silence_ms));
    if (s.min_speech_ms > 0) add("min_speech_ms", std::to_string(s.min_speech_ms));
    if (s.pad_ms > 0) add("pad_ms", std::to_string(s.pad_ms));
    if (s.max_speech_s > 0) {
        char text[32];
        snprintf(text, sizeof text, "%.17g", s.max_speech_s);
        add("max_speech_s", text);
    }
    return out.empty() ? "{}" : out + "}";
}

struct LiveCloser {
    void operator()(quelt_live *s) const { quelt_live_close(s); }
};
using Stream = std::unique_ptr<quelt_live, LiveCloser>;

// Writes lines to standard output as they come.
class Lines {
  public:
    explicit Lines(std::string name) : prefix_("{\"file\":" + json_string(name) + ",") {}

    // The events of an events document, or its error, as lines; false once
    // anything fails, with the reason in failure().
    bool events(char *doc) {
        Expected<std::vector<live_event>> events = parse_events(doc);
        quelt_free_string(doc);
        if (!events) return error(events.error());
        std::string lines;
        for (const live_event &e : *events)
            lines += prefix_ + (e.is_start ? "\"start_ms\":" + std::to_string(e.t0_ms)
                                           : "\"t0_ms\":" + std::to_string(e.t0_ms) + ",\"t1_ms\":" + std::to_string(e.t1_ms)) +
                     "}\n";
        return write(lines);
    }

    bool error(const std::string &message) {
        write(prefix_ + error_document(message).substr(1) + "\n");
        failed_ = true;
        return false;
    }

    bool write(const std::string &lines) {
        if (lines.empty() || write_all(STDOUT_FILENO, lines.data(), lines.size())) return !failed_;
        closed_ = errno == EPIPE;
        if (!closed_) fprintf(stderr, "quelt-segments: cannot write standard output: %s\n", errno_text(errno).c_str());
        failed_ = true;
        return false;
    }

    bool failed() const { return failed_; }
    bool closed() const { return closed_; }

  private:
    std::string prefix_;
    bool failed_ = false, closed_ = false;
};

}  // namespace

int run_live(const Options &o, bool *out_closed) {
    set_engine_log(o.verbose);
    set_decoder_log(o.verbose);
    signal(SIGPIPE, SIG_IGN);
    const Input &in = o.inputs[0];
    const std::string name = display_name(in);
    char *error = nullptr;
    Stream stream(quelt_live_open(o.model.c_str(), settings_json(o.settings).c_str(), &error));
    if (!stream) {
        const std::string message = parse_events(error).error();
        quelt_free_string(error);
        fprintf(stderr, "quelt-segments: %s\n", message.c_str());
        return 2;
    }
    stop_on_interrupt();
    Lines lines(name);
    auto ended = [&](int status) {
        *out_closed = lines.closed();
        return status;
    };
    Expected<Decoder> d = Decoder::open_live(in.is_stdin ? "-" : in.path, o.raw, &g_stop);
    if (!d) {
        lines.error(g_stop ? "stopped before any audio came" : "cannot decode " + name + ": " + d.error());
        return ended(1);
    }
    Mono16k mono(d->sample_rate());
    if (Status st = mono.status(); !st) {
        lines.error("cannot decode " + name + ": " + st.error());
        return ended(1);
    }
    std::vector<float> samples;
    int64_t frames = 0, pushed = 0;
    std::string problem;
    auto push = [&]() {
        pushed += (int64_t)samples.size();
        bool ok = lines.events(quelt_live_push(stream.get(), samples.data(), samples.size()));
        samples.clear();
        return ok;
    };
    Status st = d->run([&](const AVFrame &f) {
        if (Status added = mono.add(f, &samples); !added) {
            problem = added.error();
            return false;
        }
        frames += f.nb_samples;
        return push();
    });
    if (lines.failed()) return ended(1);
    if (!st) problem = st.error();
    if (problem.empty()) {
        if (Status flushed = mono.flush(&samples); !flushed) problem = flushed.error();
        else if (!push()) return ended(1);
    }
    if (problem.empty() && !g_stop) problem = d->truncation(frames);
    if (problem.empty() && pushed == 0) problem = "no audio in it";
    if (!problem.empty()) {
        lines.error("cannot decode " + name + ": " + problem);
        return ended(1);
    }
    lines.events(quelt_live_finish(stream.get()));
    return ended(lines.failed() ? 1 : 0);
}
