// SPDX-License-Identifier: MIT
#include "http_session.h"

#include <cstdio>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "detection.h"
#include "documents.h"
#include "handles.h"
#include "logging.h"
#include "query.h"
#include "websocket_session.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// A header past this many bytes is answered with 431 in on_header.
constexpr size_t k_header_limit = 16 * 1024;

// What a detection thread works out for one POST, carried back to the session's strand to be sent.
struct Answer {
    int status = 200;
    std::string body;
    // Seconds of audio decoded, for the metrics; stays 0 when the source cannot be opened.
    double seconds = 0;
};

// A recording's bytes through the core, as quelt-segments answers a file.
Answer segments_answer(quelt_core_model *model, const std::string &bytes, const quelt_core_settings &settings) {
    Answer a;
    quelt_core_source_options o;
    quelt_core_source_options_default(&o);
    o.name = "the recording";
    qc::Source source(quelt_core_source_open_bytes(bytes.data(), bytes.size(), &o));
    if (!source) {
        a.status = 500;
        a.body = error_document("out of memory");
        return a;
    }
    Detection d = detect(model, source.get(), settings);
    // Taken before the error check, so audio decoded ahead of a failure is still counted.
    a.seconds = d.seconds;
    if (!d.error.empty()) {
        a.status = 422;
        a.body = error_document(d.error) + "\n";
        return a;
    }
    a.body = segments_document(d.segments);
    if (settings.probabilities) {
        // The list is spliced in as one more member: the last character goes and a new "}" closes
        // the object. This needs segments_document to end in its closing brace, so the newline is
        // added only afterwards.
        a.body.pop_back();
        a.body += ",\"probabilities\":" + probability_list(d.probabilities) + "}";
    }
    a.body += "\n";
    return a;
}

std::string seconds_text(double s) {
    char text[32];
    snprintf(text, sizeof text, "%g", s);
    return text;
}

// Takes seconds and prints milliseconds: 0.01234 becomes "12.3 ms".
std::string ms_text(double s) {
    char text[32];
    snprintf(text, sizeof text, "%.1f ms", s * 1000);
    return text;
}

std::string peer_text(const net::ip::tcp::socket &socket) {
    boost::system::error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    if (ec) return "?";
    return address_text(ep.address().to_string(), ep.port());
}

// The ways a connection ends that get no answer: the client closed or reset it, its time ran out,
// or the operation was cancelled.
bool quiet_end(const boost::system::error_code &ec) {
    return ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::operation_aborted ||
           ec == net::error::connection_reset || ec == beast::error::timeout;
}

}  // namespace

HttpSession::HttpSession(net::ip::tcp::socket socket, ServerState &st) : stream_(std::move(socket)), st_(st) {
    // Read once while the socket is connected: after a disconnect the remote endpoint can no
    // longer be asked for, and the log lines still need it.
    peer_ = peer_text(stream_.socket());
}

HttpSession::~HttpSession() {
    // id_ stays 0 until start() has registered the session.
    if (id_) st_.sessions.remove(id_);
}

// Registration is here and not in the constructor because weak_from_this() gives an empty pointer
// until a shared_ptr owns the session. The first read is then dispatched to the stream's executor,
// and a session that starts during a drain takes the flag from st_.
void HttpSession::start() {
    id_ = st_.sessions.add(weak_from_this());
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
        if (self->st_.draining) self->draining_ = true;
        self->read_header();
    });
}

// Posted, so that phase_ and draining_ are touched on the stream's executor alone. In the other
// phases only the flag is set: answer() then refuses keep-alive, and the connection closes once
// the answer is written.
void HttpSession::drain() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
        self->draining_ = true;
        // A connection between requests has nothing to finish.
        if (self->phase_ == Phase::waiting) self->end();
    });
}

void HttpSession::abort() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->end(); });
}

void HttpSession::end() {
    // Handlers and worker results that arrive later look for done and return. Closing the stream
    // also cancels a read or write still pending, whose handler then runs with an error.
    phase_ = Phase::done;
    boost::system::error_code ec;
    // The error is dropped: the peer may already have closed the connection.
    stream_.socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
    stream_.close();
}

void HttpSession::read_header() {
    if (draining_) return end();
    phase_ = Phase::waiting;
    // A parser serves one message, so each request gets a new one. buffer_ is kept, since it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(k_header_limit);
    parser_->body_limit(st_.config.max_body);
    // The whole header within the idle timeout: a client that trickles it
    // gets no longer than one that sends nothing.
    stream_.expires_after(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(st_.config.idle_timeout_s)));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](boost::system::error_code ec, size_t) { self->on_header(ec); });
}

