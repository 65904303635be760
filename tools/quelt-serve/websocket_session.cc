// SPDX-License-Identifier: MIT
#include "websocket_session.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <yyjson.h>

#include "events.h"
#include "logging.h"
#include "text.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// A close frame's reason has room for 123 bytes: cut between characters.
std::string reason_text(std::string text) {
    if (text.size() > 123) text.resize(utf8_cut(text.data(), 123));
    return text;
}

std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// The type of a text message, or "" when it is no JSON object with one.
std::string message_type(const std::string &text) {
    yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
    yyjson_val *type = doc ? yyjson_obj_get(yyjson_doc_get_root(doc), "type") : nullptr;
    std::string out = yyjson_is_str(type) ? std::string(yyjson_get_str(type), yyjson_get_len(type)) : "";
    yyjson_doc_free(doc);
    return out;
}

// What a push or the finish made certain: the events of the call that
// answered n, then of the calls (again) that hand out those that waited.
// A live message of no more audio than this is pushed on its I/O thread.
constexpr double k_inline_push_s = 0.064;

struct Made {
    std::vector<std::string> messages;
    size_t segments = 0;
    std::string error;
};

template <class Again>
Made collect(const qc::Stream &stream, int n, const quelt_core_event *events, Again again) {
    Made m;
    for (;;) {
        if (n < 0) {
            m.error = qc::stream_error(stream);
            return m;
        }
        for (int i = 0; i < n; i++) {
            m.messages.push_back(event_message(events[i]));
            m.segments += events[i].type == QUELT_CORE_SEGMENT;
        }
        if (quelt_core_stream_pending(stream.get()) == 0) return m;
        n = again();
    }
}

// What a push of the bytes made certain.
Made pushed(const qc::Stream &stream, const std::string &bytes, int encoding) {
    quelt_core_event events[128];
    quelt_core_stream *s = stream.get();
    return collect(stream, quelt_core_stream_push(s, bytes.data(), bytes.size(), encoding, events, 128), events,
                   [&] { return quelt_core_stream_push(s, bytes.data(), 0, encoding, events, 128); });
}

bool successful(const std::string &outcome) {
    return outcome == "finished" || outcome == "drained" || outcome == "client_closed";
}

}  // namespace

LiveSession::LiveSession(net::ip::tcp::socket socket, ServerState &st, LiveQuery query, qc::Stream stream,
                         std::unique_ptr<StreamSlot> slot, SharedModel model, std::string peer)
    : ws_(std::move(socket)),
      st_(st),
      query_(std::move(query)),
      stream_(std::move(stream)),
      slot_(std::move(slot)),
      model_(std::move(model)),
      peer_(std::move(peer)),
      idle_(ws_.get_executor()),
      close_deadline_(ws_.get_executor()) {}

LiveSession::~LiveSession() {
    if (feed_) feed_->abort();
    if (!ended_) {
        if (!counted_) st_.metrics.stream_outcome(outcome_);
        st_.metrics.stream_closed();
    }
    if (id_) st_.sessions.remove(id_);
}

void LiveSession::start(beast::http::request<beast::http::string_body> req) {
    id_ = st_.sessions.add(weak_from_this());
    if (st_.draining) drain_asked_ = true;  // made as the drain began
    st_.metrics.stream_opened();
    opened_ = Clock::now();
    // The handshake and the close handshake each within the idle timeout;
    // silence while streaming is the idle timer's.
    websocket::stream_base::timeout t;
    t.handshake_timeout = seconds(st_.config.idle_timeout_s);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type &res) { res.set(beast::http::field::server, "quelt-serve"); }));
    ws_.read_message_max(st_.config.max_message);
    ws_.auto_fragment(false);
    auto r = std::make_shared<beast::http::request<beast::http::string_body>>(std::move(req));
    ws_.async_accept(*r, [self = shared_from_this(), r](boost::system::error_code ec) { self->on_accept(ec); });
}

void LiveSession::drain() {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
        if (self->phase_ == Phase::streaming && !self->busy_)
            self->finish(1001, "the server is going away", "drained");
        else
            self->drain_asked_ = true;
    });
}

void LiveSession::abort() {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->end(); });
}

void LiveSession::on_accept(boost::system::error_code ec) {
    if (phase_ == Phase::done) return;
    if (ec) {
        outcome_ = "invalid";
        return end();
    }
    phase_ = Phase::streaming;
    last_input_ = Clock::now();
    arm_idle();
    if (query_.container) start_decoder();
    if (phase_ != Phase::streaming) return;
    if (drain_asked_) return finish(1001, "the server is going away", "drained");
    read();
}

