/* SPDX-License-Identifier: MIT */
/*
 * quelt_core: the detection core that every quelt host shares.
 *
 * Three objects:
 *
 *   quelt_core_model   a VAD model's bytes, read and checked once (as
 *                      quelt_load checks a file) and shared by every
 *                      stream made from it;
 *   quelt_core_stream  one recording or live stream: frames in, at any
 *                      rate and channel count, in any amounts; events out,
 *                      as structs in the caller's buffer;
 *   quelt_core_source  a recording to decode: a file, a file's bytes, a
 *                      read callback, a descriptor or a network URL.
 *
 * A stream mixes its input to mono (the channels averaged) and resamples
 * it to 16 kHz with soxr HQ, runs the engine window by window on a context
 * of its own (one engine thread), applies the engine's speech rule with
 * the settings' thresholds, then the settings' joins, drops, padding and
 * splits, and reports each event the moment it is certain:
 *
 *   QUELT_CORE_START        a segment beginning at t0_ms is certain; once,
 *                           before that segment, never taken back;
 *   QUELT_CORE_SEGMENT      a final segment [t0_ms, t1_ms), with its
 *                           samples when the settings ask for them;
 *   QUELT_CORE_PROBABILITY  one 32 ms window's speech probability, when
 *                           the settings ask for them.
 *
 * A stream's final segments equal, however its input was cut, those of
 * one call of the quelt library over the same samples (at the default
 * thresholds), with the settings applied to them. Samples go to the
 * engine as they are: NaN and infinities are not refused. Within one
 * call, probabilities come first, then starts and segments, each in time
 * order.
 *
 * Latency: an event comes with the call that brings the stream to the
 * moment it becomes certain. At 16 kHz, with the default settings, a start
 * comes at most 250 + 30 ms and two windows after its t0_ms, a segment at
 * most 200 ms and one window after its t1_ms; at other rates the
 * resampler's delay adds to both (quelt_core_stream_delay_ms). quelt_live.h
 * gives the bounds with settings.
 *
 * Errors: functions that make an object return it even when it failed,
 * with its message in *_error(); they return NULL only when memory runs
 * out. Messages are UTF-8: bytes of a path or name that are not UTF-8 are
 * shown as \xHH, and a message cut to fit is cut between characters.
 *
 * The decoder's allocations are capped at 128 MiB each, for the whole
 * process (FFmpeg's av_max_alloc), so that a header that claims gigabytes
 * fails at once; a host that uses FFmpeg itself shares the cap.
 *
 * Threads: any thread may make objects. One stream or source serves one
 * thread at a time; different ones run in parallel with no lock between
 * them. A model may be used from any number of threads at once.
 */
#ifndef QUELT_CORE_H
#define QUELT_CORE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QUELT_CORE_BUILDING)
#define QUELT_CORE_API __attribute__((visibility("default")))
#else
#define QUELT_CORE_API
#endif

/* "1.0.0". */
QUELT_CORE_API const char *quelt_core_version(void);

/* The engine's and the decoder's diagnostics on standard error (nonzero),
 * or none (0, the default). Process-wide; any thread, any time. */
QUELT_CORE_API void quelt_core_verbose(int on);

/* ------------------------------------------------------------------------
 * Settings */

typedef struct quelt_core_settings {
    float threshold;       /* speech at or above it: (0, 1); 0.5 */
    float neg_threshold;   /* speech ends below it: (0, threshold]; 0: threshold - 0.15,
                              and at least 0.01 (the engine's own would go negative
                              below 0.15, and speech would never end) */
    int32_t min_silence_ms; /* join segments less apart: 0 (none) to 60000 */
    int32_t min_speech_ms;  /* then drop shorter ones: 0 (none) to 60000 */
    int32_t pad_ms;         /* then widen each within the recording: 0 to 10000 */
    double max_speech_s;    /* then split longer ones at their quietest 32 ms:
                               0 (none), or 1 to 3600 */
    int32_t probabilities;  /* nonzero: a QUELT_CORE_PROBABILITY event a window */
    int32_t audio;          /* nonzero: segments carry their samples */
} quelt_core_settings;

/* The settings that take a number, in this order. */
enum {
    QUELT_CORE_THRESHOLD,
    QUELT_CORE_NEG_THRESHOLD,
    QUELT_CORE_MIN_SILENCE_MS,
    QUELT_CORE_MIN_SPEECH_MS,
    QUELT_CORE_PAD_MS,
    QUELT_CORE_MAX_SPEECH_S,
    QUELT_CORE_N_SETTINGS
};

