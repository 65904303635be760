/* SPDX-License-Identifier: MIT */
/* Progress on standard error: files, hours of audio, speed, time left. */
#include "tool.h"

#include <stdlib.h>
#include <time.h>

/* Counts finished files and redraws one status line on standard error. progress_start allocates
   the state, progress_update runs once for each file, and progress_finish ends the line and frees
   the state. The last two accept NULL, so a failed allocation costs only the display. */
struct progress {
    size_t total, done;
    double audio_s, started;
    int enabled;
};

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

struct progress *progress_start(size_t total, int enabled) {
    struct progress *p = calloc(1, sizeof *p);
    if (!p) return NULL;
    p->total = total;
    p->enabled = enabled;
    p->started = now_s();
    return p;
}

void progress_update(struct progress *p, double seconds) {
    if (!p) return;
    p->done++;
    p->audio_s += seconds;
    if (!p->enabled) return;
    double elapsed = now_s() - p->started;
    /* Uses the average time per file: 2 of 10 files in 30 s leave 15 * 8 = 120 s, shown as 2:00. */
    double left = p->done ? elapsed / (double)p->done * (double)(p->total - p->done) : 0;
    fprintf(stderr, "\r\033[Kquelt-segments: %zu/%zu files, %.2f h of audio, %.0fx real time, %d:%02d left",
            p->done, p->total, p->audio_s / 3600, elapsed > 0 ? p->audio_s / elapsed : 0, (int)left / 60,
            (int)left % 60);
    fflush(stderr);
}

void progress_finish(struct progress *p) {
    if (p && p->enabled && p->done) fputc('\n', stderr);
    free(p);
}
