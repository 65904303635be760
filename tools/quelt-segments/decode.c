/* SPDX-License-Identifier: MIT */
/*
 * Decoding: any format libsndfile reads, mixed down to mono by averaging
 * the channels and resampled to 16 kHz with libsoxr (high quality). Only
 * the result is kept whole; the file is read in blocks.
 */
#include "tool.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sndfile.h>
#include <soxr.h>

enum { BLOCK_FRAMES = 16384 };

static int grow(struct audio *a, size_t *cap, size_t more) {
    if (a->n + more <= *cap) return 0;
    size_t want = *cap ? *cap : 1 << 16;
    while (want < a->n + more) want *= 2;
    float *p = realloc(a->samples, want * sizeof *p);
    if (!p) return -1;
    a->samples = p;
    *cap = want;
    return 0;
}

static int resample_into(soxr_t s, const float *in, size_t n_in, struct audio *a, size_t *cap, double ratio) {
    /* n_in == 0 with in == NULL drains the resampler. */
    do {
        size_t room = (size_t)(n_in * ratio) + 1024, done_in = 0, done_out = 0;
        if (grow(a, cap, room) != 0) return -1;
        if (soxr_process(s, in, n_in, &done_in, a->samples + a->n, room, &done_out) != 0) return -1;
        a->n += done_out;
        if (!in) {
            if (done_out == 0) return 0;
            continue;
        }
        in += done_in;
        n_in -= done_in;
    } while (n_in > 0 || !in);
    return 0;
}

double probe_seconds(int fd) {
    if (lseek(fd, 0, SEEK_SET) != 0) return -1;
    SF_INFO info;
    memset(&info, 0, sizeof info);
    SNDFILE *f = sf_open_fd(fd, SFM_READ, &info, 0);
    if (!f) return -1;
    double s = info.samplerate > 0 && info.frames > 0 ? (double)info.frames / info.samplerate : -1;
    sf_close(f);
    return s;
}

int decode_fd(int fd, struct audio *a, char *err, size_t err_size) {
    memset(a, 0, sizeof *a);
    if (lseek(fd, 0, SEEK_SET) != 0) {
        snprintf(err, err_size, "cannot read it from the start");
        return -1;
    }
    SF_INFO info;
    memset(&info, 0, sizeof info);
    SNDFILE *f = sf_open_fd(fd, SFM_READ, &info, 0);
    if (!f) {
        /* Its system error says "not a regular file" of files it merely
         * cannot parse, such as a stream cut after its first header. */
        const char *why = sf_strerror(NULL);
        snprintf(err, err_size, "%s",
                 strstr(why, "not a regular file") ? "not audio that can be read (unknown format, or cut short)" : why);
        return -1;
    }
    int status = -1;
    soxr_t s = NULL;
    float *block = NULL, *mono = NULL;
    size_t cap = 0;
    sf_count_t frames_read = 0, got;
    const double ratio = info.samplerate > 0 ? 16000.0 / info.samplerate : 1.0;
    if (info.channels < 1 || info.channels > 1024 || info.samplerate < 1000 || info.samplerate > 768000) {
        snprintf(err, err_size, "unusable stream (%d channels at %d Hz)", info.channels, info.samplerate);
        goto done;
    }
    if (info.samplerate != 16000) {
        soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        soxr_error_t e = NULL;
        s = soxr_create(info.samplerate, 16000, 1, &e, NULL, &q, NULL);
        if (!s) {
            snprintf(err, err_size, "cannot resample from %d Hz", info.samplerate);
            goto done;
        }
    }
    /* The header's length, where it has a plausible one, sizes the buffer once. */
    if (info.frames > 0 && info.frames < (sf_count_t)INT_MAX * 4 &&
        grow(a, &cap, (size_t)((double)info.frames * ratio) + 4096) != 0)
        goto no_memory;
    block = malloc((size_t)BLOCK_FRAMES * (size_t)info.channels * sizeof *block);
    mono = malloc((size_t)BLOCK_FRAMES * sizeof *mono);
    if (!block || !mono) goto no_memory;
    while ((got = sf_readf_float(f, block, BLOCK_FRAMES)) > 0) {
        frames_read += got;
        for (sf_count_t i = 0; i < got; i++) {
            float sum = 0;
            for (int c = 0; c < info.channels; c++) sum += block[i * info.channels + c];
            mono[i] = sum / (float)info.channels;
        }
        if (s) {
            if (resample_into(s, mono, (size_t)got, a, &cap, ratio) != 0) goto no_memory;
        } else {
            if (grow(a, &cap, (size_t)got) != 0) goto no_memory;
            memcpy(a->samples + a->n, mono, (size_t)got * sizeof *mono);
            a->n += (size_t)got;
        }
        if (a->n > (size_t)INT_MAX) {
            snprintf(err, err_size, "longer than the %d samples (37 hours) that one request can take", INT_MAX);
            goto done;
        }
    }
    if (s && resample_into(s, NULL, 0, a, &cap, ratio) != 0) goto no_memory;
    if (frames_read == 0 || a->n == 0) {
        int e = sf_error(f);
        snprintf(err, err_size, "%s", e ? sf_error_number(e) : "no audio in it");
        goto done;
    }
    /* A header that promises more than the file holds: cut short. Some
     * formats only estimate their length, hence the margin. */
    if (info.frames > 0 && frames_read < info.frames - info.frames / 50) {
        snprintf(err, err_size, "truncated: %lld of the %lld frames its header announces", (long long)frames_read,
                 (long long)info.frames);
        goto done;
    }
    a->seconds = (double)frames_read / info.samplerate;
    status = 0;
    goto done;

no_memory:
    snprintf(err, err_size, "out of memory decoding it");
done:
    free(block);
    free(mono);
    if (s) soxr_delete(s);
    sf_close(f);
    if (status != 0) {
        free(a->samples);
        memset(a, 0, sizeof *a);
    }
    return status;
}
