// SPDX-License-Identifier: MIT
// Helpers of the library's unit that its tests call directly; not exported.
#ifndef QUELT_INTERNAL_H
#define QUELT_INTERNAL_H

#include <stddef.h>

#include "usable_cpus.h"

// The engine's thread count for a number of usable CPUs (0: unknown).
int vad_thread_count(int n_cpus);

// The engine's thread count for this process, as a load sets it.
int engine_thread_count(void);

// The error document {"error":message}, or null when it cannot be made.
char *json_result_error(const char *message);

// PCM16 little-endian samples at src (any alignment) to floats in [-1, 1),
// by the fastest of the two builds below that this CPU runs.
void convert_pcm16(const unsigned char *src, float *dst, size_t n);
void convert_pcm16_baseline(const unsigned char *src, float *dst, size_t n);
void convert_pcm16_avx2(const unsigned char *src, float *dst, size_t n);  // only where cpu_has_avx2()
bool cpu_has_avx2(void);

// The samples of a WAV file as a new float buffer (free it), or null with
// the reason in msg.
float *read_wav_samples(const char *wav_path, int *n_samples, char *msg, size_t msg_size);

// Whether a whole model file has the layout the engine can run.
bool check_model(const unsigned char *data, size_t size);

// A context of its own for the model file at path, read and checked as a
// load does, running the engine on n_threads; null when the file fails.
// Gives the model's window in samples. Free it with close_model.
struct whisper_vad_context;
whisper_vad_context *open_model_file(const char *path, int n_threads, int *n_window);
void close_model(whisper_vad_context *vctx);

// A model file read and checked as a load does, into a buffer from malloc
// (free it), with its window in samples; false when the file fails.
bool read_model_file(const char *path, unsigned char **data, size_t *size, int *n_window);
// A context of its own for a model read that way; null on failure.
whisper_vad_context *open_model_bytes(const unsigned char *data, size_t size, int n_threads);

#endif