void HttpSession::on_header(boost::system::error_code ec) {
    if (phase_ == Phase::done) return;
    if (ec) {
        // Bytes in the buffer tell a client that began a header from one that sat idle. Both are
        // closed without an answer, but only the first is logged.
        if (ec == beast::error::timeout && buffer_.size() > 0)
            log_outcome(false, peer_ + " sent no whole header within " + seconds_text(st_.config.idle_timeout_s) + " s");
        if (quiet_end(ec)) return end();
        // The error answers below also pass through on_written, which measures from began_.
        began_ = Clock::now();
        if (ec == http::error::body_limit) return too_large();  // a Content-Length over it, before any of the body
        if (ec == http::error::header_limit)
            return answer(431, error_document("the header is larger than " + std::to_string(k_header_limit) + " bytes") + "\n",
                          true);
        // Closes, because after a malformed header there is no telling where the next request
        // would start.
        return answer(400, error_document("bad request: " + ec.message()) + "\n", true);
    }
    phase_ = Phase::reading;
    began_ = Clock::now();
    const Request &req = parser_->get();
    method_ = std::string(req.method_string());
    // The path alone, for the log: "/v1/live?x=1" gives "/v1/live". Without a '?', find returns
    // npos and substr takes the whole target.
    path_ = std::string(req.target().substr(0, req.target().find('?')));
    // Checked ahead of routing, so the health and metrics paths need the token as well, and an
    // unknown path answers 401 before it could answer 404. The connection closes because a body
    // may follow that nobody reads.
    if (!st_.auth.allows(req[http::field::authorization])) {
        auto res = std::make_unique<Response>(http::status::unauthorized, req.version());
        res->set(http::field::www_authenticate, "Bearer");
        res->set(http::field::content_type, "application/json");
        res->body() = error_document("this server needs Authorization: Bearer <token>") + "\n";
        return answer(std::move(res), true);
    }
    route();
}

void HttpSession::route() {
    const Request &req = parser_->get();
    // The answers given here leave the body unread, and on a kept connection its bytes would be
    // parsed as the next request. So has_body becomes their close argument: a chunked body or a
    // Content-Length of 5 closes, a length of 0 does not.
    const bool has_body = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    Expected<Target> t = parse_target(req.target());
    if (!t) return answer(400, error_document(t.error()) + "\n", has_body);
    const std::string &p = t->path;
    // Each path takes one method, and a null pointer means the path is unknown. The method is
    // compared exactly, so HEAD on /healthz gets 405 like the others.
    const char *allow = p == "/v1/segments" ? "POST"
                        : p == "/v1/live" || p == "/healthz" || p == "/readyz" || p == "/metrics" ? "GET"
                                                                                                : nullptr;
    if (!allow) return answer(404, error_document("no such endpoint: " + p) + "\n", has_body);
    if (req.method_string() != allow) {
        auto res = std::make_unique<Response>(http::status::method_not_allowed, req.version());
        res->set(http::field::allow, allow);
        res->set(http::field::content_type, "application/json");
        res->body() = error_document(p + " takes " + allow + " alone") + "\n";
        return answer(std::move(res), has_body);
    }
    if (p == "/v1/segments") {
        Expected<quelt_core_settings> s = segments_query(*t);
        if (!s) return answer(400, error_document(s.error()) + "\n", true);
        // Kept in the session because the job is built only after the body has come, in on_body.
        settings_ = *s;
        return segments();
    }
    if (p == "/v1/live") {
        target_ = std::move(*t);
        return live();
    }
    if (p == "/healthz") return answer(200, "{\"status\":\"ok\"}\n", has_body);
    if (p == "/readyz") {
        // The first reason that holds is the one reported: no model, then draining, then a full
        // queue.
        if (!st_.models.current()) return answer(503, "{\"status\":\"no model\"}\n", has_body);
        if (st_.draining) return answer(503, "{\"status\":\"draining\"}\n", has_body);
        if (!st_.requests.has_room()) return answer(503, "{\"status\":\"the queue is full\"}\n", has_body);
        return answer(200, "{\"status\":\"ready\"}\n", has_body);
    }
    // /metrics is the one path left here. The text is built before on_written counts this request,
    // so a scrape does not include itself.
    return answer(200, st_.metrics.text(st_.requests.queued(), st_.models.current() != nullptr), has_body,
                  "text/plain; version=0.0.4; charset=utf-8");
}

