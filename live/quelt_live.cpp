// SPDX-License-Identifier: MIT
// quelt_live: the engine's speech rule, run as the audio arrives. A push
// travels: checks, the frames' energies, whole windows to the engine (which
// keeps its recurrent state between calls), each window's probability
// through the rule's state machine and the merge of near segments, then the
// settings, and the events that became certain into a document.

#define QUELT_LIVE_BUILDING 1
#include "quelt_live.h"
#include "internal.h"
#include "live_rule.h"
#include "settings_rule.h"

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

static char *events_document(const std::vector<live_event> &events) {
    if (events.empty()) {  // most pushes: no document to build
        static const char none[] = "{\"events\":[]}";
        char *text = static_cast<char *>(malloc(sizeof none));
        if (text) memcpy(text, none, sizeof none);
        return text;
    }
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return nullptr;
    yyjson_mut_val *root = yyjson_mut_obj(doc), *list = yyjson_mut_arr(doc);
    bool ok = root && list && yyjson_mut_obj_add_val(doc, root, "events", list);
    if (ok) yyjson_mut_doc_set_root(doc, root);
    for (size_t i = 0; ok && i < events.size(); i++) {
        const live_event &e = events[i];
        yyjson_mut_val *o = yyjson_mut_obj(doc);
        ok = o && yyjson_mut_arr_append(list, o);
        if (ok && e.is_start) ok = yyjson_mut_obj_add_int(doc, o, "start_ms", e.t0_ms);
        if (ok && !e.is_start)
            ok = yyjson_mut_obj_add_int(doc, o, "t0_ms", e.t0_ms) && yyjson_mut_obj_add_int(doc, o, "t1_ms", e.t1_ms);
    }
    char *text = ok ? yyjson_mut_write(doc, 0, nullptr) : nullptr;
    yyjson_mut_doc_free(doc);
    return text;
}

// ---------------------------------------------------------------------------
// Settings

// Reads {"min_silence_ms":..,"min_speech_ms":..,"pad_ms":..,"max_speech_s":..};
// on a fault writes its message and returns false.
static bool read_settings(const char *text, speech_settings *out, char *message, size_t size) {
    yyjson_doc *doc = yyjson_read(text, strlen(text), 0);
    if (!doc) {
        snprintf(message, size, "settings are not JSON");
        return false;
    }
    yyjson_val *root = yyjson_doc_get_root(doc);
    bool ok = yyjson_is_obj(root);
    if (!ok) snprintf(message, size, "settings are not a JSON object");
    bool seen[4] = {false, false, false, false};
    yyjson_val *key, *value;
    yyjson_obj_iter it = yyjson_obj_iter_with(root);
    while (ok && (key = yyjson_obj_iter_next(&it))) {
        value = yyjson_obj_iter_get_val(key);
        static const char *const names[4] = {"min_silence_ms", "min_speech_ms", "pad_ms", "max_speech_s"};
        int which = -1;
        for (int i = 0; i < 4; i++)
            if (yyjson_equals_str(key, names[i])) which = i;
        if (which < 0) {
            snprintf(message, size, "unknown setting '%.64s' (min_silence_ms, min_speech_ms, pad_ms or max_speech_s)",
                     yyjson_get_str(key));
            ok = false;
            break;
        }
        if (seen[which]) {
            snprintf(message, size, "setting '%s' is given twice", names[which]);
            ok = false;
            break;
        }
        seen[which] = true;
        char *shown = yyjson_val_write(value, 0, nullptr);
        if (which < 3) {
            const int64_t hi = which == 2 ? 10000 : 60000;
            ok = yyjson_is_int(value) && yyjson_get_sint(value) >= 0 && yyjson_get_sint(value) <= hi &&
                 !(yyjson_is_uint(value) && yyjson_get_uint(value) > (uint64_t)hi);
            if (ok) (which == 0 ? out->min_silence_ms : which == 1 ? out->min_speech_ms : out->pad_ms) = yyjson_get_sint(value);
            else snprintf(message, size, "%s takes whole milliseconds from 0 to %lld, not %.64s", names[which], (long long)hi, shown ? shown : "that");
        } else {
            const double v = yyjson_is_num(value) ? yyjson_get_num(value) : -1;
            ok = v == 0 || (v >= 1 && v <= 3600);
            if (ok) out->max_speech_s = v;
            else snprintf(message, size, "max_speech_s takes seconds from 1 to 3600 (0 for no limit), not %.64s", shown ? shown : "that");
        }
        free(shown);
    }
    yyjson_doc_free(doc);
    return ok;
}

