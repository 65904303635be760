// SPDX-License-Identifier: MIT
#include "model.h"

#include <mutex>

#include "instance.h"

namespace quelt_node {

namespace {

// Keeps one model for the whole process and hands models to JavaScript as Model objects. A Load
// task opens the file on the pool and makes it the process's model there, then wraps the same
// shared model in an object on the event loop. g_model is touched only under this lock, since
// environments on several threads share it.
std::mutex g_model_lock;
SharedModel g_model;

// What only this file holds: the key that tells load()'s construction of a
// Model from a caller's `new`.
int g_key;

class Load : public Task {
  public:
    Load(Napi::Env env, std::string path) : Task(env), path_(std::move(path)) {}

  private:
    std::string Run() override {
        std::string error;
        model_ = open_model(path_, &error);
        // Runs after a failure too, so a failed load also removes the model that was there before.
        set_process_model(model_);
        return error;
    }
    Napi::Value Answer(Napi::Env env) override { return ModelObject::New(env, model_, path_); }

    std::string path_;
    SharedModel model_;
};

}  // namespace

const char k_no_model[] = "no VAD model loaded \xE2\x80\x94 call load() first";

SharedModel process_model() {
    std::lock_guard<std::mutex> hold(g_model_lock);
    return g_model;
}

void set_process_model(SharedModel model) {
    std::lock_guard<std::mutex> hold(g_model_lock);
    g_model = std::move(model);
}

Napi::Function ModelObject::Define(Napi::Env env) {
    return DefineClass(env, "Model", {InstanceAccessor("path", &ModelObject::Path, nullptr)});
}

Napi::Object ModelObject::New(Napi::Env env, SharedModel model, const std::string &path) {
    // The constructor takes nothing but the key, so the model and path are filled in afterwards
    // through Unwrap().
    Napi::Object o = instance(env).model_class.New({Napi::External<int>::New(env, &g_key)});
    ModelObject *m = Unwrap(o);
    m->model_ = std::move(model);
    m->path_ = path;
    return o;
}

SharedModel ModelObject::Of(Napi::Value value) {
    // Unwrap() is valid only on objects of this class, so the class is checked first, against this
    // environment's own constructor.
    if (!value.IsObject() || !value.As<Napi::Object>().InstanceOf(instance(value.Env()).model_class.Value()))
        return nullptr;
    return Unwrap(value.As<Napi::Object>())->model_;
}

ModelObject::ModelObject(const Napi::CallbackInfo &info) : Napi::ObjectWrap<ModelObject>(info) {
    // The key's address is compared, not its value; a plain `new` from JavaScript has no such
    // External and throws.
    if (info.Length() != 1 || !info[0].IsExternal() || info[0].As<Napi::External<int>>().Data() != &g_key)
        Napi::TypeError::New(info.Env(), "a Model comes from load()").ThrowAsJavaScriptException();
}

Napi::Value ModelObject::Path(const Napi::CallbackInfo &info) { return Napi::String::New(info.Env(), path_); }

Napi::Value load(const Napi::CallbackInfo &info) {
    return (new Load(info.Env(), info[0].As<Napi::String>().Utf8Value()))->Start();
}

Napi::Value unload(const Napi::CallbackInfo &info) {
    set_process_model(nullptr);
    return info.Env().Undefined();
}

}  // namespace quelt_node