// Refuses for want of a model or of room before the body is read, so that a client need not upload
// a recording that would be turned away. Such refusals close the connection, the body being
// unread.
void HttpSession::segments() {
    const Request &req = parser_->get();
    if (!st_.models.current()) return answer(503, error_document("no model is loaded") + "\n", true);
    if (!st_.requests.has_room()) return busy(true);
    if (beast::iequals(req[http::field::expect], "100-continue")) {
        // curl asks before it sends a body over 1 MB.
        auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
        // The handler captures cont because async_write only refers to the message, which must
        // live until the write is over.
        return http::async_write(stream_, *cont, [self = shared_from_this(), cont](boost::system::error_code ec, size_t) {
            if (ec) return self->end();
            self->read_body();
        });
    }
    read_body();
}

// Reads piece by piece, calling itself from the handler until the parser has the whole body or an
// error comes; both go to on_body.
void HttpSession::read_body() {
    if (phase_ == Phase::done) return;
    // True at once for an empty body or one that arrived along with the header.
    if (parser_->is_done()) return on_body({});
    // Each part of the body within the idle timeout: a slow upload goes on
    // as long as it moves.
    stream_.expires_after(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(st_.config.idle_timeout_s)));
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](boost::system::error_code ec, size_t) {
                              if (ec || self->parser_->is_done()) return self->on_body(ec);
                              self->read_body();
                          });
}

void HttpSession::on_body(boost::system::error_code ec) {
    if (phase_ == Phase::done) return;
    // A chunked body announces no length, so its size is found out only here, while it is being
    // read.
    if (ec == http::error::body_limit) return too_large();
    if (ec) {
        log_outcome(false, peer_ + " " + method_ + " " + path_ + ": the body did not come whole: " + ec.message());
        return end();
    }
    // Detection may take longer than the idle timeout. answer() sets a new deadline for the write.
    stream_.expires_never();
    phase_ = Phase::working;
    // Only the body is moved out; the parser stays, as answer() still needs the request's version
    // and keep-alive.
    auto body = std::make_shared<std::string>(std::move(parser_->get().body()));
    SharedModel model = st_.models.current();
    // A copy, so that the job does not read the session's members from a detection thread.
    const quelt_core_settings settings = settings_;
    // Runs on a detection thread, where it touches the metrics, which lock, and then posts the
    // result back to the stream's executor. The captured self keeps the session alive meanwhile;
    // if it was aborted, answer() drops the result.
    auto job = [self = shared_from_this(), body, model, settings] {
        auto a = std::make_shared<Answer>(segments_answer(model.get(), *body, settings));
        self->st_.metrics.audio(a->seconds);
        net::post(self->stream_.get_executor(), [self, a] { self->answer(a->status, std::move(a->body)); });
    };
    // The look at has_room() in segments() reserved nothing, and the queue may have filled during
    // the upload. The body has been read whole, so this 503 can leave the connection open.
    if (!st_.requests.submit(std::move(job))) busy(false);
}

void HttpSession::too_large() {
    answer(413, error_document("the body is larger than " + std::to_string(st_.config.max_body) + " bytes") + "\n", true);
}

void HttpSession::busy(bool close) {
    auto res = std::make_unique<Response>(http::status::service_unavailable, parser_->get().version());
    res->set(http::field::retry_after, "1");
    res->set(http::field::content_type, "application/json");
    res->body() = error_document("busy: every detection thread is taken and the queue is full") + "\n";
    answer(std::move(res), close);
}

