/* SPDX-License-Identifier: MIT */
/* Feeds a 16 kHz mono PCM16 WAV file to a live stream 20 ms at a time, as a
 * microphone would, and prints each push's events: live_demo MODEL WAV */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "quelt.h"
#include "quelt_live.h"

static uint32_t le32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Moves f to the start of the data chunk of a 16 kHz mono PCM16 file; 0
 * when there is none, or the file holds another kind of audio. */
static int find_data(FILE *f) {
    unsigned char h[16];
    int pcm16_mono_16k = 0;
    if (fread(h, 1, 12, f) != 12 || memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVE", 4) != 0) return 0;
    while (fread(h, 1, 8, f) == 8) {
        uint32_t size = le32(h + 4);
        if (memcmp(h, "data", 4) == 0) return pcm16_mono_16k;
        if (memcmp(h, "fmt ", 4) == 0 && size >= 16) {
            if (fread(h, 1, 16, f) != 16) return 0;
            /* format 1, one channel, 16000 Hz, 16 bits */
            pcm16_mono_16k = h[0] == 1 && h[1] == 0 && h[2] == 1 && h[3] == 0 && le32(h + 4) == 16000 && h[14] == 16;
            size -= 16;
        }
        if (fseek(f, (long)size + (size & 1), SEEK_CUR) != 0) return 0;
    }
    return 0;
}

/* Prints a document that holds events or an error; 0 for an error. */
static int show(char *doc) {
    int ok = doc && strncmp(doc, "{\"events\":", 10) == 0;
    if (!ok || strcmp(doc, "{\"events\":[]}") != 0) printf("%s\n", doc ? doc : "out of memory");
    quelt_free_string(doc);
    return ok;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s MODEL WAV\n", argv[0]);
        return 2;
    }
    char *error = NULL;
    quelt_live *stream = quelt_live_open(argv[1], "{\"pad_ms\":100}", &error);
    if (!stream) {
        fprintf(stderr, "%s\n", error ? error : "out of memory");
        quelt_free_string(error);
        return 2;
    }
    FILE *f = fopen(argv[2], "rb");
    int ok = f && find_data(f);
    unsigned char pcm[320 * 2];
    float samples[320];
    size_t n;
    while (ok && (n = fread(pcm, 2, 320, f)) > 0) {
        for (size_t i = 0; i < n; i++) samples[i] = (float)(int16_t)(pcm[2 * i] | pcm[2 * i + 1] << 8) / 32768.0f;
        ok = show(quelt_live_push(stream, samples, n));
    }
    if (ok) ok = show(quelt_live_finish(stream));
    else fprintf(stderr, "cannot read %s as a 16 kHz mono PCM16 WAV file\n", argv[2]);
    if (f) fclose(f);
    quelt_live_close(stream);
    return ok ? 0 : 1;
}
