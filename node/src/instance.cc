// SPDX-License-Identifier: MIT
#include "instance.h"

#include <new>

namespace quelt_node {

namespace {

// Whether JavaScript may still run in env: a call that needs it fails in
// an environment that is being torn down.
bool runs_javascript(Napi::Env env) {
    napi_value undefined;
    bool same = false;
    return napi_get_undefined(env, &undefined) == napi_ok &&
           napi_strict_equals(env, undefined, undefined, &same) == napi_ok;
}

}  // namespace

Instance &instance(Napi::Env env) { return *env.GetInstanceData<Instance>(); }

Task::Task(Napi::Env env)
    : Napi::AsyncWorker(env, "quelt"), deferred_(Napi::Promise::Deferred::New(env)), alive_(instance(env).alive) {}

Napi::Promise Task::Start() {
    Napi::Promise promise = deferred_.Promise();
    Queue();
    return promise;
}

void Task::Execute() {
    try {
        if (std::string e = Run(); !e.empty()) SetError(e);
    } catch (const std::bad_alloc &) {
        SetError("out of memory");
    }
}

void Task::OnOK() { deferred_.Resolve(Answer(Env())); }

// A rejection that index.js turns into a QueltError.
void Task::OnError(const Napi::Error &e) {
    Napi::Error error = Napi::Error::New(Env(), e.Message());
    error.Set("quelt", Napi::Boolean::New(Env(), true));
    deferred_.Reject(error.Value());
}

void Task::OnWorkComplete(Napi::Env env, napi_status status) {
    if (!*alive_ || !runs_javascript(env)) {
        Destroy();
        return;
    }
    Napi::AsyncWorker::OnWorkComplete(env, status);
}

}  // namespace quelt_node
