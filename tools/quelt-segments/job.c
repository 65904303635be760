/* SPDX-License-Identifier: MIT */
/*
 * One file's job: the library's own reader for the WAV files it takes,
 * decoding and resampling for every other audio file.
 */
#define _GNU_SOURCE
#include "tool.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ggml.h>
#include <whisper.h>
#include <yyjson.h>

#include "quelt.h"

/* Invalid UTF-8 (a name in another encoding) comes out as U+FFFD, so that
 * the text is still valid JSON. */
char *json_string(const char *s) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(NULL);
    char *text = NULL;
    if (doc) {
        yyjson_mut_val *v = yyjson_mut_strcpy(doc, s);
        yyjson_mut_doc_set_root(doc, v);
        if (v) text = yyjson_mut_write(doc, YYJSON_WRITE_ESCAPE_UNICODE | YYJSON_WRITE_ALLOW_INVALID_UNICODE, NULL);
        yyjson_mut_doc_free(doc);
    }
    return text;
}

char *error_document(const char *message) {
    char *quoted = json_string(message), *text = NULL;
    if (quoted && asprintf(&text, "{\"error\":%s}", quoted) < 0) text = NULL;
    free(quoted);
    return text ? text : strdup("{\"error\":\"out of memory\"}");
}

int is_error_document(const char *doc) { return strncmp(doc, "{\"error\"", 8) == 0; }

static void quiet_log(enum ggml_log_level level, const char *text, void *user_data) {
    (void)level;
    (void)text;
    (void)user_data;
}

void silence_engine(void) {
    whisper_log_set(quiet_log, NULL);
    ggml_log_set(quiet_log, NULL);
}

static char *errorf(const char *fmt, const char *name, const char *detail) {
    char message[2048];
    snprintf(message, sizeof message, fmt, name, detail);
    return error_document(message);
}

/* The library returns null only when its error document cannot be written,
 * as for a message that is not valid UTF-8. */
static char *library_answer(char *doc) { return doc ? doc : error_document(quelt_last_error()); }

/* The library's reader refuses these for their format alone; decoding can
 * still make samples of them. */
static int decodable_refusal(const char *doc) {
    static const char *const kinds[] = {"{\"error\":\"not a RIFF/WAVE file\"",
                                        "{\"error\":\"no data chunk in wav\"",
                                        "{\"error\":\"truncated wav data chunk\"",
                                        "{\"error\":\"expected mono wav",
                                        "{\"error\":\"expected 16000 Hz wav",
                                        "{\"error\":\"unsupported wav format"};
    for (size_t i = 0; i < sizeof kinds / sizeof *kinds; i++)
        if (strncmp(doc, kinds[i], strlen(kinds[i])) == 0) return 1;
    return 0;
}

static int is_riff_wave(int fd) {
    unsigned char head[12];
    return pread(fd, head, sizeof head, 0) == (ssize_t)sizeof head && memcmp(head, "RIFF", 4) == 0 &&
           memcmp(head + 8, "WAVE", 4) == 0;
}

/* Where the reason is the format, a converter helps. */
static char *decode_error(const char *name, const char *reason) {
    char message[2048];
    int hint = !strstr(reason, "memory") && !strstr(reason, "longer than") && strncmp(reason, "truncated", 9) != 0;
    snprintf(message, sizeof message, "cannot decode %s: %s%s", name, reason,
             hint ? " (convert it first, for instance with ffmpeg -i FILE -ar 16000 -ac 1 out.wav)" : "");
    return error_document(message);
}

void run_job(const struct options *o, const char *path, const char *name, struct job_result *r) {
    memset(r, 0, sizeof *r);
    /* Checked here, so that no message names the descriptor's path. */
    if (strcmp(name, STDIN_NAME) == 0) {
        struct stat st;
        const char *problem = stat(path, &st) != 0 ? "cannot read standard input"
                              : st.st_size == 0    ? "standard input is empty"
                                                   : NULL;
        if (problem) {
            r->doc = error_document(problem);
            return;
        }
    }
    if (o->strict && o->format != FORMAT_SVG) {
        r->doc = library_answer(quelt_segments_file(path));
        return;
    }
    /* Non-blocking: a FIFO without a writer must not hang the program. */
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        r->doc = errorf("cannot open %s: %s", name, strerror(errno));
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        const char *what = S_ISDIR(st.st_mode) ? "is a folder" : S_ISREG(st.st_mode) ? "is empty" : "is not a regular file";
        r->doc = errorf("%s %s", name, what);
        close(fd);
        return;
    }
    char *doc = NULL;
    if (o->strict || is_riff_wave(fd)) {
        doc = library_answer(quelt_segments_file(path));
        if (!o->strict && decodable_refusal(doc)) {
            free(doc);
            doc = NULL;
        }
    }
    struct audio a = {0};
    int need_samples = !doc || o->format == FORMAT_SVG;
    if (need_samples) {
        char err[512];
        if (decode_fd(fd, &a, err, sizeof err) != 0) {
            free(doc);
            doc = decode_error(name, err);
        } else if (!doc) {
            doc = library_answer(quelt_segments_pcm(a.samples, (int)a.n));
        }
        r->seconds = a.seconds;
    } else {
        double s = probe_seconds(fd);
        r->seconds = s > 0 ? s : 0;
    }
    close(fd);
    r->doc = doc;
    if (format_writes_files(o->format) && !is_error_document(doc)) {
        char err[1024];
        if (write_file_entry(o, name, doc, &a, err, sizeof err) != 0) {
            free(r->doc);
            r->doc = error_document(err);
        }
    }
    free(a.samples);
}
