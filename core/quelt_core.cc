// SPDX-License-Identifier: MIT
// quelt_core's C interface over the core's objects: no exception crosses
// it, and every object that can be made is, with its failure inside.
#define QUELT_CORE_BUILDING 1
#include "quelt_core.h"

#include <cstring>
#include <new>

#include "model.h"
#include "setting_checks.h"
#include "source.h"
#include "stream.h"
#include "text.h"

// Puts Model, Stream and Source behind C handles, and turns their results into return codes,
// pointers and copied messages. An open call hands back a handle even when the object inside has
// failed, so the caller must ask the matching error call; a null handle from an open call means
// that an exception stopped it. Audio enters a stream through push or from a source through feed,
// and events leave through the caller's array. Each handle is released by its own close call.
struct quelt_core_model {
    std::shared_ptr<Model> model;
};

struct quelt_core_stream {
    std::unique_ptr<Stream> stream;
};

struct quelt_core_source {
    std::unique_ptr<Source> source;
};

namespace {

// Turns a Status into the C result: 0, with message left untouched, or -1, with the error's text
// copied into the caller's buffer of size bytes.
int report(const Status &st, char *message, size_t size) {
    if (st) return 0;
    copy_message(st.error(), message, size);
    return -1;
}

// Returns a copy, so the caller's struct is read just once and null means the defaults.
quelt_core_source_options options_or_default(const quelt_core_source_options *o) {
    if (o) return *o;
    quelt_core_source_options d;
    quelt_core_source_options_default(&d);
    return d;
}

// Runs make and stores its Source in a new handle. The inner try frees the handle when make
// throws; the outer one covers the allocation of the handle itself. make runs before this returns,
// so the lambdas below may capture their arguments by reference.
template <class Make>
quelt_core_source *make_source(Make make) {
    try {
        auto *s = new quelt_core_source;
        try {
            s->source = make();
        } catch (...) {
            delete s;
            return nullptr;
        }
        return s;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

extern "C" {

QUELT_CORE_API const char *quelt_core_version(void) { return "1.0.0"; }

QUELT_CORE_API void quelt_core_verbose(int on) { set_core_verbose(on != 0); }

QUELT_CORE_API void quelt_core_settings_default(quelt_core_settings *s) {
    if (!s) return;
    // Zero is the default for each field but threshold, so a field added to the struct starts at
    // zero too.
    memset(s, 0, sizeof *s);
    s->threshold = 0.5f;
}

QUELT_CORE_API const char *quelt_core_setting_name(int which) { return setting_name(which); }

QUELT_CORE_API int quelt_core_setting_index(const char *name) {
    // The inverse of quelt_core_setting_name, found by trying each index in turn. The test of name
    // sits in the loop's condition, so null skips the loop and gives -1.
    for (int i = 0; name && i < QUELT_CORE_N_SETTINGS; i++)
        if (strcmp(name, quelt_core_setting_name(i)) == 0) return i;
    return -1;
}

QUELT_CORE_API int quelt_core_settings_set(quelt_core_settings *s, int which, double value, const char *const *names,
                                           char *message, size_t size) {
    try {
        if (!s) return report(Error{"settings is NULL"}, message, size);
        // The change is made on a copy and stored only on success, so a refused value leaves the
        // caller's settings as they were, even if set_setting had already written to the copy or
        // throws.
        quelt_core_settings copy = *s;
        Status st = set_setting(&copy, which, value, names);
        if (st) *s = copy;
        return report(st, message, size);
    } catch (...) {
        return report(Error{"out of memory"}, message, size);
    }
}

QUELT_CORE_API int quelt_core_settings_parse(quelt_core_settings *s, int which, const char *text,
                                             const char *const *names, char *message, size_t size) {
    try {
        if (!s) return report(Error{"settings is NULL"}, message, size);
        // A copy for the same reason as in quelt_core_settings_set: text that does not parse
        // changes nothing.
        quelt_core_settings copy = *s;
        Status st = parse_setting(&copy, which, text, names);
        if (st) *s = copy;
        return report(st, message, size);
    } catch (...) {
        return report(Error{"out of memory"}, message, size);
    }
}

QUELT_CORE_API int quelt_core_settings_check(const quelt_core_settings *s, const char *const *names, char *message,
                                             size_t size) {
    try {
        if (!s) return report(Error{"settings is NULL"}, message, size);
        return report(check_settings(*s, names), message, size);
    } catch (...) {
        return report(Error{"out of memory"}, message, size);
    }
}

QUELT_CORE_API int quelt_core_format_check(int sample_rate, int channels, const char *const *names, char *message,
                                           size_t size) {
    try {
        return report(check_format(sample_rate, channels, names), message, size);
    } catch (...) {
        return report(Error{"out of memory"}, message, size);
    }
}

QUELT_CORE_API quelt_core_model *quelt_core_model_open(const char *path) {
    try {
        auto *m = new quelt_core_model;
        try {
            // A null path becomes an empty one, which Model::open answers with a model that
            // carries "the model's path is empty".
            m->model = Model::open(path ? path : "");
        } catch (...) {
            delete m;
            return nullptr;
        }
        return m;
    } catch (...) {
        return nullptr;
    }
}

QUELT_CORE_API const char *quelt_core_model_error(const quelt_core_model *m) {
    if (!m) return "model is NULL";
    // Null means no error. The text lies inside the model, so the pointer must not be freed or
    // used after the model is gone.
    return m->model->error().empty() ? nullptr : m->model->error().c_str();
}

// Makes a second handle on the same Model, without reading the file again. Both handles must be
// closed, in either order; the bytes are freed when the last owner lets go. A null result means a
// null m or no memory. No try is needed, since this new does not throw and neither does copying a
// shared_ptr.
QUELT_CORE_API quelt_core_model *quelt_core_model_share(quelt_core_model *m) {
    if (!m) return nullptr;
    return new (std::nothrow) quelt_core_model{m->model};
}

// Drops this handle's share only; other handles on the same Model keep working. Null is allowed,
// as delete ignores it.
QUELT_CORE_API void quelt_core_model_close(quelt_core_model *m) { delete m; }

QUELT_CORE_API quelt_core_stream *quelt_core_stream_open(quelt_core_model *m, int rate, int channels,
                                                         const quelt_core_settings *settings) {
    try {
        quelt_core_settings s;
        // The defaults are filled in first, so null settings mean a threshold of 0.5 and zero
        // elsewhere. Given settings replace them whole, with no merging field by field.
        quelt_core_settings_default(&s);
        if (settings) s = *settings;
        auto *st = new quelt_core_stream;
        try {
            st->stream = std::make_unique<Stream>(m ? m->model : nullptr, rate, channels, s);
        } catch (...) {
            delete st;
            return nullptr;
        }
        return st;
    } catch (...) {
        return nullptr;
    }
}

QUELT_CORE_API const char *quelt_core_stream_error(const quelt_core_stream *st) {
    if (!st) return "stream is NULL";
    // The pointer is into the stream's own string, so it is good only until a later call changes
    // that string or closes the stream. Copy it to keep it.
    return st->stream->error().empty() ? nullptr : st->stream->error().c_str();
}

QUELT_CORE_API int quelt_core_stream_push(quelt_core_stream *st, const void *data, size_t n_bytes, int encoding,
                                          quelt_core_event *events, int max_events) {
    if (!st) return -1;
    // A null array is treated as one with no room, so take is never told to write through null.
    if (max_events > 0 && !events) max_events = 0;
    try {
        if (!st->stream->push(data, n_bytes, encoding)) return -1;
        return st->stream->take(events, max_events);
    } catch (...) {
        // The exception may have come halfway through a push, so the failure is recorded on the
        // stream as well as returned.
        st->stream->fail("out of memory");
        return -1;
    }
}

QUELT_CORE_API int quelt_core_stream_finish(quelt_core_stream *st, quelt_core_event *events, int max_events) {
    if (!st) return -1;
    if (max_events > 0 && !events) max_events = 0;
    try {
        // A second call hands out what still waits.
        if (st->stream->finished()) st->stream->forget_refusal();
        else if (!st->stream->finish()) return -1;
        // The branch for a finished stream skips finish() and its result, so a stream that has
        // failed must be caught here before events are taken.
        if (st->stream->failed()) return -1;
        return st->stream->take(events, max_events);
    } catch (...) {
        st->stream->fail("out of memory");
        return -1;
    }
}

QUELT_CORE_API int quelt_core_stream_pending(const quelt_core_stream *st) { return st ? st->stream->pending() : 0; }

QUELT_CORE_API int quelt_core_stream_reset(quelt_core_stream *st) {
    if (!st) return -1;
    try {
        // The bool becomes the C convention: true gives 0, false gives -1. An exception gives -1
        // as well, but is not recorded on the stream.
        return st->stream->reset() ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

QUELT_CORE_API int64_t quelt_core_stream_horizon_ms(const quelt_core_stream *st) {
    return st ? st->stream->horizon_ms() : 0;
}

QUELT_CORE_API double quelt_core_stream_delay_ms(const quelt_core_stream *st) {
    return st ? st->stream->delay_ms() : 0;
}

QUELT_CORE_API void quelt_core_stream_close(quelt_core_stream *st) { delete st; }

QUELT_CORE_API void quelt_core_source_options_default(quelt_core_source_options *o) {
    // These zeros are also what options_or_default uses when an open call gets null options.
    if (o) memset(o, 0, sizeof *o);
}

QUELT_CORE_API int quelt_core_raw_check(const char *format, int rate, int channels, char *message, size_t size) {
    try {
        return report(check_raw(format, rate, channels), message, size);
    } catch (...) {
        return report(Error{"out of memory"}, message, size);
    }
}

QUELT_CORE_API quelt_core_source *quelt_core_source_open_path(const char *path, const quelt_core_source_options *o) {
    // The options are copied to a local that outlives the call of the lambda, which holds it by
    // reference.
    const quelt_core_source_options opts = options_or_default(o);
    return make_source([&] { return Source::open_path(path, opts); });
}

QUELT_CORE_API quelt_core_source *quelt_core_source_open_bytes(const void *data, size_t size,
                                                               const quelt_core_source_options *o) {
    const quelt_core_source_options opts = options_or_default(o);
    return make_source([&] { return Source::open_bytes(data, size, opts); });
}

QUELT_CORE_API quelt_core_source *quelt_core_source_open_io(quelt_core_read_fn read, quelt_core_seek_fn seek,
                                                            int64_t size, void *user,
                                                            const quelt_core_source_options *o) {
    const quelt_core_source_options opts = options_or_default(o);
    return make_source([&] { return Source::open_io(read, seek, size, user, opts); });
}

QUELT_CORE_API quelt_core_source *quelt_core_source_open_fd(int fd, const quelt_core_source_options *o) {
    const quelt_core_source_options opts = options_or_default(o);
    return make_source([&] { return Source::open_fd(fd, opts); });
}

QUELT_CORE_API quelt_core_source *quelt_core_source_open_url(const char *url, const quelt_core_source_options *o) {
    const quelt_core_source_options opts = options_or_default(o);
    return make_source([&] { return Source::open_url(url, opts); });
}

QUELT_CORE_API const char *quelt_core_source_error(const quelt_core_source *s) {
    if (!s) return "source is NULL";
    // As with the other error calls, null means no failure, and the text belongs to the source.
    return s->source->error().empty() ? nullptr : s->source->error().c_str();
}

QUELT_CORE_API int quelt_core_source_rate(const quelt_core_source *s) { return s ? s->source->rate() : 0; }

QUELT_CORE_API int quelt_core_source_channels(const quelt_core_source *s) { return s ? s->source->channels() : 0; }

QUELT_CORE_API int quelt_core_source_bits(const quelt_core_source *s) { return s ? s->source->bits() : 0; }

QUELT_CORE_API double quelt_core_source_seconds(const quelt_core_source *s) { return s ? s->source->seconds() : 0; }

QUELT_CORE_API long quelt_core_source_read(quelt_core_source *s, float *out, size_t max_frames, int flags) {
    if (!s) return -1;
    // A null out is refused only when frames are asked for; with max_frames 0 the call goes on to
    // read.
    if (!out && max_frames > 0) return s->source->refuse("out is NULL with max_frames > 0");
    try {
        return s->source->read(out, max_frames, flags);
    } catch (...) {
        // Records the failure on the source and returns what give_up gives, so a later
        // quelt_core_source_error can tell of it.
        return s->source->give_up("out of memory");
    }
}

QUELT_CORE_API int quelt_core_source_feed(quelt_core_source *s, quelt_core_stream *st, quelt_core_event *events,
                                          int max_events, int *done) {
    // A caller that passes no done gets this stand-by, so the code below can write to it without
    // checks. It is zeroed before the handles are tested, so an early -1 never leaves an old value
    // in the caller's variable.
    int ignored = 0;
    if (!done) done = &ignored;
    *done = 0;
    if (!s || !st) return -1;
    if (max_events > 0 && !events) max_events = 0;
    try {
        // Moves audio from the source to the stream in one call, with events and done filled as it
        // goes. The stream is passed by reference and stays owned by st.
        return s->source->feed(*st->stream, events, max_events, done);
    } catch (...) {
        // Whichever of the two objects threw, the failure is recorded on the source; st gets no
        // fail call here, unlike in quelt_core_stream_push.
        return s->source->give_up("out of memory");
    }
}

// Deletes the Source with its handle, so text from quelt_core_source_error ends here too. Null
// does nothing.
QUELT_CORE_API void quelt_core_source_close(quelt_core_source *s) { delete s; }

}  // extern "C"
