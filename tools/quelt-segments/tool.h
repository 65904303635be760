/* SPDX-License-Identifier: MIT */
/*
 * quelt-segments: what the parts of the program share. Each part has its
 * own file: options (args.c), decoding (decode.c), one file's job (job.c),
 * output formats (formats.c), worker processes (workers.c) and progress
 * (progress.c); main.c ties them together.
 */
#ifndef QUELT_SEGMENTS_TOOL_H
#define QUELT_SEGMENTS_TOOL_H

#include <stddef.h>
#include <stdio.h>

enum format { FORMAT_JSON, FORMAT_JSONL, FORMAT_CSV, FORMAT_RTTM, FORMAT_AUDACITY, FORMAT_SRT, FORMAT_SVG };

struct options {
    const char *model;
    int quiet, strict, jobs;
    int progress;  /* -1: when standard error is a terminal */
    enum format format;
    const char *output;      /* -o: a file for stream formats, a folder for the others */
    const char *files_from;  /* --files-from */
    char **inputs;           /* the paths, "-" for standard input */
    size_t n_inputs;
};

/* args.c */
int parse_args(int argc, char **argv, struct options *o); /* 0, or the exit status (-1: done, 0) */
void free_options(struct options *o);
int format_writes_files(enum format f);
const char *format_name(enum format f);
int format_from_name(const char *name, enum format *f);

/* decode.c: any audio file as mono 16 kHz float samples. */
struct audio {
    float *samples; /* from malloc */
    size_t n;
    double seconds; /* length of the original */
};
int decode_fd(int fd, struct audio *a, char *err, size_t err_size); /* 0 or -1 with err */
double probe_seconds(int fd);                                        /* -1 when unknown */

/* The name standard input goes by, in messages and output. */
#define STDIN_NAME "standard input"

/* job.c: one file's answer, a JSON document from malloc. */
struct job_result {
    char *doc;
    double seconds; /* audio length, 0 when unknown */
};
void run_job(const struct options *o, const char *path, const char *name, struct job_result *r);
char *json_string(const char *s);          /* a JSON string of any bytes, from malloc, or null */
char *error_document(const char *message); /* always valid JSON */
int is_error_document(const char *doc);
void silence_engine(void);                 /* the engine's log, for -q */

/* formats.c */
void write_stream_header(FILE *out, enum format f);
void write_stream_entry(FILE *out, enum format f, const char *name, const char *doc);
int write_file_entry(const struct options *o, const char *name, const char *doc, const struct audio *a,
                     char *err, size_t err_size);
char *output_file_path(const char *dir, const char *name, enum format f);

/* workers.c: results come back through this, in any order. */
typedef void (*result_fn)(size_t index, struct job_result *r, void *user);
int run_workers(const struct options *o, char **paths, char **names, size_t n, result_fn done, void *user);
int worker_main(int argc, char **argv);

/* progress.c */
struct progress;
struct progress *progress_start(size_t total, int enabled);
void progress_update(struct progress *p, double seconds);
void progress_finish(struct progress *p);

/* The usable CPUs of this process (affinity mask), at least 1. */
int usable_cpu_count(void);

#endif
