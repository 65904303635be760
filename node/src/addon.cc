// SPDX-License-Identifier: MIT
// The Node addon: the core's decoding and settings, and a live stream's
// engine context for every request, so that requests run in parallel on
// libuv's threads and never on the event loop. index.js wraps it.
#include <napi.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "expected.h"
#include "handles.h"
#include "quelt.h"
#include "settings.h"

namespace {

// The process's model, as the library has one: its bytes, read and checked
// once, from which every request makes an engine context of its own.
std::mutex g_model_lock;
std::shared_ptr<quelt_core_model> g_model;

const char k_no_model[] = "no VAD model loaded \xE2\x80\x94 call quelt_load first";

std::shared_ptr<quelt_core_model> current_model() {
    std::lock_guard<std::mutex> hold(g_model_lock);
    return g_model;
}

// What a request reads: a path, a file's bytes, or interleaved samples.
struct Source {
    std::string path;
    std::vector<uint8_t> bytes;
    bool is_bytes = false, is_samples = false;
    std::vector<float> floats;
    std::vector<int16_t> ints;
    int rate = 16000, channels = 1;
};

struct Result {
    std::vector<Segment> segments;
    std::vector<float> samples;  // decode()
    double seconds = 0;
};

// Every event a call left waiting.
template <class Call>
int drain(quelt_core_stream *s, Call call, std::vector<Segment> *out) {
    quelt_core_event events[64];
    for (int n = call(events, 64);; n = quelt_core_stream_finish(s, events, 64)) {
        if (n < 0) return -1;
        for (int i = 0; i < n; i++)
            if (events[i].type == QUELT_CORE_SEGMENT) out->push_back({events[i].t0_ms, events[i].t1_ms});
        if (quelt_core_stream_pending(s) == 0) return 0;
    }
}

Expected<Result> run_request(const Source &src, const quelt_core_settings &settings, bool decode_only) {
    Result r;
    std::shared_ptr<quelt_core_model> model = current_model();
    if (src.is_samples) {
        if (!model) return Error{k_no_model};
        qc::Stream st(quelt_core_stream_open(model.get(), src.rate, src.channels, &settings));
        if (std::string e = qc::stream_error(st); !e.empty()) return Error{e};
        const bool ints = !src.ints.empty();
        const void *data = ints ? (const void *)src.ints.data() : (const void *)src.floats.data();
        const size_t bytes = ints ? src.ints.size() * 2 : src.floats.size() * 4;
        quelt_core_event events[64];
        int n = quelt_core_stream_push(st.get(), data, bytes, ints ? QUELT_CORE_S16LE : QUELT_CORE_F32LE, events, 64);
        if (n >= 0) {
            for (int i = 0; i < n; i++)
                if (events[i].type == QUELT_CORE_SEGMENT) r.segments.push_back({events[i].t0_ms, events[i].t1_ms});
            n = drain(st.get(), [&](quelt_core_event *e, int m) { return quelt_core_stream_finish(st.get(), e, m); },
                      &r.segments);
        }
        if (n < 0) return Error{qc::stream_error(st)};
        return r;
    }
    quelt_core_source_options o;
    quelt_core_source_options_default(&o);
    qc::Source source(src.is_bytes ? quelt_core_source_open_bytes(src.bytes.data(), src.bytes.size(), &o)
                                   : quelt_core_source_open_path(src.path.c_str(), &o));
    if (std::string e = qc::source_error(source); !e.empty()) return Error{e};
    if (decode_only) {
        std::vector<float> chunk(1 << 16);
        long n;
        while ((n = quelt_core_source_read(source.get(), chunk.data(), chunk.size(), QUELT_CORE_MONO_16K)) > 0)
            r.samples.insert(r.samples.end(), chunk.begin(), chunk.begin() + n);
        if (n < 0) return Error{qc::source_error(source)};
        r.seconds = quelt_core_source_seconds(source.get());
        return r;
    }
    if (!model) return Error{k_no_model};
    qc::Stream st(quelt_core_stream_open(model.get(), quelt_core_source_rate(source.get()),
                                         quelt_core_source_channels(source.get()), &settings));
    if (std::string e = qc::stream_error(st); !e.empty()) return Error{e};
    quelt_core_event events[64];
    for (int done = 0; !done;) {
        const int n = quelt_core_source_feed(source.get(), st.get(), events, 64, &done);
        if (n < 0) break;
        for (int i = 0; i < n; i++)
            if (events[i].type == QUELT_CORE_SEGMENT) r.segments.push_back({events[i].t0_ms, events[i].t1_ms});
    }
    std::string e = qc::source_error(source);
    if (e.empty()) e = qc::stream_error(st);
    if (!e.empty()) return Error{e};
    return r;
}

Napi::Object segment_object(Napi::Env env, int64_t t0, int64_t t1) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("t0Ms", Napi::Number::New(env, (double)t0));
    o.Set("t1Ms", Napi::Number::New(env, (double)t1));
    o.Set("start", Napi::Number::New(env, (double)t0 / 1000));
    o.Set("end", Napi::Number::New(env, (double)t1 / 1000));
    return o;
}

