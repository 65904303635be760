// SPDX-License-Identifier: MIT
#include "io_threads.h"

#include <thread>

#include <pthread.h>

namespace net = boost::asio;

IoThreads::IoThreads(int n) {
    // At least one context, since first() and run() use contexts_[0].
    for (int i = 0; i < (n > 0 ? n : 1); i++) {
        contexts_.push_back(std::make_unique<net::io_context>(1));
        // The guard keeps run() from returning while a context has no work yet.
        guards_.push_back(net::make_work_guard(*contexts_.back()));
    }
}

// With three contexts the calls give 0, 1, 2, 0; the counter is atomic, so several threads may
// ask.
net::io_context &IoThreads::next() { return *contexts_[next_++ % contexts_.size()]; }

void IoThreads::run() {
    std::vector<std::thread> threads;
    for (size_t i = 1; i < contexts_.size(); i++) {
        threads.emplace_back([c = contexts_[i].get()] { c->run(); });
        pthread_setname_np(threads.back().native_handle(), "quelt-io");
    }
    contexts_[0]->run();
    // Reached only once the first context has stopped.
    for (std::thread &t : threads) t.join();
}

void IoThreads::stop() {
    for (Guard &g : guards_) g.reset();
    for (auto &c : contexts_) c->stop();
}
