// SPDX-License-Identifier: MIT
// The addon's hold on libquelt-core's objects, through its installed header
// alone: each is closed by whoever owns it, and a model is shared by every
// request and stream made from it.
#ifndef QUELT_NODE_CORE_H
#define QUELT_NODE_CORE_H

#include <memory>
#include <string>
#include <vector>

#include <quelt_core.h>

namespace quelt_node {

template <class T, void (*Close)(T *)>
struct Closer {
    void operator()(T *p) const { Close(p); }
};

using OwnedStream = std::unique_ptr<quelt_core_stream, Closer<quelt_core_stream, quelt_core_stream_close>>;
using OwnedSource = std::unique_ptr<quelt_core_source, Closer<quelt_core_source, quelt_core_source_close>>;
using SharedModel = std::shared_ptr<quelt_core_model>;

// A failure's text, or "" when there is none; no object is memory that ran out.
inline std::string failure(const char *message, const void *object) {
    if (!object) return "out of memory";
    return message ? message : "";
}

// The model at path, read and checked once; null with *error set when it
// cannot be used.
SharedModel open_model(const std::string &path, std::string *error);

// One event of a stream, its samples copied out of the core's buffer
// (which lives only until the stream's next call).
struct Event {
    int type = 0;
    float p = 0;
    int64_t t0_ms = 0, t1_ms = 0;
    std::vector<float> audio;
};

// Copies n events of one call into out.
void keep(const quelt_core_event *events, int n, std::vector<Event> *out);

// Room for one call's events; the rest wait in the stream.
constexpr int k_events_a_call = 256;

// The events of first(events, max) and then of again(events, max) while
// more wait in the stream: "" or the stream's failure. Every call hands
// out some of those that wait, so the loop ends.
template <class First, class Again>
std::string collect(quelt_core_stream *stream, First first, Again again, std::vector<Event> *out) {
    quelt_core_event events[k_events_a_call];
    for (int n = first(events, k_events_a_call);; n = again(events, k_events_a_call)) {
        if (n < 0) return failure(quelt_core_stream_error(stream), stream);
        keep(events, n, out);
        if (quelt_core_stream_pending(stream) == 0) return "";
    }
}

}  // namespace quelt_node

#endif
