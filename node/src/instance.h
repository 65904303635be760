// SPDX-License-Identifier: MIT
// What each environment (the main thread, each worker) keeps of the addon,
// and the base of everything it runs on libuv's pool.
#ifndef QUELT_NODE_INSTANCE_H
#define QUELT_NODE_INSTANCE_H

#include <napi.h>

#include <atomic>
#include <memory>
#include <string>

namespace quelt_node {

struct Instance {
    // False once the environment is torn down; the pool's tasks may outlive it.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    Napi::FunctionReference model_class;
};

Instance &instance(Napi::Env env);

// Work for libuv's pool that settles a promise. It never answers into an
// environment that is going away: a terminated worker's environment still
// completes the pool's work while it is torn down (before its cleanup
// hooks run), when no JavaScript may run and every call that needs it
// fails; such an answer is dropped.
class Task : public Napi::AsyncWorker {
  public:
    // Queues the task; the promise settles once it is done.
    Napi::Promise Start();

  protected:
    explicit Task(Napi::Env env);
    // On the pool: "" or why it failed.
    virtual std::string Run() = 0;
    // On the event loop: what the promise resolves to.
    virtual Napi::Value Answer(Napi::Env env) = 0;

  private:
    void Execute() final;
    void OnOK() final;
    void OnError(const Napi::Error &e) final;
    void OnWorkComplete(Napi::Env env, napi_status status) final;

    Napi::Promise::Deferred deferred_;
    std::shared_ptr<std::atomic<bool>> alive_;
};

}  // namespace quelt_node

#endif
