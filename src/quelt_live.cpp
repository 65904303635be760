// SPDX-License-Identifier: MIT
// quelt_live: the engine's speech rule, run as the audio arrives. A push
// travels: checks, whole windows to the engine (which keeps its recurrent
// state between calls), each window's probability through the rule's state
// machine, then the merge of near segments, and the events that became
// certain into a document.

#define QUELT_LIVE_BUILDING 1
#include "quelt_live.h"
#include "internal.h"
#include "live_rule.h"

#include <whisper.h>
#include <yyjson.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// ---------------------------------------------------------------------------
// Documents

static char *error_document(const char *message) { return json_result_error(message); }

// Builds {"events":[...]} and returns it as text that the caller owns, or null if an allocation
// fails. The first failure ends the loop and discards the whole document, so a shortened list
// never gets out; push and finish then answer with an error document instead.
static char *events_document(const std::vector<live_event> &events) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return nullptr;
    yyjson_mut_val *root = yyjson_mut_obj(doc), *list = yyjson_mut_arr(doc);
    bool ok = root && list && yyjson_mut_obj_add_val(doc, root, "events", list);
    if (ok) yyjson_mut_doc_set_root(doc, root);
    for (size_t i = 0; ok && i < events.size(); i++) {
        const live_event &e = events[i];
        yyjson_mut_val *o = yyjson_mut_obj(doc);
        ok = o && yyjson_mut_arr_append(list, o);
        // A start event carries only start_ms, since its end is not known yet; any other event
        // carries both t0_ms and t1_ms.
        if (ok && e.is_start) ok = yyjson_mut_obj_add_int(doc, o, "start_ms", e.t0_ms);
        if (ok && !e.is_start)
            ok = yyjson_mut_obj_add_int(doc, o, "t0_ms", e.t0_ms) && yyjson_mut_obj_add_int(doc, o, "t1_ms", e.t1_ms);
    }
    char *text = ok ? yyjson_mut_write(doc, 0, nullptr) : nullptr;
    yyjson_mut_doc_free(doc);
    return text;
}

// ---------------------------------------------------------------------------
// Streams

struct quelt_live {
    whisper_vad_context *vctx = nullptr;
    speech_rule rule;
    // Holds what is left over between pushes. It reaches a full window only inside push, which
    // runs and clears it at once.
    std::vector<float> partial;  // fewer samples than a window
    // Nothing sets either flag back, so a stream that has finished or failed can only be closed.
    bool finished = false, failed = false;
};

extern "C" QUELT_LIVE_API quelt_live *quelt_live_open(const char *vad_model_path, const char *settings_json,
                                                      char **error_document_out) {
    auto refuse = [&](const char *message) -> quelt_live * {
        if (error_document_out) *error_document_out = error_document(message);
        return nullptr;
    };
    if (error_document_out) *error_document_out = nullptr;
    if (!vad_model_path || !*vad_model_path) return refuse("vad_model_path is NULL or empty");
    if (settings_json) {
        yyjson_doc *doc = yyjson_read(settings_json, strlen(settings_json), 0);
        if (!doc) return refuse("settings are not JSON");
        yyjson_val *root = yyjson_doc_get_root(doc);
        bool object = yyjson_is_obj(root);
        size_t n = object ? yyjson_obj_size(root) : 0;
        // The root belongs to the document, so its type and size are read before this frees it.
        yyjson_doc_free(doc);
        if (!object) return refuse("settings are not a JSON object");
        if (n) return refuse("settings are not taken yet: give NULL or {}");
    }
    quelt_live *s = new (std::nothrow) quelt_live;
    if (!s) return refuse("out of memory");
    int window = 0;
    s->vctx = open_model_file(vad_model_path, 1, &window);
    if (!s->vctx) {
        // There is no engine context to close yet, so a plain delete is enough here.
        delete s;
        char message[1024];
        snprintf(message, sizeof message, "failed to load VAD model: %s", vad_model_path);
        return refuse(message);
    }
    s->rule.window = window;
    try {
        // Room for one whole window is taken now. The partial buffer never grows past that and
        // clear() keeps the capacity, so the later inserts do not allocate.
        s->partial.reserve((size_t)window);
    } catch (const std::bad_alloc &) {
        quelt_live_close(s);
        return refuse("out of memory");
    }
    // The recurrent state is reset only here; detect then uses the call that does not reset, which
    // lets speech run on across pushes.
    whisper_vad_reset_state(s->vctx);
    return s;
}

