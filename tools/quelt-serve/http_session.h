// SPDX-License-Identifier: MIT
// One HTTP/1.1 connection: its requests one after another (keep-alive),
// each header within the idle timeout, a body no larger than --max-body;
// POST /v1/segments on a detection thread, the health and metrics answers
// at once, and GET /v1/live handed on to a WebSocket session.
#ifndef QUELT_SERVE_HTTP_SESSION_H
#define QUELT_SERVE_HTTP_SESSION_H

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "handles.h"
#include "query.h"
#include "server.h"

// What an upgrade carries to the stream it makes.
struct LiveJob {
    LiveQuery query;
    SharedModel model;
    std::unique_ptr<StreamSlot> slot;
    qc::Stream stream;
};

class HttpSession : public Session, public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(boost::asio::ip::tcp::socket socket, ServerState &st);
    ~HttpSession() override;
    void start();
    void drain() override;
    void abort() override;

  private:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    void read_header();
    void on_header(boost::system::error_code ec);
    void read_body();
    void on_body(boost::system::error_code ec);
    void route();
    void segments();
    void live();
    void upgrade(LiveQuery q, SharedModel model, std::unique_ptr<StreamSlot> slot, qc::Stream stream);
    // Answers the request; close ends the connection afterwards.
    void answer(int status, std::string body, bool close = false, const char *content_type = "application/json");
    void answer(std::unique_ptr<Response> res, bool close);
    void too_large();         // 413: the body is over --max-body
    void busy(bool close);    // 503 with Retry-After: the work queue is full
    void on_written(bool close, boost::system::error_code ec);
    void end();

    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    std::unique_ptr<Response> response_;
    ServerState &st_;
    uint64_t id_ = 0;
    std::string peer_;
    enum class Phase { waiting, reading, working, writing, done } phase_ = Phase::waiting;
    bool draining_ = false;
    std::chrono::steady_clock::time_point began_;
    std::string method_, path_;
    quelt_core_settings settings_{};  // of the POST whose body is read
    Target target_;                   // of the upgrade
};

#endif