Napi::Value events_array(Napi::Env env, const std::vector<quelt_core_event> &events) {
    Napi::Array out = Napi::Array::New(env, events.size());
    for (size_t i = 0; i < events.size(); i++) {
        const quelt_core_event &e = events[i];
        if (e.type == QUELT_CORE_START) {
            Napi::Object o = Napi::Object::New(env);
            o.Set("startMs", Napi::Number::New(env, (double)e.t0_ms));
            out.Set((uint32_t)i, o);
        } else {
            out.Set((uint32_t)i, segment_object(env, e.t0_ms, e.t1_ms));
        }
    }
    return out;
}

// A rejection the JavaScript side turns into a QueltError.
void reject(const Napi::Promise::Deferred &deferred, const std::string &message) {
    Napi::Error e = Napi::Error::New(deferred.Env(), message);
    e.Set("quelt", Napi::Boolean::New(deferred.Env(), true));
    deferred.Reject(e.Value());
}

// Reads the source argument: a path, a Buffer or Uint8Array of a file's
// bytes, or a Float32Array or Int16Array of interleaved samples with their
// rate and channels (index.js checks the types and ranges first).
Source source_of(const Napi::CallbackInfo &info) {
    Source src;
    Napi::Value v = info[0];
    if (v.IsString()) {
        src.path = v.As<Napi::String>().Utf8Value();
    } else if (v.IsTypedArray() && v.As<Napi::TypedArray>().TypedArrayType() == napi_uint8_array) {
        Napi::Uint8Array a = v.As<Napi::Uint8Array>();
        src.is_bytes = true;
        src.bytes.assign(a.Data(), a.Data() + a.ElementLength());
    } else if (v.IsTypedArray()) {
        src.is_samples = true;
        src.rate = info[1].As<Napi::Number>().Int32Value();
        src.channels = info[2].As<Napi::Number>().Int32Value();
        if (v.As<Napi::TypedArray>().TypedArrayType() == napi_float32_array) {
            Napi::Float32Array a = v.As<Napi::Float32Array>();
            src.floats.assign(a.Data(), a.Data() + a.ElementLength());
        } else {
            Napi::Int16Array a = v.As<Napi::Int16Array>();
            src.ints.assign(a.Data(), a.Data() + a.ElementLength());
        }
    }
    return src;
}

quelt_core_settings settings_of(const Napi::Value &v) {
    quelt_core_settings s;
    quelt_core_settings_default(&s);
    if (!v.IsObject()) return s;
    Napi::Object o = v.As<Napi::Object>();
    for (int i = 0; i < QUELT_CORE_N_SETTINGS; i++) {
        Napi::Value x = o.Get(quelt_core_setting_name(i));
        if (x.IsNumber()) quelt_core_settings_set(&s, i, x.As<Napi::Number>().DoubleValue(), nullptr, nullptr, 0);
    }
    return s;
}

// segments(source, rate, channels, settings) and decode(source, rate, channels).
class Request : public Napi::AsyncWorker {
  public:
    Request(Napi::Env env, Source src, quelt_core_settings settings, bool decode_only)
        : Napi::AsyncWorker(env), deferred_(Napi::Promise::Deferred::New(env)), src_(std::move(src)),
          settings_(settings), decode_only_(decode_only) {}

    Napi::Promise promise() { return deferred_.Promise(); }

    void Execute() override {
        try {
            Expected<Result> r = run_request(src_, settings_, decode_only_);
            if (!r) return SetError(r.error());
            result_ = std::move(*r);
        } catch (const std::bad_alloc &) {
            SetError("out of memory");
        }
    }

