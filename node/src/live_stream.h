// SPDX-License-Identifier: MIT
// A live stream's native half: its model is opened, its chunks pushed and
// its end taken on libuv's pool, one step at a time (the Writable in
// index.js waits for each), and close() never waits for the engine.
#ifndef QUELT_NODE_LIVE_STREAM_H
#define QUELT_NODE_LIVE_STREAM_H

#include <napi.h>

#include <memory>
#include <mutex>
#include <string>

#include "core.h"

namespace quelt_node {

// What a stream's steps on the pool share with close() on the event loop.
struct Engine {
    std::mutex lock;  // over busy, closed and stream's hand-over; never held while the engine runs
    bool busy = false, closed = false;
    SharedModel model;
    std::string model_path;  // with no model: opened by the first step
    int rate = 16000, channels = 1;
    quelt_core_settings settings;
    OwnedStream stream;

    // Begins a step; false once closed.
    bool enter();
    // Ends it: the stream is closed here, on the pool, if close() came meanwhile.
    void leave();
    // Marks it closed; the stream, unless a step is running, to be closed on the pool.
    OwnedStream close();
};

class LiveStream : public Napi::ObjectWrap<LiveStream> {
  public:
    static Napi::Function Define(Napi::Env env);

    // (model: a path or a Model, sampleRate, channels, settings, probabilities, audio)
    explicit LiveStream(const Napi::CallbackInfo &info);

  private:
    Napi::Value Open(const Napi::CallbackInfo &info);
    Napi::Value Push(const Napi::CallbackInfo &info);
    Napi::Value Finish(const Napi::CallbackInfo &info);
    Napi::Value Close(const Napi::CallbackInfo &info);

    std::shared_ptr<Engine> engine_ = std::make_shared<Engine>();
};

}  // namespace quelt_node

#endif