// ---------------------------------------------------------------------------
// Streams

struct quelt_live {
    explicit quelt_live(const speech_settings &s) : settings(s) {}
    whisper_vad_context *vctx = nullptr;
    speech_rule rule;
    settings_rule settings;
    std::vector<live_event> engine_segments;  // the rule's, for the settings
    std::vector<float> partial;               // fewer samples than a window
    uint64_t n_samples = 0;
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
    speech_settings settings;
    char message[256];
    if (settings_json && !read_settings(settings_json, &settings, message, sizeof message)) return refuse(message);
    quelt_live *s = new (std::nothrow) quelt_live(settings);
    if (!s) return refuse("out of memory");
    int window = 0;
    s->vctx = open_model_file(vad_model_path, 1, &window);
    if (!s->vctx) {
        delete s;
        char failed[1024];
        snprintf(failed, sizeof failed, "failed to load VAD model: %s", vad_model_path);
        return refuse(failed);
    }
    s->rule.window = window;
    s->rule.out = &s->engine_segments;
    s->engine_segments.reserve(8);
    try {
        s->partial.reserve((size_t)window);
    } catch (const std::bad_alloc &) {
        quelt_live_close(s);
        return refuse("out of memory");
    }
    whisper_vad_reset_state(s->vctx);
    return s;
}

// Runs whole windows through the engine and the rule.
static bool detect(quelt_live *s, const float *samples, size_t n) {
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

// The energies of the 32 ms frames that these samples complete.
static void add_frames(quelt_live *s, const float *samples, size_t n) { s->settings.samples(samples, n); }

// The rule's new segments through the settings, and the events they make
// certain.
static char *settle(quelt_live *s, bool at_end) {
    std::vector<live_event> events;
    s->settings.out = &events;
    try {
        s->rule.settle();
        if (at_end) s->rule.finish();
        for (const live_event &e : s->engine_segments) s->settings.segment(e.t0_ms, e.t1_ms);
        s->engine_segments.clear();
        const int64_t audio = duration_ms((double)s->n_samples / 16000.0);
        if (at_end) s->settings.finish(audio);
        else {
            s->settings.known_audio(audio);
            s->settings.settle(s->rule.ahead());
        }
    } catch (const std::bad_alloc &) {
        s->failed = true;
        return error_document("out of memory");
    }
    char *text = events_document(events);
    return text ? text : error_document("out of memory building JSON");
}

static char *stream_failed(quelt_live *s) {
    s->failed = true;
    return error_document("whisper_vad_detect_speech failed");
}

extern "C" QUELT_LIVE_API char *quelt_live_push(quelt_live *s, const float *samples, size_t n_samples) {
    if (!s) return error_document("stream is NULL");
    if (s->failed) return error_document("the stream has failed; close it");
    if (s->finished) return error_document("the stream is finished");
    if (!samples && n_samples > 0) return error_document("samples is NULL with n_samples > 0");
    for (size_t i = 0; i < n_samples; i++)
        if (!std::isfinite(samples[i])) {
            char message[128];
            snprintf(message, sizeof message, "sample %zu of the push is not a finite number", i);
            return error_document(message);
        }
    add_frames(s, samples, n_samples);
    s->n_samples += n_samples;
    const size_t window = (size_t)s->rule.window;
    size_t at = 0;
    if (!s->partial.empty()) {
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
        size_t n = (n_samples - at) / window * window;
        if (n > most) n = most;
        if (!detect(s, samples + at, n)) return stream_failed(s);
        at += n;
    }
    s->partial.insert(s->partial.end(), samples + at, samples + n_samples);
    return settle(s, false);
}

extern "C" QUELT_LIVE_API char *quelt_live_finish(quelt_live *s) {
    if (!s) return error_document("stream is NULL");
    if (s->failed) return error_document("the stream has failed; close it");
    if (s->finished) return error_document("the stream is finished");
    s->finished = true;
    // The last part of a window is padded with zeros, as in one call over
    // the whole recording.
    if (!s->partial.empty()) {
        if (!detect(s, s->partial.data(), s->partial.size())) return stream_failed(s);
        s->partial.clear();
    }
    return settle(s, true);
}

extern "C" QUELT_LIVE_API void quelt_live_close(quelt_live *s) {
    if (!s) return;
    close_model(s->vctx);
    delete s;
}