/* The defaults: the engine's thresholds, no joins, drops, padding or
 * splits, no probabilities, no audio. */
QUELT_CORE_API void quelt_core_settings_default(quelt_core_settings *settings);

/* A setting's name ("threshold", "neg_threshold", "min_silence_ms",
 * "min_speech_ms", "pad_ms", "max_speech_s"), or NULL for another index;
 * and the index of a name, or -1. */
QUELT_CORE_API const char *quelt_core_setting_name(int which);
QUELT_CORE_API int quelt_core_setting_index(const char *name);

/* The checks of every setting, with one set of messages. names is NULL
 * (the names above) or QUELT_CORE_N_SETTINGS names as a host spells them
 * ("--pad", "padMs"), used in the messages. Each returns 0, or -1 with the
 * message in message[size] (cut to fit, always NUL-terminated when size >
 * 0) and the settings unchanged.
 *
 * _set takes a number: whole milliseconds, seconds, or a probability;
 * _parse takes its decimal text, as a command line or a query gives it;
 * _check checks a whole struct, such as one filled in by hand. */
QUELT_CORE_API int quelt_core_settings_set(quelt_core_settings *settings, int which, double value,
                                           const char *const *names, char *message, size_t size);
QUELT_CORE_API int quelt_core_settings_parse(quelt_core_settings *settings, int which, const char *text,
                                             const char *const *names, char *message, size_t size);
QUELT_CORE_API int quelt_core_settings_check(const quelt_core_settings *settings, const char *const *names,
                                             char *message, size_t size);

/* ------------------------------------------------------------------------
 * Models */

typedef struct quelt_core_model quelt_core_model;

/* Reads the model file at path and checks it as quelt_load does; the file
 * is not read again, so it may be moved or removed afterwards. On failure
 * quelt_core_model_error gives "failed to load VAD model: PATH". NULL only
 * when memory runs out. */
QUELT_CORE_API quelt_core_model *quelt_core_model_open(const char *path);

/* NULL, or why the model cannot be used. The text lives as long as the
 * model. */
QUELT_CORE_API const char *quelt_core_model_error(const quelt_core_model *model);

/* Another hold on the same model, to close on its own: for a host that hands
 * a model to owners that close it each in their time. NULL only when memory
 * runs out. */
QUELT_CORE_API quelt_core_model *quelt_core_model_share(quelt_core_model *model);

/* Gives up the caller's hold on the model; it is freed once the last
 * stream made from it is closed as well. NULL does nothing. */
QUELT_CORE_API void quelt_core_model_close(quelt_core_model *model);

/* ------------------------------------------------------------------------
 * Streams */

typedef struct quelt_core_stream quelt_core_stream;

enum { QUELT_CORE_START = 1, QUELT_CORE_SEGMENT = 2, QUELT_CORE_PROBABILITY = 3 };

typedef struct quelt_core_event {
    int32_t type;         /* QUELT_CORE_START, _SEGMENT or _PROBABILITY */
    float p;              /* PROBABILITY: the window's speech probability */
    int64_t t0_ms;        /* START and SEGMENT: where it begins; PROBABILITY:
                             where the window begins (a multiple of 32) */
    int64_t t1_ms;        /* SEGMENT: where it ends */
    const float *audio;   /* SEGMENT with settings.audio: its samples over
                             [t0_ms, t1_ms) as the engine took them (16 kHz
                             mono), within the recording; valid until the next
                             call on the stream. Otherwise NULL. */
    size_t n_audio;
} quelt_core_event;

/* Sample encodings: little-endian, as x86-64 holds them. */
enum { QUELT_CORE_S16LE = 1, QUELT_CORE_F32LE = 2 };

/* The checks of a stream's sample rate (1000 to 768000 Hz) and channels (1
 * to 1024), as quelt_core_stream_open makes them: 0, or -1 with the message
 * in message[size]. names is NULL ("sample_rate", "channels") or the two as
 * a host spells them. */
QUELT_CORE_API int quelt_core_format_check(int sample_rate, int channels, const char *const *names, char *message,
                                           size_t size);

/* A stream on model at sample_rate with channels interleaved, under settings (NULL: the defaults), which are
 * checked and copied. It makes an engine context of its own (about
 * 2.5 MB) and holds the model. On failure quelt_core_stream_error says
 * why, and every call but _close answers -1. NULL only when memory runs
 * out. */
