// SPDX-License-Identifier: MIT
// Helpers of the library's unit that its tests call directly; not exported.
#ifndef QUELT_INTERNAL_H
#define QUELT_INTERNAL_H

#include <stddef.h>

// The engine's thread count for a number of usable CPUs (0: unknown).
int vad_thread_count(int n_cpus);

// The usable CPUs from the affinity mask's count and a quota's (0: none).
int usable_cpus(int n_affinity, int n_quota);

// The CPUs that a cgroup v2 cpu.max text allows, rounded up; 0 for none.
int cpu_max_cpus(const char *text);

// The engine's thread count for this process, as a load sets it.
int engine_thread_count(void);

// The error document {"error":message}, or null when it cannot be made.
char *json_result_error(const char *message);

// PCM16 little-endian samples at src (any alignment) to floats in [-1, 1).
void convert_pcm16(const unsigned char *src, float *dst, size_t n);

// The samples of a WAV file as a new float buffer (free it), or null with
// the reason in msg.
float *read_wav_samples(const char *wav_path, int *n_samples, char *msg, size_t msg_size);

// Whether a whole model file has the layout the engine can run.
bool check_model(const unsigned char *data, size_t size);

#endif