    void OnOK() override {
        Napi::Env env = Env();
        if (decode_only_) {
            Napi::Float32Array samples = Napi::Float32Array::New(env, result_.samples.size());
            if (!result_.samples.empty())
                memcpy(samples.Data(), result_.samples.data(), result_.samples.size() * sizeof(float));
            Napi::Object o = Napi::Object::New(env);
            o.Set("samples", samples);
            o.Set("seconds", Napi::Number::New(env, result_.seconds));
            deferred_.Resolve(o);
            return;
        }
        Napi::Array out = Napi::Array::New(env, result_.segments.size());
        for (size_t i = 0; i < result_.segments.size(); i++)
            out.Set((uint32_t)i, segment_object(env, result_.segments[i].t0_ms, result_.segments[i].t1_ms));
        deferred_.Resolve(out);
    }

    void OnError(const Napi::Error &e) override { reject(deferred_, e.Message()); }

  private:
    Napi::Promise::Deferred deferred_;
    Source src_;
    quelt_core_settings settings_;
    bool decode_only_;
    Result result_;
};

// load(path): the model's bytes, read and checked once; after a failed load
// there is no model.
class Load : public Napi::AsyncWorker {
  public:
    Load(Napi::Env env, std::string path)
        : Napi::AsyncWorker(env), deferred_(Napi::Promise::Deferred::New(env)), path_(std::move(path)) {}
    Napi::Promise promise() { return deferred_.Promise(); }
    void Execute() override {
        std::shared_ptr<quelt_core_model> m(quelt_core_model_open(path_.c_str()), quelt_core_model_close);
        const char *e = m ? quelt_core_model_error(m.get()) : "out of memory";
        std::lock_guard<std::mutex> hold(g_model_lock);
        g_model = e ? nullptr : m;
        if (e) SetError(e);
    }
    void OnOK() override { deferred_.Resolve(Env().Undefined()); }
    void OnError(const Napi::Error &e) override { reject(deferred_, e.Message()); }

  private:
    Napi::Promise::Deferred deferred_;
    std::string path_;
};

// A live stream: pushes and the finish run one at a time on libuv's
// threads (index.js waits for each), with the stream's own resampler.
class Stream : public Napi::ObjectWrap<Stream> {
  public:
    static Napi::Function Define(Napi::Env env) {
        return DefineClass(env, "Stream", {InstanceMethod("push", &Stream::Push), InstanceMethod("finish", &Stream::Finish),
                                           InstanceMethod("close", &Stream::Close)});
    }

    // (model, sampleRate, channels, settings)
    explicit Stream(const Napi::CallbackInfo &info) : Napi::ObjectWrap<Stream>(info) {
        model_ = info[0].As<Napi::String>().Utf8Value();
        rate_ = info[1].As<Napi::Number>().Int32Value();
        channels_ = info[2].As<Napi::Number>().Int32Value();
        settings_ = settings_of(info[3]);
    }

    // What a push or the finish does off the event loop.
    struct Step {
        Source src;
        bool finish = false;
    };

    std::string run(Step &step, std::vector<quelt_core_event> *events) {
        std::lock_guard<std::mutex> hold(lock_);
        if (!live_) {
            if (closed_) return "the stream is closed";
            qc::Model m(quelt_core_model_open(model_.c_str()));
            if (std::string e = qc::model_error(m); !e.empty()) return e;
            live_.reset(quelt_core_stream_open(m.get(), rate_, channels_, &settings_));
            if (std::string e = qc::stream_error(live_); !e.empty()) return e;
        }
        const bool ints = !step.src.ints.empty();
        const void *data = ints ? (const void *)step.src.ints.data() : (const void *)step.src.floats.data();
        const size_t bytes = ints ? step.src.ints.size() * 2 : step.src.floats.size() * 4;
        quelt_core_event got[64];
        int n = quelt_core_stream_push(live_.get(), data, bytes, ints ? QUELT_CORE_S16LE : QUELT_CORE_F32LE, got, 64);
        for (;;) {
            if (n < 0) return qc::stream_error(live_);
            for (int i = 0; i < n; i++)
                if (got[i].type != QUELT_CORE_PROBABILITY) events->push_back(got[i]);
            if (quelt_core_stream_pending(live_.get()) > 0) n = quelt_core_stream_push(live_.get(), nullptr, 0, QUELT_CORE_F32LE, got, 64);
            else if (step.finish) {
                step.finish = false;
                n = quelt_core_stream_finish(live_.get(), got, 64);
            } else return "";
        }
    }

