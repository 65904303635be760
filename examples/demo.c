/* SPDX-License-Identifier: MIT */
/* Prints the speech segments of a WAV file: demo MODEL WAV */
#include <stdio.h>
#include <string.h>

#include "quelt.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s MODEL WAV\n", argv[0]);
        return 2;
    }
    if (quelt_load(argv[1]) != 0) {
        fprintf(stderr, "%s\n", quelt_last_error());
        return 2;
    }
    char *doc = quelt_segments_file(argv[2]);
    printf("%s\n", doc ? doc : quelt_last_error());
    /* A result document begins with {"segments": (see quelt.h). */
    int ok = doc && strncmp(doc, "{\"segments\":", 12) == 0;
    quelt_free_string(doc);
    quelt_unload();
    return ok ? 0 : 1;
}
