// SPDX-License-Identifier: MIT
// One live stream over a WebSocket: binary messages in (raw PCM pushed to
// the core on a detection thread, or a container's bytes for a decoder of
// the stream's own), one text message out per event the moment it is
// certain; {"type":"finish"}, the drain or silence ends it with its last
// events and a close.
#ifndef QUELT_SERVE_WEBSOCKET_SESSION_H
#define QUELT_SERVE_WEBSOCKET_SESSION_H

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "container_feed.h"
#include "handles.h"
#include "query.h"
#include "server.h"

class LiveSession : public Session, public std::enable_shared_from_this<LiveSession> {
  public:
    // stream: raw PCM's, made before the upgrade; none for a container.
    LiveSession(boost::asio::ip::tcp::socket socket, ServerState &st, LiveQuery query, qc::Stream stream,
                std::unique_ptr<StreamSlot> slot, SharedModel model, std::string peer);
    ~LiveSession() override;
    void start(boost::beast::http::request<boost::beast::http::string_body> req);
    void drain() override;
    void abort() override;

  private:
    using Clock = std::chrono::steady_clock;
    struct Outgoing {
        std::string text;
        Clock::time_point since;  // when the audio that made it certain came
    };

    void on_accept(boost::system::error_code ec);
    void read();
    void on_read(boost::system::error_code ec);
    void on_text(const std::string &text);
    void push(std::string bytes, Clock::time_point arrived);
    void on_pushed(std::vector<std::string> messages, size_t segments, std::string error, Clock::time_point arrived);
    void on_batch(FeedBatch b, Clock::time_point made);
    void start_decoder();
    // Ends the input: the last events, then a close with code.
    void finish(uint16_t code, std::string reason, const char *outcome);
    void send(std::vector<std::string> messages, Clock::time_point since);
    void write();
    void close(uint16_t code, std::string reason, const char *outcome);
    void do_close();
    void fail(uint16_t code, const std::string &message);
    void arm_idle();
    void gone(const char *outcome);
    void end();

    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    ServerState &st_;
    const LiveQuery query_;
    qc::Stream stream_;
    std::unique_ptr<StreamSlot> slot_;
    SharedModel model_;
    std::shared_ptr<ContainerFeed> feed_;
    const std::string peer_;
    uint64_t id_ = 0;
    boost::beast::flat_buffer in_;
    std::deque<Outgoing> out_;
    boost::asio::steady_timer idle_, close_deadline_;
    Clock::time_point last_input_, opened_;

    // streaming: reading and pushing; finishing: the last events on their
    // way; closing: the close handshake; done: nothing more.
    enum class Phase { handshake, streaming, finishing, closing, done } phase_ = Phase::handshake;
    bool busy_ = false;     // a push or the finish on a detection thread
    bool writing_ = false;  // a message on its way to the client
    bool drain_asked_ = false;
    uint16_t close_code_ = 1000;
    std::string close_reason_;
    std::string outcome_ = "client_closed";
    double audio_s_ = 0;
    size_t segments_ = 0;
    bool ended_ = false;
    bool counted_ = false;  // its outcome is in the metrics
};

#endif