void LiveSession::arm_idle() {
    idle_.expires_at(last_input_ + seconds(st_.config.idle_timeout_s));
    idle_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->phase_ != Phase::streaming) return;
        const bool silent = Clock::now() >= self->last_input_ + seconds(self->st_.config.idle_timeout_s);
        if (silent && !self->busy_) {
            char reason[64];
            snprintf(reason, sizeof reason, "nothing came for %g s", self->st_.config.idle_timeout_s);
            return self->finish(1008, reason, "idle");
        }
        if (silent) self->last_input_ = Clock::now();  // looked at again once the push is done
        self->arm_idle();
    });
}

void LiveSession::start_decoder() {
    // Twice the largest message, and at least what a second of any common
    // format takes.
    feed_ = std::make_shared<ContainerFeed>(std::max<size_t>(2 * st_.config.max_message, 512 * 1024));
    // The decoder holds the session until its last batch: the stream's end
    // comes from it. end() aborts the feed, so it never waits for long.
    ServerState &st = st_;
    st.decoders.started();
    try {
        std::thread([self = shared_from_this(), &st]() mutable {
            pthread_setname_np(pthread_self(), "quelt-decode");
            decode_container(*self->feed_, self->model_.get(), self->query_.settings, [&](FeedBatch b) {
                const Clock::time_point made = Clock::now();
                net::post(self->ws_.get_executor(), [self, b = std::move(b), made]() mutable {
                    self->on_batch(std::move(b), made);
                });
            });
            self.reset();
            st.decoders.ended();
        }).detach();
    } catch (const std::system_error &e) {
        st.decoders.ended();
        fail(1011, std::string("cannot start the stream's decoder: ") + e.what());
    }
}

void LiveSession::read() {
    if (phase_ != Phase::streaming) return;
    ws_.async_read(in_, [self = shared_from_this()](boost::system::error_code ec, size_t) { self->on_read(ec); });
}

void LiveSession::on_read(boost::system::error_code ec) {
    if (phase_ == Phase::done) return;
    if (ec) {
        // A close, a broken connection, or a frame that breaks the protocol
        // (too large, text that is not UTF-8), which Beast has answered
        // with its close code already.
        const bool closed = ec == websocket::error::closed || ec == net::error::eof ||
                            ec == net::error::connection_reset || ec == net::error::operation_aborted;
        return gone(closed ? "client_closed" : "invalid");
    }
    if (phase_ != Phase::streaming) {
        in_.consume(in_.size());
        return;
    }
    last_input_ = Clock::now();
    std::string bytes = beast::buffers_to_string(in_.data());
    in_.consume(in_.size());
    if (ws_.got_text()) return on_text(bytes);
    if (feed_) {
        std::weak_ptr<LiveSession> weak = shared_from_this();
        auto executor = ws_.get_executor();
        const bool room = feed_->add(bytes, [weak, executor] {
            net::post(executor, [weak] {
                if (auto self = weak.lock()) self->read();
            });
        });
        if (room) read();
        return;
    }
    push(std::move(bytes), last_input_);
}

void LiveSession::on_text(const std::string &text) {
    const std::string type = message_type(text);
    if (type == "finish") return finish(1000, "", "finished");
    if (type.empty()) return close(1007, "a text message is a JSON object with a \"type\"", "invalid");
    close(1003, reason_text("unknown message type \"" + type + "\""), "invalid");
}

void LiveSession::push(std::string bytes, Clock::time_point arrived) {
    const int width = query_.encoding == QUELT_CORE_S16LE ? 2 : 4;
    const double seconds_in = (double)bytes.size() / ((double)query_.rate * query_.channels * width);
    audio_s_ += seconds_in;
    st_.metrics.audio(seconds_in);
    if (seconds_in <= k_inline_push_s && !query_.settings.audio) {
        // At most two of the engine's windows and no segment audio to
        // encode: less work than the hand-off to a detection thread and back.
        Made made = pushed(stream_, bytes, query_.encoding);
        return on_pushed(std::move(made.messages), made.segments, std::move(made.error), arrived);
    }
    busy_ = true;
    st_.streams.submit([self = shared_from_this(), bytes = std::move(bytes), arrived] {
        auto made = std::make_shared<Made>(pushed(self->stream_, bytes, self->query_.encoding));
        net::post(self->ws_.get_executor(), [self, made, arrived] {
            self->on_pushed(std::move(made->messages), made->segments, std::move(made->error), arrived);
        });
    });
}

void LiveSession::finish(uint16_t code, std::string reason, const char *outcome) {
    if (phase_ != Phase::streaming) return;
    phase_ = Phase::finishing;
    close_code_ = code;
    close_reason_ = std::move(reason);
    outcome_ = outcome;
    idle_.cancel();
    if (feed_) return feed_->end();  // the decoder's last batch closes
    busy_ = true;
    st_.streams.submit([self = shared_from_this()] {
        quelt_core_event events[128];
        quelt_core_stream *s = self->stream_.get();
        auto made = std::make_shared<Made>(collect(self->stream_, quelt_core_stream_finish(s, events, 128), events,
                                                   [&] { return quelt_core_stream_finish(s, events, 128); }));
        net::post(self->ws_.get_executor(), [self, made] {
            self->on_pushed(std::move(made->messages), made->segments, std::move(made->error), Clock::now());
        });
    });
}

