// SPDX-License-Identifier: MIT
// quelt_live: the core's streams behind JSON texts. Settings come as a JSON
// object, samples as 16 kHz mono floats, and the events that became certain
// go back as {"events":[...]}.

#define QUELT_LIVE_BUILDING 1
#include "quelt_live.h"
#include "internal.h"
#include "quelt_core.h"
#include "text.h"

#include <yyjson.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <sys/stat.h>

namespace {

// Failures leave through the same char * return as events, so push and finish can return this
// directly.
char *error_document(const std::string &message) { return json_result_error(shown(message).c_str()); }

// Reads the settings object; on a fault gives its message.
bool read_settings(const char *text, quelt_core_settings *out, std::string *message) {
    // strlen needs a NUL-terminated text and runs before any check, so the caller must not pass
    // NULL; quelt_live_open skips the call when it has no settings.
    yyjson_doc *doc = yyjson_read(text, strlen(text), 0);
    if (!doc) {
        *message = "settings are not JSON";
        return false;
    }
    yyjson_val *root = yyjson_doc_get_root(doc);
    bool ok = yyjson_is_obj(root);
    if (!ok) *message = "settings are not a JSON object";
    // JSON lets a key repeat and yyjson keeps both members, so without these flags the later of
    // two equal keys would silently win.
    bool seen[QUELT_CORE_N_SETTINGS] = {};
    char why[512];
    yyjson_val *key;
    yyjson_obj_iter it = yyjson_obj_iter_with(root);
    // The first fault ends the loop with the earlier settings already written to out, so out is
    // usable only when the function returns true.
    while (ok && (key = yyjson_obj_iter_next(&it))) {
        yyjson_val *value = yyjson_obj_iter_get_val(key);
        const int which = quelt_core_setting_index(yyjson_get_str(key));
        if (which < 0) {
            std::string known;
            // Joins the names for reading: with three names a, b and c, i = 0 adds no separator, i
            // = 1 adds a comma and i = 2 adds " or ", giving "a, b or c".
            for (int i = 0; i < QUELT_CORE_N_SETTINGS; i++)
                known += std::string(i == 0 ? "" : i + 1 == QUELT_CORE_N_SETTINGS ? " or " : ", ") +
                         quelt_core_setting_name(i);
            std::string name(yyjson_get_str(key), yyjson_get_len(key));
            if (name.size() > 64) name.resize(utf8_cut(name.data(), 64));
            *message = "unknown setting '" + name + "' (" + known + ")";
            ok = false;
        } else if (seen[which]) {
            *message = std::string("setting '") + quelt_core_setting_name(which) + "' is given twice";
            ok = false;
        } else {
            seen[which] = true;
            // Integers and reals both count as numbers here, and yyjson_get_num turns either into
            // a double, so 1 and 1.0 set the same value.
            if (yyjson_is_num(value)) {
                ok = quelt_core_settings_set(out, which, yyjson_get_num(value), nullptr, why, sizeof why) == 0;
            } else {  // refused with its text, as the settings' checks show it
                // With no allocator given, yyjson mallocs this text, hence the free below once it
                // is copied. It is NULL when writing fails, and the word "that" then takes its
                // place. A string value keeps its JSON quotes.
                char *shown_value = yyjson_val_write(value, 0, nullptr);
                std::string v = shown_value ? shown_value : "that";
                free(shown_value);
                if (v.size() > 64) v.resize(utf8_cut(v.data(), 64));
                ok = quelt_core_settings_parse(out, which, v.c_str(), nullptr, why, sizeof why) == 0;
            }
            if (!ok) *message = why;
        }
    }
    // Keys and values point into the document, so it is freed only after the loop; message holds
    // copies and outlives it.
    yyjson_doc_free(doc);
    // Checked once after the loop, so the order of keys in the object does not matter. An empty
    // object reaches this too, with out as the caller filled it.
    if (ok && quelt_core_settings_check(out, nullptr, why, sizeof why) != 0) {
        *message = why;
        ok = false;
    }
    return ok;
}

const char k_no_events[] = "{\"events\":[]}";

// The models of open streams, by path: streams of a file that has not
// changed since share its bytes, read and checked once. A file that changed
// is read again, and a model goes with the last stream that holds it.
class ModelCache {
  public:
    // Owns one opened model together with the file stamp it was read under. Copying is deleted
    // because two entries would close the same model twice.
    struct Entry {
        dev_t dev;
        ino_t ino;
        off_t size;
        struct timespec mtime;
        quelt_core_model *model;
        Entry(const struct stat &st, quelt_core_model *m)
            : dev(st.st_dev), ino(st.st_ino), size(st.st_size), mtime(st.st_mtim), model(m) {}
        Entry(const Entry &) = delete;
        Entry &operator=(const Entry &) = delete;
        ~Entry() { quelt_core_model_close(model); }
        // Device and inode tell whether the path still names the same file, size and time whether
        // it was rewritten. A file replaced by renaming another over it differs in inode even if
        // its size is equal.
        bool same(const struct stat &st) const {
            return dev == st.st_dev && ino == st.st_ino && size == st.st_size &&
                   mtime.tv_sec == st.st_mtim.tv_sec && mtime.tv_nsec == st.st_mtim.tv_nsec;
        }
    };

