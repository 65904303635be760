// SPDX-License-Identifier: MIT
#include "config.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include <arpa/inet.h>
#include <getopt.h>

#include "quelt_core.h"

namespace {

// Turns the command line into a ConfigOutcome: run with these settings, stop after printing, or
// report a usage error. parse_config walks the arguments with getopt_long and passes numbers and
// addresses through checked readers: whole for counts and ports, seconds for times, parse_listen
// for addresses. The first bad option or value ends the walk with its message. Fallbacks for the
// model and the listen address come after the walk, once it is known that no option gave them.
// getopt_long keeps its state in globals, so two calls must not run at once.
const char k_usage[] =
    "usage: quelt-serve [OPTIONS]\n"
    "Answers where the speech is, over HTTP and WebSocket on one port:\n"
    "  POST /v1/segments   a recording's bytes in the body (any format quelt-segments\n"
    "                      reads); {\"segments\":[...]} as quelt-segments -f json prints\n"
    "  GET /v1/live        a WebSocket: raw PCM (?rate=R&channels=C&encoding=s16le|f32le)\n"
    "                      or a streamed container (?container=1) in binary messages;\n"
    "                      one JSON event a text message as soon as it is certain\n"
    "  GET /healthz, /readyz, /metrics\n"
    "Settings are query parameters: threshold, neg_threshold, min_silence_ms,\n"
    "min_speech_ms, pad_ms, max_speech_s, probabilities=1 (and audio=1 on a stream).\n"
    "\n"
    "  -m MODEL                the VAD model file (default: $QUELT_VAD_MODEL); SIGHUP\n"
    "                          reads it again\n"
    "  --listen ADDR:PORT      where to listen (default 127.0.0.1:8750; [::1]:8750 for\n"
    "                          IPv6; port 0 picks a free one); may be given again\n"
    "  --port-file FILE        write the bound ports there, one a line, once listening\n"
    "  --threads N             I/O threads (default: one per usable CPU)\n"
    "  --workers N             detection threads for requests (default: one per usable CPU)\n"
    "  --token-file FILE       every request needs Authorization: Bearer <its token>\n"
    "  --max-body BYTES        a larger request body is refused with 413 (default 64 MiB)\n"
    "  --max-message BYTES     a larger stream message closes it with 1009 (default 1 MiB)\n"
    "  --max-streams N         streams open at once; more get 503 (default 1000)\n"
    "  --max-queue N           requests waiting for a detection thread; more get 503\n"
    "                          (default 64)\n"
    "  --idle-timeout SECONDS  time for a request's header, and for silence on a\n"
    "                          connection or stream (default 30)\n"
    "  --max-pending-events N  events a stream's client leaves unread; more, the\n"
    "                          oldest for over a second, close it\n"
    "                          with 1008 (default 256)\n"
    "  --drain-timeout SECONDS on SIGTERM or SIGINT, time for requests and streams to\n"
    "                          end (default 10)\n"
    "  -v, --verbose           a line on standard error for every request and stream,\n"
    "                          not only for those that fail\n"
    "  -h, --help, --version\n";

// Values start at 256, above every character code, so a long option without a letter cannot be
// mistaken for 'm', 'v' or 'h', or for the ':' and '?' that getopt_long returns on errors.
enum {
    OPT_LISTEN = 256,
    OPT_PORT_FILE,
    OPT_THREADS,
    OPT_WORKERS,
    OPT_TOKEN_FILE,
    OPT_MAX_BODY,
    OPT_MAX_MESSAGE,
    OPT_MAX_STREAMS,
    OPT_MAX_QUEUE,
    OPT_IDLE_TIMEOUT,
    OPT_MAX_PENDING,
    OPT_DRAIN_TIMEOUT,
    OPT_VERSION,
};

// With a null flag, getopt_long returns the last field, so --verbose and --help share the cases of
// -v and -h. The all-zero entry ends the table and must stay last.
const struct option k_options[] = {
    {"listen", required_argument, nullptr, OPT_LISTEN},
    {"port-file", required_argument, nullptr, OPT_PORT_FILE},
    {"threads", required_argument, nullptr, OPT_THREADS},
    {"workers", required_argument, nullptr, OPT_WORKERS},
    {"token-file", required_argument, nullptr, OPT_TOKEN_FILE},
    {"max-body", required_argument, nullptr, OPT_MAX_BODY},
    {"max-message", required_argument, nullptr, OPT_MAX_MESSAGE},
    {"max-streams", required_argument, nullptr, OPT_MAX_STREAMS},
    {"max-queue", required_argument, nullptr, OPT_MAX_QUEUE},
    {"idle-timeout", required_argument, nullptr, OPT_IDLE_TIMEOUT},
    {"max-pending-events", required_argument, nullptr, OPT_MAX_PENDING},
    {"drain-timeout", required_argument, nullptr, OPT_DRAIN_TIMEOUT},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

// A whole number from lo to hi; false when the text is anything else.
bool whole(const char *text, long long lo, long long hi, long long *out) {
    // strtoll would accept a sign or a leading space and read empty text as 0, so these are turned
    // away first.
    if (!*text || *text == '-' || *text == '+' || *text == ' ') return false;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    // A nonzero *end means text was left over: "80x" stops at the x and is refused. The caller's
    // value is untouched on failure.
    if (errno || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Reads a time from lo to hi, fractions included, by the same steps as whole; out keeps its value
// on failure.
bool seconds(const char *text, double lo, double hi, double *out) {
    if (!*text || *text == ' ') return false;
    errno = 0;
    char *end = nullptr;
    double v = strtod(text, &end);
    // strtod also accepts "nan" and "inf". Both range comparisons are false for nan, so without
    // isfinite it would pass.
    if (errno || *end || !std::isfinite(v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

std::string range_message(const char *option, const char *what) {
    return std::string("--") + option + " must be " + what;
}

}  // namespace

// Of the hosts parse_listen accepts, only IPv6 ones contain a colon, so that alone decides the
// brackets.
std::string address_text(const std::string &host, uint16_t port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// out is written only once host and port have both passed. inet_pton takes numeric addresses only,
// so a name such as localhost is refused.
bool parse_listen(const std::string &text, ListenAddress *out, std::string *message) {
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *message = "--listen " + text + ": expected [IPV6]:PORT";
            return false;
        }
        // For "[::1]:8750" close is 4: the host is the 3 characters from index 1, and the port
        // starts at index 6. "[::1]:" gives an empty port, which whole refuses below.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        in6_addr a6;
        if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) {
            *message = "--listen " + text + ": " + host + " is not an IPv6 address";
            return false;
        }
    } else {
        // Splitting at the last colon turns an unbracketed "::1:8750" into the host "::1", which
        // fails as IPv4 and so gets the message that shows the bracketed form.
        size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            *message = "--listen " + text + ": expected ADDR:PORT";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        in_addr a4;
        if (inet_pton(AF_INET, host.c_str(), &a4) != 1) {
            *message = "--listen " + text + ": " + host + " is not an IPv4 address (write IPv6 as [ADDR]:PORT)";
            return false;
        }
    }
    long long p;
    if (!whole(port.c_str(), 0, 65535, &p)) {
        *message = "--listen " + text + ": the port must be a whole number from 0 to 65535";
        return false;
    }
    out->host = host;
    out->port = (uint16_t)p;
    return true;
}

ConfigOutcome parse_config(int argc, char **argv) {
    ConfigOutcome r;
    Config &c = r.config;
    // Records the error in r and returns a copy, so a case can return it directly; count ignores
    // the copy and relies on r itself.
    auto fail = [&r](const std::string &m) {
        r.kind = ConfigOutcome::usage_error;
        r.message = m;
        return r;
    };
    // A whole number from lo to hi into field, or the usage error that says so.
    auto count = [&](const char *option, long long lo, long long hi, auto *field) {
        // The range is checked as long long before the cast narrows it. The int fields have upper
        // limits of 1000000 or less, so their values survive the cast.
        long long n;
        if (!whole(optarg, lo, hi, &n)) {
            fail(range_message(option, ("a whole number from " + std::to_string(lo) + " to " + std::to_string(hi)).c_str()));
            return false;
        }
        *field = static_cast<std::remove_pointer_t<decltype(field)>>(n);
        return true;
    };
    // Silences getopt_long's own messages, since the outcome carries the text instead.
    opterr = 0;
    optind = 1;
    int opt;
    bool ok = true;
    // The leading ':' makes a missing value come back as ':' rather than '?', which lets the two
    // errors have different messages.
    while (ok && (opt = getopt_long(argc, argv, ":m:vh", k_options, nullptr)) != -1) {
        switch (opt) {
            case 'm': c.model = optarg; break;
            case 'v': c.verbose = true; break;
            case 'h':
                // The defaults in this text are typed by hand, so a change to one in Config must
                // be made there too.
                fputs(k_usage, stdout);
                r.kind = ConfigOutcome::done;
                return r;
            case OPT_VERSION:
                printf("quelt-serve %s\n", quelt_core_version());
                r.kind = ConfigOutcome::done;
                return r;
            case OPT_LISTEN: {
                ListenAddress a;
                std::string m;
                if (!parse_listen(optarg, &a, &m)) return fail(m);
                // Repeated --listen options add up, while for the other options that take a value
                // the last one wins.
                c.listen.push_back(a);
                break;
            }
            case OPT_PORT_FILE: c.port_file = optarg; break;
            case OPT_TOKEN_FILE: c.token_file = optarg; break;
            case OPT_THREADS: ok = count("threads", 1, 1024, &c.threads); break;
            case OPT_WORKERS: ok = count("workers", 1, 1024, &c.workers); break;
            // The ll suffix is needed: 1 << 40 would not fit in an int.
            case OPT_MAX_BODY: ok = count("max-body", 1, 1ll << 40, &c.max_body); break;
            case OPT_MAX_MESSAGE: ok = count("max-message", 1, 1ll << 30, &c.max_message); break;
            case OPT_MAX_STREAMS: ok = count("max-streams", 1, 1000000, &c.max_streams); break;
            case OPT_MAX_QUEUE: ok = count("max-queue", 0, 1000000, &c.max_queue); break;
            case OPT_MAX_PENDING: ok = count("max-pending-events", 1, 1000000, &c.max_pending_events); break;
            case OPT_IDLE_TIMEOUT:
                ok = seconds(optarg, 0.001, 86400, &c.idle_timeout_s);
                if (!ok) fail(range_message("idle-timeout", "a number of seconds above 0, at most 86400"));
                break;
            case OPT_DRAIN_TIMEOUT:
                ok = seconds(optarg, 0, 86400, &c.drain_timeout_s);
                if (!ok) fail(range_message("drain-timeout", "a number of seconds from 0 to 86400"));
                break;
            case ':': return fail(std::string("option ") + argv[optind - 1] + " needs a value");
            default: return fail(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    // count or the seconds cases have already put the kind and message into r.
    if (!ok) return r;
    if (optind < argc) return fail(std::string("unexpected argument ") + argv[optind] + " (a recording is sent, not named)");
    // -m wins over the environment, and a variable set to empty text counts as unset.
    if (c.model.empty()) {
        const char *env = getenv("QUELT_VAD_MODEL");
        if (env && *env) c.model = env;
    }
    if (c.model.empty()) return fail("no model: give -m MODEL or set QUELT_VAD_MODEL");
    // Added only when the list is empty, so any --listen replaces the default rather than joining
    // it.
    if (c.listen.empty()) c.listen.push_back({"127.0.0.1", 8750});
    return r;
}
