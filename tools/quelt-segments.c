/*
 * quelt-segments: speech segments of WAV files, one JSON document a line.
 *
 *   quelt-segments [-q] [-m MODEL] FILE...
 *
 * The model comes from -m, else from QUELT_VAD_MODEL. "-" reads a WAV file
 * from standard input. Exit status: 0 when every file gave a result, 1 when
 * any gave an error, 2 for usage errors and a model that fails to load.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <ggml.h>
#include <whisper.h>
#include <yyjson.h>

#include "quelt.h"

static const char usage_text[] =
    "usage: quelt-segments [-q] [-m MODEL] FILE...\n"
    "Prints the speech segments of each mono 16 kHz WAV file as one JSON line.\n"
    "  -m MODEL    the VAD model file (default: $QUELT_VAD_MODEL)\n"
    "  -q          silence the engine's diagnostics on standard error\n"
    "  -           as FILE: read the WAV file from standard input\n"
    "  --help      this text\n"
    "  --version   the library's version\n";

static int usage_error(const char *message) {
    fprintf(stderr, "quelt-segments: %s\n%s", message, usage_text);
    return 2;
}

static void quiet_log(enum ggml_log_level level, const char *text, void *user_data) {
    (void)level;
    (void)text;
    (void)user_data;
}

/*
 * Standard input goes into an anonymous in-memory file, so that the
 * library's own reader checks it like any other file. Returns its
 * descriptor, or -1.
 */
static int stdin_file(void) {
    int fd = memfd_create("quelt-stdin", MFD_CLOEXEC);
    if (fd < 0) return -1;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0) break;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(fd, buf + off, (size_t)(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                close(fd);
                return -1;
            }
            off += w;
        }
    }
    return fd;
}

/*
 * The library returns no document only when even its error document cannot
 * be written, as for a message that is not valid UTF-8; this line stands in,
 * with such bytes replaced.
 */
static void print_last_error(void) {
    const char *message = quelt_last_error();
    yyjson_mut_doc *doc = yyjson_mut_doc_new(NULL);
    char *text = NULL;
    if (doc) {
        yyjson_mut_val *root = yyjson_mut_obj(doc);
        yyjson_mut_doc_set_root(doc, root);
        if (root && yyjson_mut_obj_add_strcpy(doc, root, "error", message))
            text = yyjson_mut_write(doc, YYJSON_WRITE_ESCAPE_UNICODE | YYJSON_WRITE_ALLOW_INVALID_UNICODE, NULL);
        yyjson_mut_doc_free(doc);
    }
    puts(text ? text : "{\"error\":\"out of memory\"}");
    free(text);
}

int main(int argc, char **argv) {
    const char *model = getenv("QUELT_VAD_MODEL");
    int quiet = 0, first = argc;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            fputs(usage_text, stdout);
            return 0;
        } else if (strcmp(a, "--version") == 0) {
            printf("quelt-segments %s\n", quelt_version());
            return 0;
        } else if (strcmp(a, "-q") == 0) {
            quiet = 1;
        } else if (strcmp(a, "-m") == 0) {
            if (++i == argc) return usage_error("-m needs a model file");
            model = argv[i];
        } else if (strcmp(a, "--") == 0) {
            first = i + 1;
            break;
        } else if (a[0] == '-' && a[1] != '\0') {
            fprintf(stderr, "quelt-segments: unknown option %s\n%s", a, usage_text);
            return 2;
        } else {
            first = i;
            break;
        }
    }
    if (!model || !*model) return usage_error("no model: give -m MODEL or set QUELT_VAD_MODEL");
    if (first >= argc) return usage_error("no input file");
    int dashes = 0;
    for (int i = first; i < argc; i++) dashes += strcmp(argv[i], "-") == 0;
    if (dashes > 1) return usage_error("standard input can be read only once");

    if (quiet) {
        whisper_log_set(quiet_log, NULL);
        ggml_log_set(quiet_log, NULL);
    }
    if (quelt_load(model) != 0) {
        fprintf(stderr, "quelt-segments: %s\n", quelt_last_error());
        return 2;
    }
    int status = 0;
    for (int i = first; i < argc; i++) {
        const char *path = argv[i];
        char fd_path[64];
        int fd = -1;
        if (strcmp(path, "-") == 0) {
            if ((fd = stdin_file()) < 0) {
                puts("{\"error\":\"cannot read standard input\"}");
                status = 1;
                continue;
            }
            snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", fd);
            path = fd_path;
        }
        char *doc = quelt_segments_file(path);
        if (fd >= 0) close(fd);
        if (doc) {
            puts(doc);
            if (strncmp(doc, "{\"error\"", 8) == 0) status = 1;
        } else {
            print_last_error();
            status = 1;
        }
        quelt_free_string(doc);
    }
    quelt_unload();
    return fflush(stdout) == 0 ? status : 1;
}
