// SPDX-License-Identifier: MIT
// The Node addon on libquelt-core: requests and live streams that decode
// and detect on libuv's pool, each on an engine context of its own, so
// that nothing waits on the event loop. index.js wraps it.
#include <napi.h>

#include <cstdlib>
#include <cstring>

#include <quelt_core.h>

#include "instance.h"
#include "live_stream.h"
#include "model.h"
#include "requests.h"
#include "settings.h"

namespace quelt_node {

namespace {

// checkSettings(options): null, or the core's message for the settings
// that options give.
Napi::Value check_settings(const Napi::CallbackInfo &info) {
    quelt_core_settings settings;
    std::string e = settings_of(info[0], &settings);
    return e.empty() ? info.Env().Null() : Napi::String::New(info.Env(), e);
}

// checkFormat(sampleRate, channels): null, or the core's message for them.
Napi::Value check_format(const Napi::CallbackInfo &info) {
    static const char *const names[2] = {"sampleRate", "channels"};
    char message[256];
    if (quelt_core_format_check(info[0].As<Napi::Number>().Int32Value(), info[1].As<Napi::Number>().Int32Value(), names,
                                message, sizeof message) == 0)
        return info.Env().Null();
    return Napi::String::New(info.Env(), message);
}

Napi::Value version(const Napi::CallbackInfo &info) { return Napi::String::New(info.Env(), quelt_core_version()); }

Napi::Object init(Napi::Env env, Napi::Object exports) {
    const char *verbose = getenv("QUELT_VERBOSE");
    quelt_core_verbose(verbose && *verbose && strcmp(verbose, "0") != 0);
    auto *in = new Instance;
    env.SetInstanceData(in);
    // A worker's environment ends before the tasks it started may; theirs
    // are dropped from then on.
    env.AddCleanupHook([alive = in->alive] { *alive = false; });
    Napi::Function model_class = ModelObject::Define(env);
    in->model_class = Napi::Persistent(model_class);
    exports.Set("Model", model_class);
    exports.Set("Stream", LiveStream::Define(env));
    exports.Set("settingNames", setting_names(env));
    exports.Set("checkSettings", Napi::Function::New(env, check_settings, "checkSettings"));
    exports.Set("checkFormat", Napi::Function::New(env, check_format, "checkFormat"));
    exports.Set("load", Napi::Function::New(env, load, "load"));
    exports.Set("unload", Napi::Function::New(env, unload, "unload"));
    exports.Set("segments", Napi::Function::New(env, segments, "segments"));
    exports.Set("probabilities", Napi::Function::New(env, probabilities, "probabilities"));
    exports.Set("decode", Napi::Function::New(env, decode, "decode"));
    exports.Set("version", Napi::Function::New(env, version, "version"));
    return exports;
}

}  // namespace

}  // namespace quelt_node

static Napi::Object Init(Napi::Env env, Napi::Object exports) { return quelt_node::init(env, exports); }

NODE_API_MODULE(quelt, Init)