// Runs whole windows through the engine and the rule.
static bool detect(quelt_live *s, const float *samples, size_t n) {
    // The callers are extern "C" functions, so an exception from this block is turned into false
    // rather than passed on.
    try {
        if (!whisper_vad_detect_speech_no_reset(s->vctx, samples, (int)n)) return false;
        const int n_probs = whisper_vad_n_probs(s->vctx);
        const float *probs = whisper_vad_probs(s->vctx);
        for (int i = 0; i < n_probs; i++) s->rule.probability(probs[i]);
    } catch (...) {
        return false;
    }
    return true;
}

// Failure is final: the engine and the rule may already have taken some of the samples, so the
// same push cannot be repeated. Events gathered during the failing call are dropped with it.
static char *stream_failed(quelt_live *s) {
    s->failed = true;
    return error_document("whisper_vad_detect_speech failed");
}

extern "C" QUELT_LIVE_API char *quelt_live_push(quelt_live *s, const float *samples, size_t n_samples) {
    if (!s) return error_document("stream is NULL");
    if (s->failed) return error_document("the stream has failed; close it");
    if (s->finished) return error_document("the stream is finished");
    if (!samples && n_samples > 0) return error_document("samples is NULL with n_samples > 0");
    // All samples are checked before any state changes, so a refused push leaves the stream as it
    // was and the caller may go on with good samples.
    for (size_t i = 0; i < n_samples; i++)
        if (!std::isfinite(samples[i])) {
            char message[128];
            snprintf(message, sizeof message, "sample %zu of the push is not a finite number", i);
            return error_document(message);
        }
    std::vector<live_event> events;
    // The rule writes into this call's local vector, so the pointer must be set anew in each call
    // before any window runs.
    s->rule.out = &events;
    const size_t window = (size_t)s->rule.window;
    size_t at = 0;
    if (!s->partial.empty()) {
        // Takes what the window lacks, or the whole push if that is less. With a window of 512,
        // 300 samples held and 1000 pushed, 212 complete the window, the loop below runs 512 more,
        // and 276 are kept.
        size_t take = window - s->partial.size() < n_samples ? window - s->partial.size() : n_samples;
        s->partial.insert(s->partial.end(), samples, samples + take);
        at = take;
        if (s->partial.size() == window) {
            if (!detect(s, s->partial.data(), window)) return stream_failed(s);
            s->partial.clear();
        }
    }
    // Whole windows straight from the caller's buffer, a bounded number a call.
    const size_t most = window * 1024;
    while (n_samples - at >= window) {
        // Rounds down to whole windows: 1500 samples with a window of 512 give 1024. The cap below
        // also keeps the count small for detect's cast to int.
        size_t n = (n_samples - at) / window * window;
        if (n > most) n = most;
        if (!detect(s, samples + at, n)) return stream_failed(s);
        at += n;
    }
    // If the push did not fill the partial window, at already equals n_samples and this adds
    // nothing.
    s->partial.insert(s->partial.end(), samples + at, samples + n_samples);
    s->rule.settle();
    char *text = events_document(events);
    return text ? text : error_document("out of memory building JSON");
}

extern "C" QUELT_LIVE_API char *quelt_live_finish(quelt_live *s) {
    if (!s) return error_document("stream is NULL");
    if (s->failed) return error_document("the stream has failed; close it");
    if (s->finished) return error_document("the stream is finished");
    // Set before the work, so finish runs once even if building its document fails.
    s->finished = true;
    std::vector<live_event> events;
    s->rule.out = &events;
    // The last part of a window is padded with zeros, as in one call over
    // the whole recording.
    if (!s->partial.empty()) {
        if (!detect(s, s->partial.data(), s->partial.size())) return stream_failed(s);
        s->partial.clear();
    }
    s->rule.settle();
    s->rule.finish();
    char *text = events_document(events);
    return text ? text : error_document("out of memory building JSON");
}

// Accepts null. The context goes first because the stream holds the only pointer to it here; open
// also uses this to clean up when the reserve fails.
extern "C" QUELT_LIVE_API void quelt_live_close(quelt_live *s) {
    if (!s) return;
    close_model(s->vctx);
    delete s;
}
