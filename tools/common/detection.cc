// SPDX-License-Identifier: MIT
#include "detection.h"

#include <chrono>

#include "handles.h"

// Feeds a source through a newly opened stream until the source says it is done, sorting the
// events that come back into segments and probabilities.
Detection detect(quelt_core_model *model, quelt_core_source *source, const quelt_core_settings &settings,
                 const std::function<void(double)> &progress) {
    Detection d;
    if (const char *e = quelt_core_source_error(source)) {
        d.error = e;
        return d;
    }
    qc::Stream stream(quelt_core_stream_open(model, quelt_core_source_rate(source),
                                             quelt_core_source_channels(source), &settings));
    if (std::string e = qc::stream_error(stream); !e.empty()) {
        d.error = e;
        return d;
    }
    quelt_core_event events[256];
    // Due at once, so the first batch already reports progress; later reports wait a second from
    // the end of the one before.
    auto next_note = std::chrono::steady_clock::now();
    for (int done = 0; !done;) {
        const int n = quelt_core_source_feed(source, stream.get(), events, 256, &done);
        // The error itself is fetched below; what was gathered before it stays in the result.
        if (n < 0) break;
        if (progress && std::chrono::steady_clock::now() >= next_note) {
            progress(quelt_core_source_seconds(source));
            next_note = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        }
        for (int i = 0; i < n; i++) {
            if (events[i].type == QUELT_CORE_SEGMENT) d.segments.push_back({events[i].t0_ms, events[i].t1_ms});
            else if (events[i].type == QUELT_CORE_PROBABILITY) d.probabilities.push_back(events[i].p);
        }
    }
    // The source's own message wins; the stream is asked only when the source has none.
    if (const char *e = quelt_core_source_error(source)) d.error = e;
    else d.error = qc::stream_error(stream);
    d.seconds = quelt_core_source_seconds(source);
    return d;
}
