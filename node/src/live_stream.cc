// SPDX-License-Identifier: MIT
#include "live_stream.h"

#include <vector>

#include "answers.h"
#include "instance.h"
#include "model.h"
#include "settings.h"
#include "view.h"

namespace quelt_node {

// Runs a live stream's open, push and finish as tasks on the pool and closes it from the event
// loop without waiting for them. A step brackets its work with enter() and leave() on the shared
// Engine, and the stream is the step's while busy is set: close() takes it only when busy is
// clear, and otherwise leave() takes it. Steps must come one at a time, since busy is a flag and
// not a count, and open must come first, as a push or finish without a stream fails.
bool Engine::enter() {
    std::lock_guard<std::mutex> hold(lock);
    if (closed) return false;
    busy = true;
    return true;
}

// done is declared before the guard, so it is destroyed after the lock is released: closing the
// engine's stream never makes close() on the event loop wait.
void Engine::leave() {
    OwnedStream done;
    std::lock_guard<std::mutex> hold(lock);
    busy = false;
    if (closed) done = std::move(stream);
}

// A second call gives null, as the first has moved the stream out or left it to the running step.
OwnedStream Engine::close() {
    std::lock_guard<std::mutex> hold(lock);
    closed = true;
    return busy ? nullptr : std::move(stream);
}

namespace {

enum class Kind { open, push, finish };

class Step : public Task {
  public:
    Step(Napi::Env env, Napi::Object self, std::shared_ptr<Engine> engine, Kind kind, View chunk = View())
        : Task(env), self_(Napi::Persistent(self)), engine_(std::move(engine)), kind_(kind), chunk_(std::move(chunk)) {}

  private:
    std::string Run() override {
        if (!engine_->enter()) return "the stream is closed";
        // Ends the turn on each return below, errors included; without it busy would stay set and
        // close() could never take the stream.
        struct Turn {
            Engine &engine;
            ~Turn() { engine.leave(); }
        } turn{*engine_};
        Engine &en = *engine_;
        if (kind_ == Kind::open) {
            std::string e;
            // Opened only when the constructor was given a path; a Model object has already filled
            // en.model.
            if (!en.model) en.model = open_model(en.model_path, &e);
            if (!e.empty()) return e;
            en.stream.reset(quelt_core_stream_open(en.model.get(), en.rate, en.channels, &en.settings));
            return failure(en.stream ? quelt_core_stream_error(en.stream.get()) : nullptr, en.stream.get());
        }
        quelt_core_stream *s = en.stream.get();
        if (!s) return "the stream is not open";
        if (kind_ == Kind::finish) {
            auto finish = [&](quelt_core_event *ev, int max) { return quelt_core_stream_finish(s, ev, max); };
            return collect(s, finish, finish, &events_);
        }
        const View &c = chunk_;
        // The second callable pushes no bytes, so calling it for further events cannot feed the
        // chunk twice. Finishing has no input, so there one callable serves as both.
        return collect(
            s, [&](quelt_core_event *ev, int max) { return quelt_core_stream_push(s, c.data, c.size, c.encoding, ev, max); },
            [&](quelt_core_event *ev, int max) { return quelt_core_stream_push(s, nullptr, 0, c.encoding, ev, max); },
            &events_);
    }

    Napi::Value Answer(Napi::Env env) override {
        if (kind_ == Kind::open) return env.Undefined();
        return events_array(env, events_, engine_->settings.audio != 0);
    }

    Napi::ObjectReference self_;  // the stream's object lives while its step runs
    std::shared_ptr<Engine> engine_;
    Kind kind_;
    View chunk_;
    std::vector<Event> events_;
};

// Closes a stream on the pool.
class Release : public Task {
  public:
    Release(Napi::Env env, OwnedStream stream) : Task(env), stream_(std::move(stream)) {}

  private:
    std::string Run() override {
        // Done here rather than left to the destructor, which would close the stream on the event
        // loop.
        stream_.reset();
        return "";
    }
    Napi::Value Answer(Napi::Env env) override { return env.Undefined(); }

    OwnedStream stream_;
};

}  // namespace

Napi::Function LiveStream::Define(Napi::Env env) {
    return DefineClass(env, "Stream",
                       {InstanceMethod("open", &LiveStream::Open), InstanceMethod("push", &LiveStream::Push),
                        InstanceMethod("finish", &LiveStream::Finish), InstanceMethod("close", &LiveStream::Close)});
}

LiveStream::LiveStream(const Napi::CallbackInfo &info) : Napi::ObjectWrap<LiveStream>(info) {
    Engine &en = *engine_;
    en.model = ModelObject::Of(info[0]);
    // Only kept for now: the file is read by the open step, off the event loop.
    if (!en.model) en.model_path = info[0].As<Napi::String>().Utf8Value();
    en.rate = info[1].As<Napi::Number>().Int32Value();
    en.channels = info[2].As<Napi::Number>().Int32Value();
    if (std::string e = settings_of(info[3], &en.settings); !e.empty()) {
        Napi::RangeError::New(info.Env(), e).ThrowAsJavaScriptException();
        return;
    }
    // Set after settings_of(), which begins by writing the defaults over the whole struct.
    en.settings.probabilities = info[4].ToBoolean();
    en.settings.audio = info[5].ToBoolean();
}

Napi::Value LiveStream::Open(const Napi::CallbackInfo &info) {
    return (new Step(info.Env(), info.This().As<Napi::Object>(), engine_, Kind::open))->Start();
}

// (chunk): a Buffer or Uint8Array of s16le bytes, an Int16Array or a Float32Array.
Napi::Value LiveStream::Push(const Napi::CallbackInfo &info) {
    return (new Step(info.Env(), info.This().As<Napi::Object>(), engine_, Kind::push, View(info[0].As<Napi::TypedArray>())))
        ->Start();
}

Napi::Value LiveStream::Finish(const Napi::CallbackInfo &info) {
    return (new Step(info.Env(), info.This().As<Napi::Object>(), engine_, Kind::finish))->Start();
}

Napi::Value LiveStream::Close(const Napi::CallbackInfo &info) {
    // Null when a step is running, when nothing was opened or after an earlier close; then there
    // is nothing to queue.
    if (OwnedStream stream = engine_->close()) (new Release(info.Env(), std::move(stream)))->Start();
    return info.Env().Undefined();
}

}  // namespace quelt_node
