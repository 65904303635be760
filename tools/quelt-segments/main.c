/* SPDX-License-Identifier: MIT */
/*
 * quelt-segments: where the speech is in audio files, in the formats that
 * the next tool reads. See quelt-segments(1) and --help.
 *
 * The order of a run: options and the list of inputs; the model, loaded
 * once here (and once in each worker); each file's job, in this process or
 * in worker processes; the results written in the order of the inputs.
 */
#define _GNU_SOURCE
#include "tool.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quelt.h"

/* Standard input goes into an anonymous in-memory file, so that it is read
 * like any other file (workers inherit it). Returns its descriptor, or -1. */
static int stdin_file(int inherit) {
    int fd = memfd_create("quelt-stdin", inherit ? 0 : MFD_CLOEXEC);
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

/* Results arrive in any order and leave in the order of the inputs. */
struct output {
    const struct options *o;
    FILE *out;
    char **names;
    char **docs;
    size_t next, n;
    int any_error;
    struct progress *progress;
};

static void flush_ready(struct output *w) {
    for (; w->next < w->n && w->docs[w->next]; w->next++) {
        const char *name = w->names[w->next], *doc = w->docs[w->next];
        int failed = is_error_document(doc);
        w->any_error |= failed;
        /* Only json and jsonl carry errors; the others' go to standard error. */
        if (failed && w->o->format != FORMAT_JSON && w->o->format != FORMAT_JSONL)
            fprintf(stderr, "quelt-segments: %s\n", doc);
        if (!format_writes_files(w->o->format)) write_stream_entry(w->out, w->o->format, name, doc);
        free(w->docs[w->next]);
        w->docs[w->next] = (char *)"";  /* written */
    }
    fflush(w->out);
}

static void on_result(size_t index, struct job_result *r, void *user) {
    struct output *w = user;
    w->docs[index] = r->doc;
    progress_update(w->progress, r->seconds);
    flush_ready(w);
}

static int run(const struct options *opts);

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "--worker") == 0) return worker_main(argc, argv);
    struct options o;
    int status = parse_args(argc, argv, &o);
    if (status == 0) status = run(&o);
    free_options(&o);
    return status < 0 ? 0 : status;
}

static int run(const struct options *opts) {
    const struct options o = *opts;
    if (format_writes_files(o.format)) {
        struct stat st;
        if (stat(o.output, &st) != 0 || !S_ISDIR(st.st_mode)) {
            fprintf(stderr, "quelt-segments: -o %s: not a folder\n", o.output);
            return 2;
        }
    }
    if (o.quiet) silence_engine();
    if (quelt_load(o.model) != 0) {
        fprintf(stderr, "quelt-segments: %s\n", quelt_last_error());
        return 2;
    }
    FILE *out = stdout;
    if (o.output && !format_writes_files(o.format) && !(out = fopen(o.output, "we"))) {
        fprintf(stderr, "quelt-segments: cannot write %s: %s\n", o.output, strerror(errno));
        quelt_unload();
        return 2;
    }

    /* What each input is read from, and the name it goes by. */
    char **paths = calloc(o.n_inputs, sizeof *paths), **names = calloc(o.n_inputs, sizeof *names);
    char **docs = calloc(o.n_inputs, sizeof *docs);
    if (!paths || !names || !docs) {
        fprintf(stderr, "quelt-segments: out of memory\n");
        free(paths);
        free(names);
        free(docs);
        quelt_unload();
        return 2;
    }
    int stdin_fd = -1;
    char stdin_path[64] = "";
    for (size_t i = 0; i < o.n_inputs; i++) {
        paths[i] = names[i] = o.inputs[i];
        if (strcmp(o.inputs[i], "-") != 0) continue;
        stdin_fd = stdin_file(o.jobs > 1);
        snprintf(stdin_path, sizeof stdin_path, "/proc/self/fd/%d", stdin_fd);
        paths[i] = stdin_path;
        names[i] = STDIN_NAME;
    }

    struct output w = {&o, out, names, docs, 0, o.n_inputs, 0, NULL};
    int show = o.progress >= 0 ? o.progress : isatty(STDERR_FILENO);
    w.progress = progress_start(o.n_inputs, show);
    write_stream_header(out, o.format);
    if (o.jobs > 1 && o.n_inputs > 1) {
        quelt_unload(); /* each worker loads its own */
        run_workers(&o, paths, names, o.n_inputs, on_result, &w);
    } else {
        for (size_t i = 0; i < o.n_inputs; i++) {
            struct job_result r;
            run_job(&o, paths[i], names[i], &r);
            on_result(i, &r, &w);
        }
        quelt_unload();
    }
    progress_finish(w.progress);
    if (stdin_fd >= 0) close(stdin_fd);
    int write_failed = fflush(out) != 0 || ferror(out) || (out != stdout && fclose(out) != 0);
    if (write_failed) fprintf(stderr, "quelt-segments: cannot write the output\n");
    free(paths);
    free(names);
    free(docs);
    return write_failed || w.any_error ? 1 : 0;
}

