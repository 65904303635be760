// SPDX-License-Identifier: MIT
// The Node addon: the core's decoding and settings, and a live stream's
// engine context for every request, so that requests run in parallel on
// libuv's threads and never on the event loop. index.js wraps it.
#include <napi.h>

#include <ggml.h>
#include <whisper.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "decode.h"
#include "fd.h"
#include "live_events.h"
#include "quelt.h"
#include "quelt_live.h"
#include "settings.h"

namespace {

// The process's model, as the library has one: the path that each
// request's engine context is made from.
std::mutex g_model_lock;
std::string g_model_path;

void quiet_log(enum ggml_log_level, const char *, void *) {}

const char k_no_model[] = "no VAD model loaded \xE2\x80\x94 call quelt_load first";

std::string model_path() {
    std::lock_guard<std::mutex> hold(g_model_lock);
    return g_model_path;
}

// A document from the live library: its events appended, or its error.
std::string take_events(char *doc, std::vector<live_event> *events) {
    Expected<std::vector<live_event>> got = parse_events(doc);
    quelt_free_string(doc);
    if (!got) return got.error();
    events->insert(events->end(), got->begin(), got->end());
    return "";
}

struct StreamCloser {
    void operator()(quelt_live *s) const { quelt_live_close(s); }
};
using Live = std::unique_ptr<quelt_live, StreamCloser>;

Live open_live(const std::string &model, const std::string &settings, std::string *error) {
    char *doc = nullptr;
    Live s(quelt_live_open(model.c_str(), settings.c_str(), &doc));
    if (!s) *error = parse_events(doc).error();
    quelt_free_string(doc);
    return s;
}

// The library's segments of 16 kHz samples, on an engine context of this
// request's own, then the settings as the CLI applies them.
Expected<std::vector<Segment>> detect(const std::vector<float> &samples, double seconds, const Settings &settings) {
    const std::string model = model_path();
    if (model.empty()) return Error{k_no_model};
    std::string error;
    Live s = open_live(model, "{}", &error);
    if (!s) return Error{error};
    std::vector<live_event> events;
    error = take_events(quelt_live_push(s.get(), samples.data(), samples.size()), &events);
    if (error.empty()) error = take_events(quelt_live_finish(s.get()), &events);
    if (!error.empty()) return Error{error};
    std::vector<Segment> segments;
    for (const live_event &e : events)
        if (!e.is_start) segments.push_back({e.t0_ms, e.t1_ms});
    if (!settings.any()) return segments;
    std::vector<float> energy;
    if (settings.max_speech_s > 0) energy = frame_energy(samples.data(), samples.size());
    return apply_settings(segments, settings, duration_ms(seconds), energy);
}

// A file's bytes as a descriptor, for the decoder.
Expected<Fd> memory_file(const std::vector<uint8_t> &bytes) {
    Fd fd(memfd_create("quelt-bytes", MFD_CLOEXEC));
    if (!fd || !write_all(fd.get(), bytes.data(), bytes.size())) return Error{"cannot hold the bytes: " + errno_text(errno)};
    return fd;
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

size_t frames_of(const Source &src, int channels) { return (src.floats.size() + src.ints.size()) / (size_t)channels; }

// A source's interleaved samples mixed to mono and, through the resampler
// when the rate is not 16 kHz, appended to out; last drains the resampler.
Status to_16k(const Source &src, int channels, Mono16k *resampler, bool last, std::vector<float> *out) {
    const size_t frames = frames_of(src, channels);
    std::vector<float> mono = src.ints.empty() ? mix_interleaved(src.floats.data(), frames, channels)
                                               : mix_interleaved(src.ints.data(), frames, channels);
    if (!resampler) {
        out->insert(out->end(), mono.begin(), mono.end());
        return {};
    }
    Status st = resampler->add_mono(mono.data(), mono.size(), out);
    if (st && last) st = resampler->flush(out);
    return st;
}

Expected<Audio> read_source(const Source &src) {
    if (src.is_samples) {
        Audio a;
        a.seconds = (double)frames_of(src, src.channels) / src.rate;
        std::unique_ptr<Mono16k> resampler;
        if (src.rate != 16000) resampler = std::make_unique<Mono16k>(src.rate);
        Status st = resampler ? resampler->status() : Status();
        if (st) st = to_16k(src, src.channels, resampler.get(), true, &a.samples);
        if (!st) return Error{st.error()};
        return a;
    }
    const std::string name = src.is_bytes ? "the bytes" : src.path;
    Fd fd;
    if (src.is_bytes) {
        Expected<Fd> m = memory_file(src.bytes);
        if (!m) return Error{m.error()};
        fd = std::move(*m);
    } else {
        fd.reset(open(src.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd) return Error{"cannot open " + name + ": " + errno_text(errno)};
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return Error{name + (S_ISDIR(st.st_mode) ? " is a folder" : S_ISREG(st.st_mode) ? " is empty" : " is not a regular file")};
    Expected<Audio> a = decode_mono16k(fd.get(), name);
    if (!a) return Error{"cannot decode " + name + ": " + a.error()};
    return a;
}

Napi::Object segment_object(Napi::Env env, int64_t t0, int64_t t1) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("t0Ms", Napi::Number::New(env, (double)t0));
    o.Set("t1Ms", Napi::Number::New(env, (double)t1));
    o.Set("start", Napi::Number::New(env, (double)t0 / 1000));
    o.Set("end", Napi::Number::New(env, (double)t1 / 1000));
    return o;
}

Napi::Value events_array(Napi::Env env, const std::vector<live_event> &events) {
    Napi::Array out = Napi::Array::New(env, events.size());
    for (size_t i = 0; i < events.size(); i++) {
        const live_event &e = events[i];
        if (e.is_start) {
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

Settings settings_of(const Napi::Value &v) {
    Settings s;
    if (!v.IsObject()) return s;
    Napi::Object o = v.As<Napi::Object>();
    s.min_silence_ms = o.Get("min_silence_ms").As<Napi::Number>().Int64Value();
    s.min_speech_ms = o.Get("min_speech_ms").As<Napi::Number>().Int64Value();
    s.pad_ms = o.Get("pad_ms").As<Napi::Number>().Int64Value();
    s.max_speech_s = o.Get("max_speech_s").As<Napi::Number>().DoubleValue();
    return s;
}

// segments(source, rate, channels, settings) and decode(source, rate, channels).
class Request : public Napi::AsyncWorker {
  public:
    Request(Napi::Env env, Source src, Settings settings, bool decode_only)
        : Napi::AsyncWorker(env), deferred_(Napi::Promise::Deferred::New(env)), src_(std::move(src)),
          settings_(settings), decode_only_(decode_only) {}

    Napi::Promise promise() { return deferred_.Promise(); }

    void Execute() override {
        try {
            Expected<Audio> a = read_source(src_);
            if (!a) return SetError(a.error());
            audio_ = std::move(*a);
            if (decode_only_) return;
            Expected<std::vector<Segment>> segs = detect(audio_.samples, audio_.seconds, settings_);
            if (!segs) return SetError(segs.error());
            segments_ = std::move(*segs);
        } catch (const std::bad_alloc &) {
            SetError("out of memory");
        }
    }

    void OnOK() override {
        Napi::Env env = Env();
        if (decode_only_) {
            Napi::Float32Array samples = Napi::Float32Array::New(env, audio_.samples.size());
            if (!audio_.samples.empty()) memcpy(samples.Data(), audio_.samples.data(), audio_.samples.size() * sizeof(float));
            Napi::Object o = Napi::Object::New(env);
            o.Set("samples", samples);
            o.Set("seconds", Napi::Number::New(env, audio_.seconds));
            deferred_.Resolve(o);
            return;
        }
        Napi::Array out = Napi::Array::New(env, segments_.size());
        for (size_t i = 0; i < segments_.size(); i++)
            out.Set((uint32_t)i, segment_object(env, segments_[i].t0_ms, segments_[i].t1_ms));
        deferred_.Resolve(out);
    }

    void OnError(const Napi::Error &e) override { reject(deferred_, e.Message()); }

  private:
    Napi::Promise::Deferred deferred_;
    Source src_;
    Settings settings_;
    bool decode_only_;
    Audio audio_;
    std::vector<Segment> segments_;
};

// load(path): the library's own checks, then the path for every request.
class Load : public Napi::AsyncWorker {
  public:
    Load(Napi::Env env, std::string path)
        : Napi::AsyncWorker(env), deferred_(Napi::Promise::Deferred::New(env)), path_(std::move(path)) {}
    Napi::Promise promise() { return deferred_.Promise(); }
    void Execute() override {
        if (quelt_load(path_.c_str()) != 0) return SetError(quelt_last_error());
        std::lock_guard<std::mutex> hold(g_model_lock);
        g_model_path = path_;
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

    // (model, sampleRate, channels, settingsJson)
    explicit Stream(const Napi::CallbackInfo &info) : Napi::ObjectWrap<Stream>(info) {
        model_ = info[0].As<Napi::String>().Utf8Value();
        rate_ = info[1].As<Napi::Number>().Int32Value();
        channels_ = info[2].As<Napi::Number>().Int32Value();
        settings_ = info[3].As<Napi::String>().Utf8Value();
    }

    // What a push or the finish does off the event loop.
    struct Step {
        Source src;
        bool finish = false;
    };

    std::string run(Step &step, std::vector<live_event> *events) {
        std::lock_guard<std::mutex> hold(lock_);
        if (!live_) {
            if (closed_) return "the stream is closed";
            live_ = open_live(model_, settings_, &error_);
            if (!live_) return error_;
            if (rate_ != 16000) resampler_ = std::make_unique<Mono16k>(rate_);
            if (Status st = resampler_ ? resampler_->status() : Status(); !st) return st.error();
        }
        std::vector<float> samples;
        if (Status st = to_16k(step.src, channels_, resampler_.get(), step.finish, &samples); !st) return st.error();
        std::string e = take_events(quelt_live_push(live_.get(), samples.data(), samples.size()), events);
        if (e.empty() && step.finish) e = take_events(quelt_live_finish(live_.get()), events);
        return e;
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
        std::vector<live_event> events_;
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
    std::string model_, settings_, error_;
    int rate_ = 16000, channels_ = 1;
    Live live_;
    std::unique_ptr<Mono16k> resampler_;
    bool closed_ = false;
};

class Addon : public Napi::Addon<Addon> {
  public:
    Addon(Napi::Env env, Napi::Object exports) {
        const char *verbose = getenv("QUELT_VERBOSE");
        const bool quiet = !verbose || !*verbose || strcmp(verbose, "0") == 0;
        set_decoder_log(!quiet);
        if (quiet) {
            whisper_log_set(quiet_log, nullptr);
            ggml_log_set(quiet_log, nullptr);
        }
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
        {
            std::lock_guard<std::mutex> hold(g_model_lock);
            g_model_path.clear();
        }
        quelt_unload();
        return info.Env().Undefined();
    }
    Napi::Value Segments(const Napi::CallbackInfo &info) {
        auto *w = new Request(info.Env(), source_of(info), settings_of(info[3]), false);
        Napi::Promise p = w->promise();
        w->Queue();
        return p;
    }
    Napi::Value Decode(const Napi::CallbackInfo &info) {
        auto *w = new Request(info.Env(), source_of(info), Settings(), true);
        Napi::Promise p = w->promise();
        w->Queue();
        return p;
    }
    Napi::Value Version(const Napi::CallbackInfo &info) { return Napi::String::New(info.Env(), quelt_version()); }
};

}  // namespace

NODE_API_ADDON(Addon)
