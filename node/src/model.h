// SPDX-License-Identifier: MIT
// Models: the process's own, as the library has one, and Model objects,
// which load() resolves to and stream() takes.
#ifndef QUELT_NODE_MODEL_H
#define QUELT_NODE_MODEL_H

#include <napi.h>

#include <string>

#include "core.h"

namespace quelt_node {

// The model that requests use, shared by every environment; null when none
// is loaded.
SharedModel process_model();
void set_process_model(SharedModel model);

extern const char k_no_model[];

// A loaded model as JavaScript holds it. Only load() makes them.
class ModelObject : public Napi::ObjectWrap<ModelObject> {
  public:
    static Napi::Function Define(Napi::Env env);
    static Napi::Object New(Napi::Env env, SharedModel model, const std::string &path);
    // The model of a Model object; null for any other value.
    static SharedModel Of(Napi::Value value);

    explicit ModelObject(const Napi::CallbackInfo &info);

  private:
    Napi::Value Path(const Napi::CallbackInfo &info);

    SharedModel model_;
    std::string path_;
};

// load(path): the model read and checked on the pool; it becomes the
// process's model, and the promise resolves to its Model object. After a
// failed load there is no model.
Napi::Value load(const Napi::CallbackInfo &info);
// unload(): no process's model; Model objects keep theirs.
Napi::Value unload(const Napi::CallbackInfo &info);

}  // namespace quelt_node

#endif