    // The model for the path, as an entry whose model is NULL when memory
    // ran out or says why it failed; throws bad_alloc.
    std::shared_ptr<Entry> open(const std::string &path) {
        struct stat st {};
        // The stamp is taken before the file is read. If the file changes in between, the entry
        // carries the older stamp, so the next open finds a mismatch and reads again.
        const bool known = stat(path.c_str(), &st) == 0;
        // Held while the model is read as well, so two threads opening one path at once read it
        // once; opens of other paths wait meanwhile.
        std::lock_guard<std::mutex> hold(lock_);
        // Drops the entries whose streams have all closed, so the map does not grow with every
        // path ever used. erase gives the next iterator, as the erased one is no longer valid.
        for (auto it = entries_.begin(); it != entries_.end();)
            it = it->second.expired() ? entries_.erase(it) : std::next(it);
        auto it = entries_.find(path);
        // lock() either takes a share of the entry or gives null in one step. The sweep above is
        // not enough, since the last stream may close on another thread right after it.
        if (known && it != entries_.end())
            if (std::shared_ptr<Entry> e = it->second.lock(); e && e->same(st)) return e;
        quelt_core_model *m = quelt_core_model_open(path.c_str());
        std::shared_ptr<Entry> e;
        try {
            e = std::make_shared<Entry>(st, m);
        } catch (...) {
            // No entry owns the model yet when make_shared throws, so it is closed by hand; after
            // success the entry's destructor does it.
            quelt_core_model_close(m);
            throw;
        }
        // Only a usable model is remembered, so a failed open is tried afresh next time. Replacing
        // a stale entry leaves older streams their own model, as the map holds weak pointers.
        if (known && m && !quelt_core_model_error(m)) entries_[path] = e;
        return e;
    }

  private:
    std::mutex lock_;
    std::map<std::string, std::weak_ptr<Entry>> entries_;
};

ModelCache g_models;

}  // namespace

// The destructor's body runs before the members are destroyed, so the stream is closed while this
// object still holds its model.
struct quelt_live {
    quelt_core_stream *stream = nullptr;
    std::shared_ptr<ModelCache::Entry> model;  // held by the stream too; shared with later ones
    // Refuses further pushes and finishes, and tells events_document which core call hands out the
    // events still waiting.
    bool finished = false;
    ~quelt_live() { quelt_core_stream_close(stream); }
};

