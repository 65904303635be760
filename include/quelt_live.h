/* SPDX-License-Identifier: MIT */
/*
 * quelt_live: speech segments of a stream while its audio still arrives,
 * as JSON texts: the streams of quelt_core (quelt_core.h) at 16 kHz mono.
 *
 * A stream has an engine context of its own, so streams never wait for one
 * another or for the quelt library's own model. Push samples as they come
 * (16 kHz mono floats, any number at a time; NaN and infinities go to the
 * engine as they are, as in one call of the library); each push answers
 * with the events that became certain:
 *
 *   {"events":[{"start_ms":T},{"t0_ms":A,"t1_ms":B}]}
 *
 * {"start_ms":T} says that a segment beginning at T is certain; it comes
 * once, before that segment, and is never taken back. {"t0_ms":A,"t1_ms":B}
 * is a final segment. The final segments of a stream equal, byte for byte,
 * those of quelt_segments_pcm over the same samples, however they were cut
 * into pushes. Each event comes on the push that brings the stream to the
 * moment it becomes certain: a start once 250 ms of speech are in, at most
 * 30 + 250 ms and two 32 ms windows after its start_ms; a segment once no
 * later speech can merge with it, at most 200 ms and one window after its
 * t1_ms. (Streams of quelt_core at other rates than 16 kHz add the
 * resampler's delay to every bound: 40 ms at 44.1 kHz, 37 ms at 48 kHz,
 * at most 115 ms, at 8 kHz.)
 *
 * Settings (as the hosts apply them to a recording's segments, in this
 * order): "threshold" (0.5) and "neg_threshold" (threshold - 0.15, at least
 * 0.01) are the engine's rule's: speech begins at a window whose
 * probability reaches the threshold and ends below the exit threshold.
 * "min_silence_ms" joins segments less apart, "min_speech_ms" drops
 * shorter ones, "pad_ms" widens each (within the recording) and merges those
 * that come to overlap, "max_speech_s" cuts longer ones into pieces: while
 * what remains from a piece's start T outlasts the limit L, the piece ends at
 * the centre of the quietest 32 ms frame centred from T + L/4 to T + L (the
 * earliest of equals). With settings, the final segments equal that rule
 * over quelt_segments_pcm's, and the bounds grow: a start comes at most
 * pad_ms + max(min_speech_ms, 280 ms) + two windows after its start_ms; a
 * segment at most max(232 ms, min_silence_ms + 72 ms, 2 * pad_ms + 72 ms) -
 * pad_ms after its t1_ms; a piece of a split segment but the last, with the
 * next piece's start, within that bound of its T + L, as the audio passes
 * its limit. The bounds hold while no other speech begins; speech too short
 * to count holds a decision back until it is dropped.
 *
 * Documents are NUL-terminated UTF-8 JSON from malloc, owned by the caller
 * and released with quelt_free_string (quelt.h). Failures answer an error
 * document {"error":"..."}; no function crashes on bad input. A function
 * returns NULL only when memory runs out (a message that holds bytes that
 * are not UTF-8, such as a Latin-1 path, shows them as \xHH instead).
 *
 * The engine and the decoder are quiet: a host that wants their
 * diagnostics on standard error calls quelt_core_verbose(1) (quelt_core.h).
 *
 * Threads: one stream serves one thread at a time; different streams run in
 * parallel with no lock between them. Each stream runs the engine on one
 * thread: the engine's threads spin at a barrier in every window, and on a
 * busy machine they stall one another.
 */
#ifndef QUELT_LIVE_H
#define QUELT_LIVE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QUELT_LIVE_BUILDING)
#define QUELT_LIVE_API __attribute__((visibility("default")))
#else
#define QUELT_LIVE_API
#endif

typedef struct quelt_live quelt_live;

/* Opens a stream on the VAD model at vad_model_path, which is read and
 * checked as quelt_load checks it (open streams of a file that has not
 * changed since the first of them opened share its bytes; they are freed
 * with the last of those streams). settings_json is NULL or a JSON object
 * with any of "threshold" (above 0 and below 1), "neg_threshold" (above 0
 * and at most the threshold; 0: the default), "min_silence_ms" (0-60000),
 * "min_speech_ms" (0-60000), "pad_ms" (0-10000), whole numbers, and
 * "max_speech_s" (1-3600, or 0 for no limit); 0 or a missing key leaves that
 * rule out. An unknown key, a key given twice or a value out of range is an
 * error that names it. On failure returns NULL and, when error_document is
 * not NULL, sets *error_document to an error document that the caller
 * releases (NULL only when memory runs out). The path and the text are only read during the
 * call. Any thread may call it. */
QUELT_LIVE_API quelt_live *quelt_live_open(const char *vad_model_path, const char *settings_json,
                                           char **error_document);

/* Feeds n_samples samples (16 kHz mono floats, taken as they are) and
 * returns the events that became certain: a document, NULL only when memory
 * runs out. The samples are only read during the call. After
 * quelt_live_finish, or after a failure of the engine, a push is an error
 * document. */
QUELT_LIVE_API char *quelt_live_push(quelt_live *stream, const float *samples, size_t n_samples);

/* Takes the end of input as the end of the recording and returns the last
 * events (NULL only when memory runs out). */
QUELT_LIVE_API char *quelt_live_finish(quelt_live *stream);

/* Frees the stream and its engine context; NULL does nothing. A stream
 * that failed is still closed this way. */
QUELT_LIVE_API void quelt_live_close(quelt_live *stream);

#ifdef __cplusplus
}
#endif

#endif
