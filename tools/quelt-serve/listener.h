// SPDX-License-Identifier: MIT
// One listening socket: each connection it accepts becomes an HTTP session
// on a strand of its own.
#ifndef QUELT_SERVE_LISTENER_H
#define QUELT_SERVE_LISTENER_H

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "config.h"
#include "expected.h"
#include "io_threads.h"

struct ServerState;

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    Listener(IoThreads &io, ServerState &st);
    Status bind(const ListenAddress &where);
    uint16_t port() const { return port_; }
    const std::string &name() const { return name_; }
    void start();
    void stop();

  private:
    void accept();

    IoThreads &io_;
    ServerState &st_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    uint16_t port_ = 0;
    std::string name_;
    bool stopped_ = false;
};

#endif