QUELT_CORE_API quelt_core_stream *quelt_core_stream_open(quelt_core_model *model, int sample_rate, int channels,
                                                         const quelt_core_settings *settings);

/* NULL, or why the stream has failed (every call but _reset and _close then
 * answers -1), or why its latest call was refused while it stays sound (a
 * push after the finish). The text lives until the next call on the
 * stream. */
QUELT_CORE_API const char *quelt_core_stream_error(const quelt_core_stream *stream);

/* Feeds n_bytes of interleaved samples in encoding, any number: a frame cut
 * at the end is carried to the next push (which must then be of the same
 * encoding). Writes up to max_events events to events and returns how many;
 * the rest wait for the next call (a push of no bytes only hands them
 * out). -1 on failure. The bytes are only read during the call. */
QUELT_CORE_API int quelt_core_stream_push(quelt_core_stream *stream, const void *data, size_t n_bytes, int encoding,
                                          quelt_core_event *events, int max_events);

/* Takes the end of input as the end of the recording: drains the
 * resampler, runs the last window padded with zeros, and gives the last
 * events as _push does (call again with no events pending to see 0).
 * Afterwards a push is an error until a reset. A frame cut short at the
 * end is dropped. */
QUELT_CORE_API int quelt_core_stream_finish(quelt_core_stream *stream, quelt_core_event *events, int max_events);

/* Events that wait, after a call whose buffer was full. */
QUELT_CORE_API int quelt_core_stream_pending(const quelt_core_stream *stream);

/* Forgets everything that was pushed, failures included: the stream
 * starts again at time 0 with the same model, rate, channels and
 * settings. 0, or -1 when the engine context cannot be made. */
QUELT_CORE_API int quelt_core_stream_reset(quelt_core_stream *stream);

/* No segment still to come begins before this time (ms): what a host that
 * keeps the recording's samples for later segments need not keep. */
QUELT_CORE_API int64_t quelt_core_stream_horizon_ms(const quelt_core_stream *stream);

/* How far, at most, the resampler holds the input back, in ms (the
 * filter's delay and the blocks it works in): 0 at 16 kHz, 37 at 48 kHz,
 * 40 at 44.1 kHz, 115 at 8 kHz. */
QUELT_CORE_API double quelt_core_stream_delay_ms(const quelt_core_stream *stream);

/* Frees the stream, its engine context and its hold on the model. NULL
 * does nothing. */
QUELT_CORE_API void quelt_core_stream_close(quelt_core_stream *stream);

/* ------------------------------------------------------------------------
 * Sources */

typedef struct quelt_core_source quelt_core_source;

typedef struct quelt_core_source_options {
    const char *name;          /* how messages name it; NULL: the path or URL, "the
                                  bytes", or "the stream" */
    const char *raw_format;    /* headerless PCM as FFmpeg names it (s16le, s24le,
                                  s32le, f32le, f64le, u8), for a stream or a URL;
                                  NULL: a container, probed */
    int32_t raw_rate;          /* with raw_format: 1000 to 768000 Hz */
    int32_t raw_channels;      /* with raw_format: 1 to 64 */
    double idle_timeout_s;     /* a descriptor or URL that sends nothing for this
                                  long ends as broken; 0: it may wait for ever */
    const volatile int *stop;  /* NULL, or the caller's flag: once it is nonzero the
                                  reading ends as at the source's end, opening
                                  included; a stream that waits looks at it at
                                  least every 100 ms. A signal handler may set
                                  it; another thread sets it with an atomic
                                  store (__atomic_store_n, C11 atomic_store) */
    const void *first_bytes;   /* for quelt_core_source_open_fd: first_size bytes
                                  already read from the descriptor (a reader's
                                  buffer), read before its own; copied */
    size_t first_size;
} quelt_core_source_options;

QUELT_CORE_API void quelt_core_source_options_default(quelt_core_source_options *options);

/* The checks of headerless PCM's format, rate and channels, as a source's
 * open makes them: 0, or -1 with the message in message[size]. */
QUELT_CORE_API int quelt_core_raw_check(const char *format, int rate, int channels, char *message, size_t size);

/* A read callback: up to size bytes into buf; the number read, 0 at the
 * end, or -1 for a failure. It may block. */
typedef long (*quelt_core_read_fn)(void *user, void *buf, size_t size);
/* With it, a seek callback makes the bytes a file: offset from whence
 * (SEEK_SET, SEEK_CUR or SEEK_END); the new position or -1. */
