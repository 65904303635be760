/* SPDX-License-Identifier: MIT */
/* A whole host of libquelt-core: the speech of a recording in any format,
 * decoded and segmented as it is read, each event printed the moment it is
 * certain; with a threshold, and each window's probability when asked.
 *
 *   core_demo MODEL RECORDING [THRESHOLD [probs]]
 */
#include <stdio.h>
#include <string.h>

#include "quelt_core.h"

int main(int argc, char **argv) {
    if (argc < 3 || argc > 5) {
        fprintf(stderr, "usage: %s MODEL RECORDING [THRESHOLD [probs]]\n", argv[0]);
        return 2;
    }
    quelt_core_settings settings;
    char message[512];
    quelt_core_settings_default(&settings);
    if (argc > 3 && quelt_core_settings_parse(&settings, QUELT_CORE_THRESHOLD, argv[3], NULL, message, sizeof message)) {
        fprintf(stderr, "%s\n", message);
        return 2;
    }
    settings.probabilities = argc > 4 && strcmp(argv[4], "probs") == 0;

    quelt_core_model *model = quelt_core_model_open(argv[1]);
    quelt_core_source *source = quelt_core_source_open_path(argv[2], NULL);
    quelt_core_stream *stream = NULL;
    int status = 1;
    if (!model || !source) {
        fprintf(stderr, "out of memory\n");
        goto done;
    }
    if (quelt_core_model_error(model)) {
        fprintf(stderr, "%s\n", quelt_core_model_error(model));
        goto done;
    }
    if (quelt_core_source_error(source)) {
        fprintf(stderr, "%s\n", quelt_core_source_error(source));
        goto done;
    }
    /* A stream at the recording's own rate and channels: it mixes and
     * resamples them itself. */
    stream = quelt_core_stream_open(model, quelt_core_source_rate(source), quelt_core_source_channels(source),
                                    &settings);
    if (!stream || quelt_core_stream_error(stream)) {
        fprintf(stderr, "%s\n", stream ? quelt_core_stream_error(stream) : "out of memory");
        goto done;
    }
    for (int done = 0; !done;) {
        quelt_core_event events[32];
        int n = quelt_core_source_feed(source, stream, events, 32, &done);
        if (n < 0) break;
        for (int i = 0; i < n; i++) {
            const quelt_core_event *e = &events[i];
            if (e->type == QUELT_CORE_START) printf("{\"start_ms\":%lld}\n", (long long)e->t0_ms);
            else if (e->type == QUELT_CORE_SEGMENT)
                printf("{\"t0_ms\":%lld,\"t1_ms\":%lld}\n", (long long)e->t0_ms, (long long)e->t1_ms);
            else printf("{\"t_ms\":%lld,\"p\":%.4f}\n", (long long)e->t0_ms, e->p);
        }
    }
    /* A source that failed, even after its audio, says why; so does a
     * stream. */
    if (quelt_core_source_error(source)) fprintf(stderr, "%s\n", quelt_core_source_error(source));
    else if (quelt_core_stream_error(stream)) fprintf(stderr, "%s\n", quelt_core_stream_error(stream));
    else status = 0;
done:
    quelt_core_stream_close(stream);
    quelt_core_source_close(source);
    quelt_core_model_close(model);
    return status;
}
