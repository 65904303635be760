// SPDX-License-Identifier: MIT
#include "requests.h"

#include <string>
#include <vector>

#include "answers.h"
#include "core.h"
#include "instance.h"
#include "model.h"
#include "settings.h"
#include "view.h"

namespace quelt_node {

namespace {

// Answers one-shot requests: start() reads the settings and arguments on the event loop, and a
// Request does the work on the pool. Run() sends samples straight to a stream, while a path or a
// file's bytes open a source, which is either fed through a stream or read out as samples. The
// results wait in the task's own fields until Answer() turns them into JavaScript values on the
// event loop. Detections share only the process's model, as each opens its own stream.
enum class Want { segments, probabilities, samples };

// What a request reads: a path, a file's bytes, or samples.
struct Input {
    std::string path;
    View view;
    bool bytes = false, samples = false;
    int rate = 0, channels = 0;
};

// The argument's type decides: a string is a path, a Uint8Array (a Buffer is one) holds a file's
// bytes, and any other typed array holds samples. Only samples need the rate and channels from the
// caller; for a file, detect() asks the source.
Input input_of(const Napi::CallbackInfo &info) {
    Input in;
    if (info[0].IsString()) {
        in.path = info[0].As<Napi::String>().Utf8Value();
        return in;
    }
    Napi::TypedArray a = info[0].As<Napi::TypedArray>();
    in.view = View(a);
    in.samples = a.TypedArrayType() != napi_uint8_array;
    in.bytes = !in.samples;
    if (in.samples) {
        in.rate = info[1].As<Napi::Number>().Int32Value();
        in.channels = info[2].As<Napi::Number>().Int32Value();
    }
    return in;
}

class Request : public Task {
  public:
    Request(Napi::Env env, Want want, Input input, const quelt_core_settings &settings)
        : Task(env), want_(want), input_(std::move(input)), settings_(settings) {
        // Changes the task's own copy, which it needs because start()'s settings are gone before
        // the pool runs.
        settings_.probabilities = want == Want::probabilities;
    }

  private:
    std::string Run() override {
        if (input_.samples) return detect_samples();
        quelt_core_source_options o;
        quelt_core_source_options_default(&o);
        OwnedSource source(input_.bytes ? quelt_core_source_open_bytes(input_.view.data, input_.view.size, &o)
                                      : quelt_core_source_open_path(input_.path.c_str(), &o));
        if (std::string e = failure(source ? quelt_core_source_error(source.get()) : nullptr, source.get()); !e.empty())
            return e;
        return want_ == Want::samples ? read_samples(source.get()) : detect(source.get());
    }

    // The open stream on the process's model at rate and channels, or why none.
    std::string open(int rate, int channels, OwnedStream *stream) {
        // Taken when the pool runs the request, not when it was queued, so a load() or unload() in
        // between counts.
        SharedModel model = process_model();
        if (!model) return k_no_model;
        stream->reset(quelt_core_stream_open(model.get(), rate, channels, &settings_));
        return failure(*stream ? quelt_core_stream_error(stream->get()) : nullptr, stream->get());
    }

    std::string detect_samples() {
        OwnedStream st;
        if (std::string e = open(input_.rate, input_.channels, &st); !e.empty()) return e;
        quelt_core_stream *s = st.get();
        const View &v = input_.view;
        // Pushes all the samples at once, then finishes the stream below; both add to events_, in
        // that order. A failed push returns before the finish.
        std::string e = collect(
            s, [&](quelt_core_event *ev, int max) { return quelt_core_stream_push(s, v.data, v.size, v.encoding, ev, max); },
            [&](quelt_core_event *ev, int max) { return quelt_core_stream_push(s, nullptr, 0, v.encoding, ev, max); },
            &events_);
        if (!e.empty()) return e;
        auto finish = [&](quelt_core_event *ev, int max) { return quelt_core_stream_finish(s, ev, max); };
        return collect(s, finish, finish, &events_);
    }

    std::string detect(quelt_core_source *source) {
        OwnedStream st;
        if (std::string e = open(quelt_core_source_rate(source), quelt_core_source_channels(source), &st); !e.empty())
            return e;
        quelt_core_event events[k_events_a_call];
        // A call that gives 0 events does not end the loop; only done or a negative count does.
        for (int done = 0; !done;) {
            const int n = quelt_core_source_feed(source, st.get(), events, k_events_a_call, &done);
            if (n < 0) break;
            keep(events, n, &events_);
        }
        // A negative count does not tell which side failed, so both are asked, and the source's
        // error goes first.
        std::string e = failure(quelt_core_source_error(source), source);
        return e.empty() ? failure(quelt_core_stream_error(st.get()), st.get()) : e;
    }

    std::string read_samples(quelt_core_source *source) {
        std::vector<float> chunk(1 << 16);
        long n;
        // Up to 65536 samples a turn, about 4.1 s at 16 kHz. Only the n that were read are
        // appended, as a turn may fill less than the chunk; 0 ends the loop normally and a
        // negative n is a failure.
        while ((n = quelt_core_source_read(source, chunk.data(), chunk.size(), QUELT_CORE_MONO_16K)) > 0)
            samples_.insert(samples_.end(), chunk.begin(), chunk.begin() + n);
        seconds_ = quelt_core_source_seconds(source);
        return n < 0 ? failure(quelt_core_source_error(source), source) : "";
    }

    Napi::Value Answer(Napi::Env env) override {
        if (want_ == Want::segments) return segments_array(env, events_);
        if (want_ == Want::probabilities) {
            std::vector<float> p;
            p.reserve(events_.size());
            // events_ may hold other types as well, so its size is only an upper bound for the
            // reserve above.
            for (const Event &e : events_)
                if (e.type == QUELT_CORE_PROBABILITY) p.push_back(e.p);
            return float_array(env, p);
        }
        Napi::Object o = Napi::Object::New(env);
        o.Set("samples", float_array(env, samples_));
        o.Set("seconds", Napi::Number::New(env, seconds_));
        return o;
    }

    Want want_;
    Input input_;
    quelt_core_settings settings_;
    // Filled by Run() on the pool and read by Answer() only after it has ended, so it needs no
    // lock.
    std::vector<Event> events_;
    std::vector<float> samples_;
    double seconds_ = 0;
};

Napi::Value start(const Napi::CallbackInfo &info, Want want) {
    quelt_core_settings settings;
    // Checked before a task is made, so bad settings throw at once instead of rejecting a promise.
    // With no fourth argument info[3] is undefined, which gives the defaults.
    std::string e = settings_of(info[3], &settings);
    if (!e.empty()) {
        Napi::RangeError::New(info.Env(), e).ThrowAsJavaScriptException();
        return info.Env().Undefined();
    }
    return (new Request(info.Env(), want, input_of(info), settings))->Start();
}

}  // namespace

Napi::Value segments(const Napi::CallbackInfo &info) { return start(info, Want::segments); }
Napi::Value probabilities(const Napi::CallbackInfo &info) { return start(info, Want::probabilities); }
Napi::Value decode(const Napi::CallbackInfo &info) { return start(info, Want::samples); }

}  // namespace quelt_node
