// SPDX-License-Identifier: MIT
// The daemon: its listeners, its I/O threads, what every session shares,
// and its lifecycle (SIGTERM and SIGINT drain, SIGHUP reloads the model).
#ifndef QUELT_SERVE_SERVER_H
#define QUELT_SERVE_SERVER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "auth.h"
#include "config.h"
#include "expected.h"
#include "io_threads.h"
#include "metrics.h"
#include "models.h"
#include "work_pool.h"

class Listener;

// A connection that the server may ask to end: drain lets what it does
// finish (a request its answer, a stream its last events), abort ends it
// at once.
class Session {
  public:
    virtual ~Session() = default;
    virtual void drain() = 0;
    virtual void abort() = 0;
};

class Sessions {
  public:
    uint64_t add(std::weak_ptr<Session> s);
    void remove(uint64_t id);
    size_t size() const;
    // Each live session, outside the lock.
    void each(const std::function<void(Session &)> &f) const;

  private:
    mutable std::mutex m_;
    uint64_t next_ = 1;
    std::map<uint64_t, std::weak_ptr<Session>> all_;
};

// Threads that are no pool's (a container stream's decoder each), counted
// so that the server ends only once they have.
class ThreadCount {
  public:
    void started();
    void ended();
    size_t running() const;

  private:
    mutable std::mutex m_;
    size_t n_ = 0;
};

// What every session reads and counts.
struct ServerState {
    ServerState(const Config &c, Auth a, ModelStore &m, int workers);

    const Config &config;
    const Auth auth;
    ModelStore &models;
    Metrics metrics;
    WorkPool requests;  // bodies to segment; bounded by --max-queue
    WorkPool streams;   // raw pushes: a stream has one at a time
    ThreadCount decoders;
    Sessions sessions;
    std::atomic<int> stream_slots{0};  // streams open, against --max-streams
    std::atomic<bool> draining{false};
};

// A place among the --max-streams, given back when it goes.
class StreamSlot {
  public:
    static std::unique_ptr<StreamSlot> take(ServerState &st);
    ~StreamSlot() { st_.stream_slots--; }
    StreamSlot(const StreamSlot &) = delete;
    StreamSlot &operator=(const StreamSlot &) = delete;

  private:
    explicit StreamSlot(ServerState &st) : st_(st) {}
    ServerState &st_;
};

class Server {
  public:
    Server(const Config &config, Auth auth, ModelStore &models);
    ~Server();
    // Binds every --listen address and writes --port-file.
    Status listen();
    // Serves until a drain ends; the exit status.
    int run();

  private:
    void wait_signal();
    void begin_drain(int sig);
    void check_drained();

    const Config &config_;
    // Handlers that the contexts still hold when they go hold sessions,
    // which count in the state: it outlives them.
    ServerState state_;
    IoThreads io_;
    std::vector<std::shared_ptr<Listener>> listeners_;
    boost::asio::signal_set signals_;
    boost::asio::steady_timer drain_timer_;
    std::chrono::steady_clock::time_point drain_deadline_;
    int status_ = 0;
};

#endif
