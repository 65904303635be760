/* SPDX-License-Identifier: MIT */
/*
 * quelt: where the speech is in a recording.
 *
 * Load one voice-activity-detection model, then ask for the speech segments
 * of a 16 kHz mono WAV file or of a float sample buffer. Answers are JSON
 * texts:
 *
 *   {"segments":[{"t0_ms":320,"t1_ms":2270},...]}   on success
 *   {"error":"..."}                                 on failure
 *
 * Compact JSON with no space between tokens, so a document that begins
 * with the 12 bytes {"segments": is a result and one that begins with
 * {"error": is an error.
 *
 * Every function may be called from any thread. Detection runs are served
 * one at a time; reading and converting a WAV file runs in parallel.
 * Documents returned by the library belong to the caller, who releases each
 * one with quelt_free_string.
 */
#ifndef QUELT_H
#define QUELT_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QUELT_BUILDING) && defined(__GNUC__)
#define QUELT_API __attribute__((visibility("default")))
#else
#define QUELT_API
#endif

/*
 * Loads the VAD model file at vad_model_path (whisper.cpp's ggml layout),
 * replacing any model loaded before. The path is only read during the call.
 * Returns 0 on success, -1 on failure; quelt_last_error then says why, and
 * no model is loaded afterwards (except for a NULL or empty path, which
 * leaves the current model in place). Any thread; waits for a running
 * detection to finish.
 */
QUELT_API int quelt_load(const char *vad_model_path);

/*
 * Frees the loaded model, if any. Harmless when none is loaded. Any thread;
 * waits for a running detection to finish.
 */
QUELT_API void quelt_unload(void);

/*
 * Speech segments of n_samples 32-bit float samples at pcm: one channel,
 * 16,000 samples per second. The buffer is read during the call only and
 * is not modified. Returns a result or error document owned by the caller
 * (release it with quelt_free_string), or NULL when not even the error
 * document could be made; quelt_last_error then holds the message.
 * Any thread.
 */
QUELT_API char *quelt_segments_pcm(const float *pcm, int n_samples);

/*
 * Speech segments of the WAV file at wav_path: RIFF/WAVE, mono, 16,000 Hz,
 * 16-bit integer PCM or 32-bit float samples. No resampling or channel
 * mixing is done. Returns a document as quelt_segments_pcm does. Any thread.
 */
QUELT_API char *quelt_segments_file(const char *wav_path);

/*
 * Releases a document returned by quelt_segments_pcm or quelt_segments_file.
 * NULL is accepted and does nothing. Any thread.
 */
QUELT_API void quelt_free_string(char *s);

/*
 * The message of the most recent failure on any thread, or "no error" after
 * the most recent successful load, unload or detection. The pointer is the
 * library's own buffer: valid for the life of the process, never to be
 * freed or written; its text changes with later calls from any thread, so
 * multi-threaded hosts should read the error document instead. Any thread.
 */
QUELT_API const char *quelt_last_error(void);

/* The library's version, "1.0.0". Static text; do not free. Any thread. */
QUELT_API const char *quelt_version(void);

#ifdef __cplusplus
}
#endif

#endif /* QUELT_H */
