// SPDX-License-Identifier: MIT
#include "query.h"

#include <cerrno>
#include <cstdlib>
#include <set>

namespace {

// Turns a request target into decoded name and value pairs, then into settings, and stops at the
// first problem with an Error that holds its message. parse_target splits at ?, & and = before it
// decodes, so an escaped separator stays inside its name or value. segments_query and live_query
// both pass the Target to read_settings, which tries a name as a core setting, then as
// probabilities, then through the endpoint's callback. Checks that concern several parameters wait
// until the whole query is read, so the order of the parameters does not matter to them.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Expected<std::string> decoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            // Both digits must lie inside the text: in "a%4" i is 1 and 1 + 2 < 3 fails, so hi is
            // -1, lo follows it and the escape is refused. "%41" gives 4 * 16 + 1 = 65, an 'A'.
            const int hi = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
            const int lo = hi >= 0 ? hex_digit(text[i + 2]) : -1;
            if (lo < 0) return Error{"bad %-escape in the query"};
            out += (char)(hi * 16 + lo);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// 0 or 1.
Expected<bool> flag(const std::string &name, const std::string &value) {
    if (value == "1" || value == "true") return true;
    if (value == "0" || value == "false") return false;
    return Error{name + " must be 0 or 1, not \"" + value + "\""};
}

Expected<int> whole_number(const std::string &name, const std::string &value) {
    errno = 0;
    char *end = nullptr;
    // An empty or space-led value skips strtoll and leaves end null; the next condition tests
    // those two cases first, so it never reads *end through null.
    long long v = value.empty() || value[0] == ' ' ? 0 : strtoll(value.c_str(), &end, 10);
    // errno catches numbers too large for long long, *end catches a tail such as the k in "48k",
    // and the bounds keep the cast to int lossless.
    if (value.empty() || value[0] == ' ' || errno || *end || v < -2147483647ll || v > 2147483647ll)
        return Error{name + " must be a whole number, not \"" + value + "\""};
    return (int)v;
}

// Reads the settings among params; other names go to extra, which says
// whether it took them.
template <class Extra>
Expected<quelt_core_settings> read_settings(const Target &t, Extra extra) {
    quelt_core_settings s;
    quelt_core_settings_default(&s);
    std::set<std::string> seen;
    char message[512];
    for (const auto &[name, value] : t.params) {
        // Names are compared after decoding, so rate=1&r%61te=2 counts as a repeat.
        if (!seen.insert(name).second) return Error{name + " is given twice"};
        const int which = quelt_core_setting_index(name.c_str());
        if (which >= 0) {
            if (quelt_core_settings_parse(&s, which, value.c_str(), nullptr, message, sizeof message) != 0)
                return Error{message};
        } else if (name == "probabilities") {
            Expected<bool> on = flag(name, value);
            if (!on) return Error{on.error()};
            s.probabilities = *on;
        } else {
            // The callback answers in three ways: true for a name it took, false for one it does
            // not know, an Error for a bad value.
            Expected<bool> taken = extra(name, value, s);
            if (!taken) return Error{taken.error()};
            if (!*taken) return Error{"unknown parameter " + name};
        }
    }
    if (quelt_core_settings_check(&s, nullptr, message, sizeof message) != 0) return Error{message};
    return s;
}

}  // namespace

Expected<Target> parse_target(std::string_view target) {
    Target t;
    const size_t q = target.find('?');
    Expected<std::string> path = decoded(target.substr(0, q));
    if (!path) return Error{path.error()};
    t.path = *path;
    if (q == std::string_view::npos) return t;
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        std::string_view item = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        Expected<std::string> name = decoded(item.substr(0, eq));
        // Only the first = splits: "a=b=c" gives a and "b=c", while "a" alone gets an empty value.
        Expected<std::string> value = decoded(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
        if (!name) return Error{name.error()};
        if (!value) return Error{value.error()};
        t.params.emplace_back(std::move(*name), std::move(*value));
    }
    return t;
}

Expected<quelt_core_settings> segments_query(const Target &t) {
    return read_settings(t, [](const std::string &, const std::string &, quelt_core_settings &) -> Expected<bool> {
        return false;
    });
}

Expected<LiveQuery> live_query(const Target &t) {
    LiveQuery q;
    // Tracks what was given apart from the values, so rate=0 still counts as given and goes on to
    // the range check.
    bool have_rate = false, have_channels = false, have_encoding = false;
    Expected<quelt_core_settings> s = read_settings(
        t, [&](const std::string &name, const std::string &value, quelt_core_settings &s) -> Expected<bool> {
            if (name == "audio") {
                Expected<bool> on = flag(name, value);
                if (!on) return Error{on.error()};
                s.audio = *on;
            } else if (name == "container") {
                Expected<bool> on = flag(name, value);
                if (!on) return Error{on.error()};
                q.container = *on;
            } else if (name == "rate" || name == "channels") {
                Expected<int> n = whole_number(name, value);
                if (!n) return Error{n.error()};
                (name == "rate" ? q.rate : q.channels) = *n;
                (name == "rate" ? have_rate : have_channels) = true;
            } else if (name == "encoding") {
                if (value == "s16le") q.encoding = QUELT_CORE_S16LE;
                else if (value == "f32le") q.encoding = QUELT_CORE_F32LE;
                else return Error{"encoding must be s16le or f32le, not \"" + value + "\""};
                have_encoding = true;
            } else {
                return false;
            }
            return true;
        });
    if (!s) return Error{s.error()};
    q.settings = *s;
    // container=0 takes the raw PCM branch, the same as leaving it out.
    if (q.container) {
        if (have_rate || have_channels || have_encoding)
            return Error{"a container states its own rate, channels and encoding: give none with container=1"};
    } else if (!have_rate || !have_channels) {
        return Error{"raw PCM needs rate and channels (and encoding, s16le by default), or container=1"};
    } else {
        // The core's ranges, named as the query names them.
        static const char *const names[2] = {"rate", "channels"};
        char why[256];
        if (quelt_core_format_check(q.rate, q.channels, names, why, sizeof why) != 0) return Error{why};
    }
    return q;
}
