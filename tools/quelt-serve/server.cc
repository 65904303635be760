// SPDX-License-Identifier: MIT
#include "server.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "listener.h"
#include "logging.h"

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// Runs the server from binding its ports to its exit status, and keeps the counts that tell when
// it may end. listen() comes before run(), which starts the listeners that listen() bound and
// stays in io_.run() until a drain stops it. The first SIGTERM or SIGINT leads through begin_drain
// to check_drained, which repeats on a timer until sessions, pools and decoder threads are idle or
// the deadline has passed. Sessions holds weak pointers, so being listed does not keep a
// connection alive.
uint64_t Sessions::add(std::weak_ptr<Session> s) {
    std::lock_guard<std::mutex> lock(m_);
    all_.emplace(next_, std::move(s));
    return next_++;
}

void Sessions::remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_);
    all_.erase(id);
}

// An entry counts until remove() is called, even once its weak pointer has expired, so a drain
// also waits for a session whose destructor has yet to call it.
size_t Sessions::size() const {
    std::lock_guard<std::mutex> lock(m_);
    return all_.size();
}

void Sessions::each(const std::function<void(Session &)> &f) const {
    std::vector<std::shared_ptr<Session>> live;
    {
        // Strong pointers are copied under the lock and used after it: a LiveSession that is
        // destroyed calls remove(), which locks m_ again and would deadlock here.
        std::lock_guard<std::mutex> lock(m_);
        for (const auto &[id, weak] : all_)
            if (auto s = weak.lock()) live.push_back(std::move(s));
    }
    for (const auto &s : live) f(*s);
}

void ThreadCount::started() {
    std::lock_guard<std::mutex> lock(m_);
    n_++;
}

void ThreadCount::ended() {
    std::lock_guard<std::mutex> lock(m_);
    n_--;
}

size_t ThreadCount::running() const {
    std::lock_guard<std::mutex> lock(m_);
    return n_;
}

ServerState::ServerState(const Config &c, Auth a, ModelStore &m, int workers)
    : config(c),
      auth(std::move(a)),
      models(m),
      requests("quelt-request", workers, (size_t)c.max_queue, true),
      streams("quelt-stream", workers, 0, false) {}

std::unique_ptr<StreamSlot> StreamSlot::take(ServerState &st) {
    // Adding before comparing keeps two calls from both taking the last place: with max_streams 2,
    // a third call reads 2, takes its 1 back and returns null.
    if (st.stream_slots.fetch_add(1) >= st.config.max_streams) {
        st.stream_slots--;
        return nullptr;
    }
    return std::unique_ptr<StreamSlot>(new StreamSlot(st));
}

Server::Server(const Config &config, Auth auth, ModelStore &models)
    : config_(config),
      state_(config, std::move(auth), models, config.workers),
      io_(config.threads),
      signals_(io_.first(), SIGTERM, SIGINT, SIGHUP),
      drain_timer_(io_.first()) {}

Server::~Server() = default;

Status Server::listen() {
    std::string ports;
    for (const ListenAddress &a : config_.listen) {
        auto l = std::make_shared<Listener>(io_, state_);
        if (Status s = l->bind(a); !s) return s;
        ports += std::to_string(l->port()) + "\n";
        listeners_.push_back(std::move(l));
    }
    if (!config_.port_file.empty()) {
        // Whole or absent: a reader that sees the file sees every port.
        const std::string tmp = config_.port_file + ".tmp";
        FILE *f = fopen(tmp.c_str(), "we");
        bool ok = f && fwrite(ports.data(), 1, ports.size(), f) == ports.size();
        // fclose writes out what is still buffered, so a full disk may show only here.
        if (f && fclose(f) != 0) ok = false;
        if (!ok || rename(tmp.c_str(), config_.port_file.c_str()) != 0) {
            // Saved first, since unlink may change errno.
            const std::string why = strerror(errno);
            unlink(tmp.c_str());
            return Error{"cannot write the port file " + config_.port_file + ": " + why};
        }
    }
    for (const auto &l : listeners_) log_line("listening on " + l->name());
    return {};
}

void Server::wait_signal() {
    signals_.async_wait([this](boost::system::error_code ec, int sig) {
        if (ec) return;
        if (sig == SIGHUP) {
            Status s = state_.models.load();
            state_.metrics.reload(bool(s));
            log_line(s ? "reloaded the model from " + state_.models.path()
                       : "reloading the model failed, the one in use stays: " + s.error());
        } else if (!state_.draining) {
            begin_drain(sig);
        } else {
            log_line("a second signal: ending at once");
            // Stops nothing by itself: the next check_drained, about 20 ms away at most while it
            // polls, finds the deadline passed and aborts what is left.
            drain_deadline_ = Clock::now();
        }
        wait_signal();
    });
}

void Server::begin_drain(int sig) {
    char text[96];
    snprintf(text, sizeof text, "%s: draining (up to %g s)", sig == SIGINT ? "SIGINT" : "SIGTERM",
             config_.drain_timeout_s);
    log_line(text);
    // Set before the sessions are listed: LiveSession::start adds itself and then reads this flag,
    // so a stream that misses the drain() call sees the flag instead.
    state_.draining = true;
    for (const auto &l : listeners_) l->stop();
    state_.sessions.each([](Session &s) { s.drain(); });
    drain_deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(config_.drain_timeout_s));
    check_drained();
}

void Server::check_drained() {
    const bool idle = state_.sessions.size() == 0 && state_.requests.busy() == 0 && state_.streams.busy() == 0 &&
                      state_.decoders.running() == 0;
    if (idle) {
        log_line("drained");
        return io_.stop();
    }
    if (Clock::now() >= drain_deadline_) {
        log_line("the drain timeout passed with " + std::to_string(state_.sessions.size()) +
                 " connections open: closing them");
        status_ = 1;
        state_.sessions.each([](Session &s) { s.abort(); });
        // What the aborts post runs before the threads stop.
        drain_timer_.expires_after(std::chrono::milliseconds(200));
        return drain_timer_.async_wait([this](boost::system::error_code) { io_.stop(); });
    }
    drain_timer_.expires_after(std::chrono::milliseconds(20));
    drain_timer_.async_wait([this](boost::system::error_code ec) {
        if (!ec) check_drained();
    });
}

int Server::run() {
    // Without this, a write to a connection the peer has closed could kill the process.
    signal(SIGPIPE, SIG_IGN);
    wait_signal();
    for (const auto &l : listeners_) l->start();
    io_.run();
    // Work that still runs (a request past the drain timeout) ends the
    // process as it is.
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while ((state_.requests.busy() || state_.streams.busy() || state_.decoders.running()) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (state_.requests.busy() || state_.streams.busy() || state_.decoders.running()) {
        log_line("work still running at the end: leaving without it");
        fflush(stderr);
        // Leaves without running destructors, so state_ stays in place for the threads that still
        // use it; _exit does not flush stdio either, hence the fflush above.
        _exit(1);
    }
    return status_;
}