typedef int64_t (*quelt_core_seek_fn)(void *user, int64_t offset, int whence);

/* Files are read as recordings: their stated length counts (a file cut
 * short is an error, "truncated: ..."), a stated length over 2^31 - 1
 * samples at 16 kHz is refused, and each has a deadline of 10 s plus 1 s a
 * 128 KiB. Streams (a descriptor, a read callback without seek, a URL) are
 * read as they arrive, with no deadline, probing no more than their format
 * needs; a clean end is their end, and a broken one (a reset connection,
 * a stated length cut short, an idle timeout) an error after the audio
 * that came. Opening a stream waits for the first bytes its format needs.
 * options may be NULL. Each returns a source even when it
 * fails (see quelt_core_source_error); NULL only when memory runs out.
 *
 *   _open_path   a regular file (opened without following FIFOs' blocking);
 *   _open_bytes  a file's bytes, which stay the caller's and must stay as they
 *                are until the source is closed;
 *   _open_io     a read callback, with seek (a file of size bytes) or without
 *                (a stream); user is passed to both;
 *   _open_fd     a descriptor read as a stream (a pipe, a socket, standard
 *                input); it stays the caller's;
 *   _open_url    a network stream: udp, rtp, srtp, tcp, tls, http, https, rtsp
 *                (never file: a stream never opens local files). */
QUELT_CORE_API quelt_core_source *quelt_core_source_open_path(const char *path, const quelt_core_source_options *options);
QUELT_CORE_API quelt_core_source *quelt_core_source_open_bytes(const void *data, size_t size,
                                                               const quelt_core_source_options *options);
QUELT_CORE_API quelt_core_source *quelt_core_source_open_io(quelt_core_read_fn read, quelt_core_seek_fn seek,
                                                            int64_t size, void *user,
                                                            const quelt_core_source_options *options);
QUELT_CORE_API quelt_core_source *quelt_core_source_open_fd(int fd, const quelt_core_source_options *options);
QUELT_CORE_API quelt_core_source *quelt_core_source_open_url(const char *url, const quelt_core_source_options *options);

/* NULL, or why the source cannot be read (any further): "cannot open X:
 * ...", "cannot decode X: ...", "X is empty", "X is a folder", ...; or why
 * the latest read or feed was refused (the source unharmed). A failure's
 * text lives as long as the source, a refusal's until the next read or
 * feed. */
QUELT_CORE_API const char *quelt_core_source_error(const quelt_core_source *source);

/* Its first audio stream's rate and channels; 0 when it failed to open. */
QUELT_CORE_API int quelt_core_source_rate(const quelt_core_source *source);
QUELT_CORE_API int quelt_core_source_channels(const quelt_core_source *source);

/* The bits of a sample as the recording holds them: 8, 16, 24 or 32 for
 * integers, 0 for floating point (and what compressed formats decode to);
 * for hosts that write parts of it at its own depth. */
QUELT_CORE_API int quelt_core_source_bits(const quelt_core_source *source);

/* The seconds of audio decoded so far (the recording's length once read
 * to its end). */
QUELT_CORE_API double quelt_core_source_seconds(const quelt_core_source *source);

enum { QUELT_CORE_MONO_16K = 1 };

/* Decodes up to max_frames frames into out: interleaved floats at the
 * source's rate and channels, or with QUELT_CORE_MONO_16K as a stream
 * gives them to the engine (one channel, 16 kHz). The first read fixes
 * which. Returns the frames written, 0 at the end, -1 on failure; a
 * failure after some audio came (a cut file, a broken stream) comes after
 * that audio. */
QUELT_CORE_API long quelt_core_source_read(quelt_core_source *source, float *out, size_t max_frames, int flags);

/* Decodes the next part of the source into stream, which must have the
 * source's rate and channels, and writes up to max_events of the events
 * it makes certain (more wait in the stream). At the source's end it
 * finishes the stream and sets *done. A source that fails after some
 * audio came also finishes the stream, so its last events come (every
 * start with its segment), sets *done, and keeps its error in
 * quelt_core_source_error: check it once done. -1 when the stream fails,
 * or the source fails before any audio. */
QUELT_CORE_API int quelt_core_source_feed(quelt_core_source *source, quelt_core_stream *stream,
                                          quelt_core_event *events, int max_events, int *done);

/* Frees the source. NULL does nothing. */
QUELT_CORE_API void quelt_core_source_close(quelt_core_source *source);

#ifdef __cplusplus
}
#endif

#endif