void LiveSession::on_pushed(std::vector<std::string> messages, size_t segments, std::string error,
                            Clock::time_point arrived) {
    busy_ = false;
    if (phase_ == Phase::done) {
        stream_.reset();
        return;
    }
    segments_ += segments;
    if (!error.empty()) return fail(1011, error);
    send(std::move(messages), arrived);
    if (phase_ == Phase::finishing) return close(close_code_, close_reason_, outcome_.c_str());
    if (phase_ != Phase::streaming) return;
    if (drain_asked_) return finish(1001, "the server is going away", "drained");
    read();
}

void LiveSession::on_batch(FeedBatch b, Clock::time_point made) {
    if (phase_ == Phase::done) return;
    if (b.seconds > audio_s_) {
        st_.metrics.audio(b.seconds - audio_s_);
        audio_s_ = b.seconds;
    }
    segments_ += b.segments;
    send(std::move(b.messages), made);
    if (!b.done) return;
    if (!b.error.empty()) return fail(1007, b.error);
    // A container may end by itself (an Ogg stream's last page, a WAV's
    // whole data chunk).
    if (phase_ == Phase::streaming) return close(1000, "", "finished");
    if (phase_ == Phase::finishing) close(close_code_, close_reason_, outcome_.c_str());
}

void LiveSession::send(std::vector<std::string> messages, Clock::time_point since) {
    if (phase_ == Phase::closing || phase_ == Phase::done) return;
    // A client is behind when it leaves more than the limit unread and the
    // oldest for over a second: one large message may make hundreds of
    // events at once, which a client that reads takes in milliseconds.
    const bool behind = !messages.empty() && out_.size() > (size_t)st_.config.max_pending_events &&
                        Clock::now() - out_.front().since > std::chrono::seconds(1);
    for (std::string &m : messages) out_.push_back({std::move(m), since});
    if (behind) {
        // The client does not read its events: they go, and so does the
        // stream, so that its memory stays bounded.
        while (out_.size() > (writing_ ? 1u : 0u)) out_.pop_back();
        if (feed_) feed_->abort();
        if (!busy_) stream_.reset();
        return close(1008, reason_text("more than " + std::to_string(st_.config.max_pending_events) +
                                       " events waited to be read"),
                     "dropped");
    }
    write();
}

void LiveSession::write() {
    if (writing_ || out_.empty() || phase_ == Phase::done) return;
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(out_.front().text), [self = shared_from_this()](boost::system::error_code ec, size_t) {
        self->writing_ = false;
        if (self->phase_ == Phase::done) return;
        if (ec) return self->gone("client_closed");
        self->st_.metrics.event_latency(std::chrono::duration<double>(Clock::now() - self->out_.front().since).count());
        self->out_.pop_front();
        if (self->phase_ == Phase::closing && self->out_.empty()) return self->do_close();
        self->write();
    });
}

void LiveSession::fail(uint16_t code, const std::string &message) {
    if (phase_ == Phase::closing || phase_ == Phase::done) return;
    send({error_event(message)}, Clock::now());
    close(code, reason_text(message), "failed");
}

void LiveSession::close(uint16_t code, std::string reason, const char *outcome) {
    if (phase_ == Phase::closing || phase_ == Phase::done) return;
    phase_ = Phase::closing;
    close_code_ = code;
    close_reason_ = std::move(reason);
    outcome_ = outcome;
    // Known now, though a client that reads slowly may take the close late.
    st_.metrics.stream_outcome(outcome_);
    counted_ = true;
    idle_.cancel();
    // A client that reads nothing more gets no longer than the idle
    // timeout to take the close.
    close_deadline_.expires_after(seconds(st_.config.idle_timeout_s));
    close_deadline_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->end();
    });
    if (!writing_ && out_.empty()) do_close();
}

void LiveSession::do_close() {
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(close_code_), close_reason_),
                    [self = shared_from_this()](boost::system::error_code) { self->end(); });
}

void LiveSession::gone(const char *outcome) {
    if (phase_ == Phase::handshake || phase_ == Phase::streaming) outcome_ = outcome;
    end();
}

void LiveSession::end() {
    if (ended_) return;
    ended_ = true;
    phase_ = Phase::done;
    idle_.cancel();
    close_deadline_.cancel();
    if (feed_) feed_->abort();
    out_.clear();
    if (!busy_) stream_.reset();
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    if (!counted_) st_.metrics.stream_outcome(outcome_);
    counted_ = true;
    st_.metrics.stream_closed();
    slot_.reset();
    char line[256];
    snprintf(line, sizeof line, " stream %s after %.1f s of audio, %zu segments, %.1f s open", outcome_.c_str(),
             audio_s_, segments_, std::chrono::duration<double>(Clock::now() - opened_).count());
    log_outcome(successful(outcome_), peer_ + line);
}
