// SPDX-License-Identifier: MIT
#include "listener.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>

#include "http_session.h"
#include "logging.h"
#include "server.h"

namespace net = boost::asio;
using tcp = net::ip::tcp;

// The acceptor's own strand: stop() may come from any I/O thread.
Listener::Listener(IoThreads &io, ServerState &st)
    : io_(io), st_(st), acceptor_(net::make_strand(io.first())), retry_(acceptor_.get_executor()) {}

// Each step runs only if those before it succeeded, so ec holds the first failure and one check at
// the end reports it.
Status Listener::bind(const ListenAddress &where) {
    boost::system::error_code ec;
    const tcp::endpoint ep(net::ip::make_address(where.host, ec), where.port);
    const std::string what = address_text(where.host, where.port);
    if (ec) return Error{"cannot listen on " + what + ": " + ec.message()};
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    // [::]:PORT is IPv6 alone, so that 0.0.0.0:PORT may be listened on beside it.
    if (!ec && ep.address().is_v6()) acceptor_.set_option(net::ip::v6_only(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return Error{"cannot listen on " + what + ": " + ec.message()};
    // Asked of the socket, because port 0 in the configuration lets the system choose one.
    port_ = acceptor_.local_endpoint().port();
    name_ = address_text(where.host, port_);
    return {};
}

void Listener::start() { accept(); }

void Listener::stop() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
        // Set before the close, which completes the pending accept with an error: without the flag
        // the handler would log it and start the retry timer.
        self->stopped_ = true;
        boost::system::error_code ec;
        self->acceptor_.close(ec);
        self->retry_.cancel();
    });
}

void Listener::accept() {
    // The new socket gets a strand on the next I/O context, while this handler runs on the
    // acceptor's strand, where stopped_ may be read without a lock.
    acceptor_.async_accept(net::make_strand(io_.next()), [self = shared_from_this()](boost::system::error_code ec,
                                                                               tcp::socket socket) {
        if (self->stopped_) return;
        if (ec) {
            // Out of descriptors or memory: the connections already open go
            // on, and accepting starts again a moment later.
            log_line("accepting on " + self->name_ + ": " + ec.message());
            self->retry_.expires_after(std::chrono::milliseconds(100));
            // Cancelling the timer gives an error here; stopped_ covers a wait that had already
            // run out when stop() came.
            self->retry_.async_wait([self](boost::system::error_code e) {
                if (!e && !self->stopped_) self->accept();
            });
            return;
        }
        std::make_shared<HttpSession>(std::move(socket), self->st_)->start();
        // One accept is pending at a time, the next asked for after the session has started.
        self->accept();
    });
}