    void close() {
        std::lock_guard<std::mutex> hold(lock_);
        live_.reset();
        closed_ = true;
    }

  private:
    class Worker : public Napi::AsyncWorker {
      public:
        Worker(Napi::Env env, Stream *stream, Napi::Object self, Step step)
            : Napi::AsyncWorker(env), deferred_(Napi::Promise::Deferred::New(env)), stream_(stream), step_(std::move(step)) {
            self_ = Napi::Persistent(self);  // the stream lives while its step runs
        }
        Napi::Promise promise() { return deferred_.Promise(); }
        void Execute() override {
            try {
                if (std::string e = stream_->run(step_, &events_); !e.empty()) SetError(e);
            } catch (const std::bad_alloc &) {
                SetError("out of memory");
            }
        }
        void OnOK() override { deferred_.Resolve(events_array(Env(), events_)); }
        void OnError(const Napi::Error &e) override { reject(deferred_, e.Message()); }

      private:
        Napi::Promise::Deferred deferred_;
        Stream *stream_;
        Napi::ObjectReference self_;
        Step step_;
        std::vector<quelt_core_event> events_;
    };

    Napi::Value start(const Napi::CallbackInfo &info, bool finish) {
        Step step;
        if (info.Length() > 0 && info[0].IsTypedArray()) {
            Napi::TypedArray a = info[0].As<Napi::TypedArray>();
            if (a.TypedArrayType() == napi_float32_array) {
                Napi::Float32Array f = a.As<Napi::Float32Array>();
                step.src.floats.assign(f.Data(), f.Data() + f.ElementLength());
            } else {
                Napi::Int16Array i = a.As<Napi::Int16Array>();
                step.src.ints.assign(i.Data(), i.Data() + i.ElementLength());
            }
        }
        step.finish = finish;
        auto *w = new Worker(info.Env(), this, info.This().As<Napi::Object>(), std::move(step));
        Napi::Promise p = w->promise();
        w->Queue();
        return p;
    }

    Napi::Value Push(const Napi::CallbackInfo &info) { return start(info, false); }
    Napi::Value Finish(const Napi::CallbackInfo &info) { return start(info, true); }
    Napi::Value Close(const Napi::CallbackInfo &info) {
        close();
        return info.Env().Undefined();
    }

    std::mutex lock_;
    std::string model_;
    quelt_core_settings settings_;
    int rate_ = 16000, channels_ = 1;
    qc::Stream live_;
    bool closed_ = false;
};

class Addon : public Napi::Addon<Addon> {
  public:
    Addon(Napi::Env env, Napi::Object exports) {
        const char *verbose = getenv("QUELT_VERBOSE");
        quelt_core_verbose(verbose && *verbose && strcmp(verbose, "0") != 0);
        DefineAddon(exports, {InstanceMethod("load", &Addon::LoadModel), InstanceMethod("unload", &Addon::Unload),
                              InstanceMethod("segments", &Addon::Segments), InstanceMethod("decode", &Addon::Decode),
                              InstanceMethod("version", &Addon::Version),
                              InstanceValue("Stream", Stream::Define(env))});
    }

  private:
    Napi::Value LoadModel(const Napi::CallbackInfo &info) {
        auto *w = new Load(info.Env(), info[0].As<Napi::String>().Utf8Value());
        Napi::Promise p = w->promise();
        w->Queue();
        return p;
    }
    Napi::Value Unload(const Napi::CallbackInfo &info) {
        std::lock_guard<std::mutex> hold(g_model_lock);
        g_model.reset();
        return info.Env().Undefined();
    }
    Napi::Value Segments(const Napi::CallbackInfo &info) {
        auto *w = new Request(info.Env(), source_of(info), settings_of(info[3]), false);
        Napi::Promise p = w->promise();
        w->Queue();
        return p;
    }
    Napi::Value Decode(const Napi::CallbackInfo &info) {
        quelt_core_settings none;
        quelt_core_settings_default(&none);
        auto *w = new Request(info.Env(), source_of(info), none, true);
        Napi::Promise p = w->promise();
        w->Queue();
        return p;
    }
    Napi::Value Version(const Napi::CallbackInfo &info) { return Napi::String::New(info.Env(), quelt_version()); }
};

}  // namespace

NODE_API_ADDON(Addon)