void HttpSession::live() {
    const Request &req = parser_->get();
    if (!beast::websocket::is_upgrade(req)) {
        auto res = std::make_unique<Response>(http::status::upgrade_required, req.version());
        res->set(http::field::upgrade, "websocket");
        res->set(http::field::connection, "upgrade");
        res->set(http::field::content_type, "application/json");
        res->body() = error_document("/v1/live is a WebSocket: ask to upgrade") + "\n";
        return answer(std::move(res), true);
    }
    Expected<LiveQuery> q = live_query(target_);
    if (!q) return answer(400, error_document(q.error()) + "\n", true);
    // Both flags are read, since the server may be draining before this session's own drain() has
    // run.
    if (draining_ || st_.draining) return answer(503, error_document("the server is going away") + "\n", true);
    SharedModel model = st_.models.current();
    if (!model) return answer(503, error_document("no model is loaded") + "\n", true);
    // Taken after the other checks, so a request refused by them never holds a slot. From here the
    // slot moves along with the query and the model until the WebSocket session owns it.
    std::unique_ptr<StreamSlot> slot = StreamSlot::take(st_);
    if (!slot) {
        auto res = std::make_unique<Response>(http::status::service_unavailable, req.version());
        res->set(http::field::retry_after, "1");
        res->set(http::field::content_type, "application/json");
        res->body() = error_document("busy: " + std::to_string(st_.config.max_streams) + " streams are open") + "\n";
        return answer(std::move(res), true);
    }
    // A container query opens no stream here and hands on a null one.
    if (q->container) return upgrade(std::move(*q), std::move(model), std::move(slot), nullptr);
    // The stream, and its engine context, made on a detection thread
    // before the upgrade: a failure to make it is still a 400.
    phase_ = Phase::working;
    // Shared because LiveJob can only be moved, while both the worker's lambda and the one it
    // posts back hold it.
    auto job = std::make_shared<LiveJob>(LiveJob{std::move(*q), std::move(model), std::move(slot), nullptr});
    st_.streams.submit([self = shared_from_this(), job] {
        job->stream.reset(quelt_core_stream_open(job->model.get(), job->query.rate, job->query.channels,
                                                 &job->query.settings));
        net::post(self->stream_.get_executor(), [self, job] {
            // The session was aborted while the stream was being made: the job goes, and the
            // stream and slot with it.
            if (self->phase_ == Phase::done) return;
            if (std::string e = qc::stream_error(job->stream); !e.empty())
                return self->answer(400, error_document(e) + "\n", true);
            self->upgrade(std::move(job->query), std::move(job->model), std::move(job->slot), std::move(job->stream));
        });
    });
}

void HttpSession::upgrade(LiveQuery q, SharedModel model, std::unique_ptr<StreamSlot> slot, qc::Stream stream) {
    const double waited = std::chrono::duration<double>(Clock::now() - began_).count();
    // Counted here because on_written, which counts the other answers, does not run for an
    // upgrade.
    st_.metrics.request(101, waited);
    // Set before the socket is given away, so that a later drain() finds nothing waiting and does
    // not end the connection.
    phase_ = Phase::done;
    stream_.expires_never();
    auto ws = std::make_shared<LiveSession>(stream_.release_socket(), st_, std::move(q), std::move(stream),
                                            std::move(slot), std::move(model), peer_);
    // The parsed request goes along, as the WebSocket handshake is answered from its headers.
    ws->start(parser_->release());
}

void HttpSession::answer(int status, std::string body, bool close, const char *content_type) {
    // 11 is HTTP/1.1 in Beast's numbering, used when there is no request to take the version from.
    auto res = std::make_unique<Response>(static_cast<http::status>(status), parser_ ? parser_->get().version() : 11);
    res->set(http::field::content_type, content_type);
    res->body() = std::move(body);
    answer(std::move(res), close);
}

void HttpSession::answer(std::unique_ptr<Response> res, bool close) {
    // A worker's result may arrive after abort() has closed the stream.
    if (phase_ == Phase::done) return;
    // The connection is kept only if the caller allows it, no drain has begun and the client's
    // version and headers ask for it.
    const bool keep = !close && !draining_ && parser_ && parser_->get().keep_alive();
    res->set(http::field::server, "quelt-serve");
    res->keep_alive(keep);
    // Sets Content-Length from the body, so the body must be final by now.
    res->prepare_payload();
    // The member owns the message while async_write refers to it; on_written still reads it and
    // then lets it go.
    response_ = std::move(res);
    phase_ = Phase::writing;
    stream_.expires_after(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(st_.config.idle_timeout_s)));
    http::async_write(stream_, *response_, [self = shared_from_this(), keep](boost::system::error_code ec, size_t) {
        self->on_written(!keep, ec);
    });
}

// Ends each answered request: counts it, logs it, then closes or reads the next header, which
// makes the keep-alive loop. A write that failed is counted under its status too, but logged as a
// failure.
void HttpSession::on_written(bool close, boost::system::error_code ec) {
    const int status = response_->result_int();
    const double took = std::chrono::duration<double>(Clock::now() - began_).count();
    st_.metrics.request(status, took);
    // A dash stands in until a header has been parsed on this connection.
    std::string line = peer_ + " " + (method_.empty() ? "-" : method_) + " " + (path_.empty() ? "-" : path_) + " " +
                       std::to_string(status) + " " + ms_text(took);
    if (status >= 400) {
        std::string_view body = response_->body();
        // The body's newline would break the log's one line per request.
        if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
        line += " ";
        line += body;
    }
    if (ec) line += " (the answer was not sent: " + ec.message() + ")";
    log_outcome(status < 400 && !ec, line);
    response_.reset();
    if (ec || close) return end();
    read_header();
}