namespace {

// Every event that waits, as a document; the rest of a finish's come from
// further calls of finish.
char *events_document(quelt_live *s, int n, quelt_core_event *events, int room) {
    if (n == 0 && quelt_core_stream_pending(s->stream) == 0) {  // most pushes
        // Copied to the heap so that the caller releases it like the texts yyjson writes; sizeof
        // counts the closing NUL, 14 bytes in all.
        char *text = static_cast<char *>(malloc(sizeof k_no_events));
        if (text) memcpy(text, k_no_events, sizeof k_no_events);
        return text;
    }
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return nullptr;
    yyjson_mut_val *root = yyjson_mut_obj(doc), *list = yyjson_mut_arr(doc);
    bool ok = root && list && yyjson_mut_obj_add_val(doc, root, "events", list);
    if (ok) yyjson_mut_doc_set_root(doc, root);
    // Each batch is copied into the document before the next call reuses the events array. With
    // room for 64 and 150 events waiting, calls that fill the room give 64, 64 and 22.
    while (ok && n > 0) {
        for (int i = 0; ok && i < n; i++) {
            const quelt_core_event &e = events[i];
            yyjson_mut_val *o = yyjson_mut_obj(doc);
            ok = o && yyjson_mut_arr_append(list, o);
            if (ok && e.type == QUELT_CORE_START) ok = yyjson_mut_obj_add_int(doc, o, "start_ms", e.t0_ms);
            if (ok && e.type == QUELT_CORE_SEGMENT)
                ok = yyjson_mut_obj_add_int(doc, o, "t0_ms", e.t0_ms) && yyjson_mut_obj_add_int(doc, o, "t1_ms", e.t1_ms);
        }
        if (!ok || quelt_core_stream_pending(s->stream) == 0) break;
        // An empty push adds no audio and only collects what waits.
        n = s->finished ? quelt_core_stream_finish(s->stream, events, room)
                        : quelt_core_stream_push(s->stream, nullptr, 0, QUELT_CORE_F32LE, events, room);
        if (n < 0) ok = false;
    }
    char *text = ok ? yyjson_mut_write(doc, 0, nullptr) : nullptr;
    yyjson_mut_doc_free(doc);
    return text;
}

char *answer(quelt_live *s, int n, quelt_core_event *events, int room) {
    // The core signals failure by a negative count, and the reason is then read from the stream;
    // no reason is reported as lack of memory.
    if (n < 0) {
        const char *why = quelt_core_stream_error(s->stream);
        return error_document(why ? why : "out of memory");
    }
    char *text = events_document(s, n, events, room);
    return text ? text : error_document("out of memory building JSON");
}

}  // namespace

extern "C" QUELT_LIVE_API quelt_live *quelt_live_open(const char *vad_model_path, const char *settings_json,
                                                      char **error_document_out) {
    auto refuse = [&](const std::string &message) -> quelt_live * {
        if (error_document_out) *error_document_out = error_document(message);
        return nullptr;
    };
    if (error_document_out) *error_document_out = nullptr;
    try {
        if (!vad_model_path || !*vad_model_path) return refuse("vad_model_path is NULL or empty");
        quelt_core_settings settings;
        quelt_core_settings_default(&settings);
        std::string message;
        if (settings_json && !read_settings(settings_json, &settings, &message)) return refuse(message);
        // From here each refusal destroys s, which closes its stream and gives up its share of the
        // model.
        std::unique_ptr<quelt_live> s(new (std::nothrow) quelt_live);
        if (!s) return refuse("out of memory");
        s->model = g_models.open(vad_model_path);
        quelt_core_model *model = s->model->model;
        if (!model) return refuse("out of memory");
        if (const char *why = quelt_core_model_error(model)) return refuse(why);
        s->stream = quelt_core_stream_open(model, 16000, 1, &settings);
        if (!s->stream) return refuse("out of memory");
        // A stream can exist and still have failed. Its message goes into the error document
        // before s is destroyed on return.
        if (const char *why = quelt_core_stream_error(s->stream)) return refuse(why);
        return s.release();
    } catch (const std::bad_alloc &) {
        return refuse("out of memory");
    }
}

// The try covers the whole body because no exception may cross into a C caller.
extern "C" QUELT_LIVE_API char *quelt_live_push(quelt_live *s, const float *samples, size_t n_samples) try {
    if (!s) return error_document("stream is NULL");
    if (quelt_core_stream_error(s->stream)) return error_document("the stream has failed; close it");
    if (s->finished) return error_document("the stream is finished");
    if (!samples && n_samples > 0) return error_document("samples is NULL with n_samples > 0");
    // The byte count below would wrap: with a 64-bit size_t, 2^62 samples times 4 bytes gives 0.
    if (n_samples > SIZE_MAX / sizeof(float)) return error_document("n_samples is too large");
    quelt_core_event events[64];
    const int n = quelt_core_stream_push(s->stream, samples, n_samples * sizeof(float), QUELT_CORE_F32LE, events, 64);
    return answer(s, n, events, 64);
} catch (...) {
    return nullptr;  // out of memory: not even a message could be made
}

extern "C" QUELT_LIVE_API char *quelt_live_finish(quelt_live *s) try {
    if (!s) return error_document("stream is NULL");
    if (quelt_core_stream_error(s->stream)) return error_document("the stream has failed; close it");
    if (s->finished) return error_document("the stream is finished");
    // Set before the answer is built, so that remaining events are drawn by finish and not by
    // push.
    s->finished = true;
    quelt_core_event events[64];
    const int n = quelt_core_stream_finish(s->stream, events, 64);
    return answer(s, n, events, 64);
} catch (...) {
    return nullptr;
}

extern "C" QUELT_LIVE_API void quelt_live_close(quelt_live *s) { delete s; }
