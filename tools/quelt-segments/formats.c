/* SPDX-License-Identifier: MIT */
/*
 * Output formats. The stream formats (json, jsonl, csv, rttm) write a
 * line or rows per input to one stream, in the order of the inputs; the
 * others (audacity, srt, svg) write a file per input.
 */
#define _GNU_SOURCE
#include "tool.h"

#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <yyjson.h>

/* Turns each input's result document into output text. JSON and JSONL pass the document's text
   through, while the other formats have parse_segments() pull the millisecond pairs out of it into
   an array that the caller frees. A document without a segments list adds nothing in those
   formats, neither rows nor a file. The stream writers leave write errors to the owner of the
   stream; write_file_entry() opens and closes its own file and reports failure through err. */
struct segments {
    int64_t (*t)[2];
    size_t n;
};

/* The segments of a result document; 0 for an error document. */
static int parse_segments(const char *doc, struct segments *s) {
    memset(s, 0, sizeof *s);
    yyjson_doc *d = yyjson_read(doc, strlen(doc), 0);
    yyjson_val *list = d ? yyjson_obj_get(yyjson_doc_get_root(d), "segments") : NULL;
    /* yyjson's accessors take NULL, so text that does not parse and a missing list both end here,
       with s->t still NULL and nothing to free. */
    if (!yyjson_is_arr(list)) {
        yyjson_doc_free(d);
        return 0;
    }
    /* One element more than needed, because calloc of zero elements may return NULL and an empty
       list would look like a failure. */
    s->t = calloc(yyjson_arr_size(list) + 1, sizeof *s->t);
    if (!s->t) {
        yyjson_doc_free(d);
        return 0;
    }
    size_t i, max;
    yyjson_val *seg;
    yyjson_arr_foreach(list, i, max, seg) {
        /* A time that is missing or not an integer reads as 0. */
        s->t[s->n][0] = yyjson_get_sint(yyjson_obj_get(seg, "t0_ms"));
        s->t[s->n][1] = yyjson_get_sint(yyjson_obj_get(seg, "t1_ms"));
        s->n++;
    }
    yyjson_doc_free(d);
    return 1;
}

static void put_json_string(FILE *out, const char *s) {
    char *text = json_string(s);
    /* The fallback is an empty JSON string, so the line stays valid JSON. */
    fputs(text ? text : "\"\"", out);
    free(text);
}

/* RFC 4180: quoted when it holds a comma, a quote or a line break. */
static void put_csv_field(FILE *out, const char *s) {
    if (!strpbrk(s, ",\"\r\n")) {
        fputs(s, out);
        return;
    }
    fputc('"', out);
    for (; *s; s++) {
        /* A quote inside the field is doubled: a"b comes out as "a""b". */
        if (*s == '"') fputc('"', out);
        fputc(*s, out);
    }
    fputc('"', out);
}

/* The name without its folder and last extension; "stdin" for standard input. */
static char *stem_of(const char *name) {
    if (strcmp(name, STDIN_NAME) == 0) return strdup("stdin");
    const char *base = strrchr(name, '/');
    base = base ? base + 1 : name;
    /* A name that ends in a slash has an empty base and becomes "audio". The caller frees the
       result. */
    char *stem = strdup(*base ? base : "audio");
    if (!stem) return NULL;
    char *dot = strrchr(stem, '.');
    /* A leading dot is no extension: .hidden stays whole, while talk.tar.gz becomes talk.tar. */
    if (dot && dot != stem) *dot = '\0';
    return stem;
}

void write_stream_header(FILE *out, enum format f) {
    if (f == FORMAT_CSV) fputs("file,t0_ms,t1_ms\r\n", out);
}

void write_stream_entry(FILE *out, enum format f, const char *name, const char *doc) {
    struct segments s;
    switch (f) {
        case FORMAT_JSON:
            fputs(doc, out);
            fputc('\n', out);
            return;
        case FORMAT_JSONL:
            /* The document's own members, after the name. */
            fputs("{\"file\":", out);
            put_json_string(out, name);
            fputc(',', out);
            /* Skips the document's opening brace, already written above: {"segments":[]} for a.wav
               becomes {"file":"a.wav","segments":[]}. The document must therefore start with its
               brace and have at least one member. */
            fputs(doc + 1, out);
            fputc('\n', out);
            return;
        case FORMAT_CSV:
            if (!parse_segments(doc, &s)) return;
            for (size_t i = 0; i < s.n; i++) {
                put_csv_field(out, name);
                fprintf(out, ",%lld,%lld\r\n", (long long)s.t[i][0], (long long)s.t[i][1]);
            }
            free(s.t);
            return;
        case FORMAT_RTTM: {
            if (!parse_segments(doc, &s)) return;
            /* Fields are separated by spaces, so a stem may hold none. */
            char *stem = stem_of(name);
            for (char *c = stem; c && *c; c++)
                if (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\r') *c = '_';
            /* RTTM takes a start and a duration, not an end: 1500 to 2750 ms is written as 1.500
               1.250. */
            for (size_t i = 0; i < s.n; i++)
                fprintf(out, "SPEAKER %s 1 %.3f %.3f <NA> <NA> speech <NA> <NA>\n", stem ? stem : "audio",
                        s.t[i][0] / 1000.0, (s.t[i][1] - s.t[i][0]) / 1000.0);
            free(stem);
            free(s.t);
            return;
        }
        default:
            return;
    }
}

static const char *extension_of(enum format f) {
    return f == FORMAT_AUDACITY ? ".txt" : f == FORMAT_SRT ? ".srt" : ".svg";
}

char *output_file_path(const char *dir, const char *name, enum format f) {
    char *stem = stem_of(name), *path = NULL;
    /* asprintf leaves the pointer undefined when it fails, hence the reset to NULL. The caller
       frees the path. */
    if (stem && asprintf(&path, "%s/%s%s", dir, stem, extension_of(f)) < 0) path = NULL;
    free(stem);
    return path;
}

static void put_srt_time(FILE *out, int64_t ms) {
    /* Clamped because a negative time would print minus signs inside the fields. 3723004 ms gives
       01:02:03,004. */
    if (ms < 0) ms = 0;
    fprintf(out, "%02lld:%02lld:%02lld,%03lld", (long long)(ms / 3600000), (long long)(ms / 60000 % 60),
            (long long)(ms / 1000 % 60), (long long)(ms % 1000));
}

/* Text inside the picture: XML-escaped, bytes that are not ASCII as '?'. */
static void put_xml_text(FILE *out, const char *s) {
    for (; *s; s++) {
        /* Unsigned, so that bytes from 0x80 up compare as large values and not as negative ones.
           Quotes pass unchanged, which suits element content but not an attribute. */
        unsigned char c = (unsigned char)*s;
        if (c == '<') fputs("&lt;", out);
        else if (c == '>') fputs("&gt;", out);
        else if (c == '&') fputs("&amp;", out);
        else if (c < 0x20 || c >= 0x7F) fputc('?', out);
        else fputc(c, out);
    }
}

/* A step between time ticks that gives about ten of them. */
static double tick_step(double seconds) {
    static const double steps[] = {0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600};
    /* The first step that gives at most 12 intervals: 90 s is 18 steps of 5 but 9 of 10, so 10.
       Beyond 12 hours the step is 7200. */
    for (size_t i = 0; i < sizeof steps / sizeof *steps; i++)
        if (seconds / steps[i] <= 12) return steps[i];
    return 7200;
}

enum { SVG_LEFT = 20, SVG_TOP = 30, SVG_WIDTH = 1200, SVG_HEIGHT = 200 };

static void write_svg(FILE *out, const char *name, const struct segments *s, const struct audio *a) {
    double seconds = a->n / 16000.0;
    /* The axis stretches to the last segment's end where that lies past the samples; this takes
       the last segment to be the one that ends latest. */
    if (s->n && s->t[s->n - 1][1] / 1000.0 > seconds) seconds = s->t[s->n - 1][1] / 1000.0;
    /* Keeps the division below from dividing by zero. */
    if (seconds <= 0) seconds = 1;
    const double px_per_s = SVG_WIDTH / seconds, mid = SVG_TOP + SVG_HEIGHT / 2.0;
    fprintf(out,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
            "font-family=\"sans-serif\" font-size=\"12\">\n",
            SVG_WIDTH + 2 * SVG_LEFT, SVG_TOP + SVG_HEIGHT + 40, SVG_WIDTH + 2 * SVG_LEFT, SVG_TOP + SVG_HEIGHT + 40);
    fprintf(out, "<rect width=\"100%%\" height=\"100%%\" fill=\"#ffffff\"/>\n<text x=\"%d\" y=\"18\">", SVG_LEFT);
    put_xml_text(out, name);
    fprintf(out, ": %zu speech segments in %.1f s</text>\n", s->n, a->n / 16000.0);
    fprintf(out, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#f4f4f4\"/>\n", SVG_LEFT, SVG_TOP,
            SVG_WIDTH, SVG_HEIGHT);
    /* The speech, shaded the plot's full height. */
    fputs("<g fill=\"#f6b26b\">\n", out);
    for (size_t i = 0; i < s->n; i++) {
        double x0 = SVG_LEFT + s->t[i][0] / 1000.0 * px_per_s, x1 = SVG_LEFT + s->t[i][1] / 1000.0 * px_per_s;
        /* At least half a pixel wide, so that short speech stays visible: over an hour a second is
           only 0.33 pixels. */
        fprintf(out, "<rect x=\"%.2f\" y=\"%d\" width=\"%.2f\" height=\"%d\"/>\n", x0, SVG_TOP,
                x1 - x0 > 0.5 ? x1 - x0 : 0.5, SVG_HEIGHT);
    }
    fputs("</g>\n", out);
    /* The envelope: each pixel column's highest and lowest sample. */
    if (a->n) {
        /* Columns cover the samples only, not a stretched axis: 6 s of audio on an 8 s axis fills
           900 of the 1200 pixels. */
        int columns = (int)(a->n / 16000.0 * px_per_s);
        if (columns < 1) columns = 1;
        float *hi = malloc((size_t)columns * sizeof *hi), *lo = malloc((size_t)columns * sizeof *lo);
        if (hi && lo) {
            for (int c = 0; c < columns; c++) {
                /* Each column ends where the next begins, so no sample falls between two. With
                   fewer samples than columns some ranges are empty and stay on the midline. */
                size_t from = (size_t)((double)c * a->n / columns), to = (size_t)((double)(c + 1) * a->n / columns);
                float h = 0, l = 0;
                for (size_t i = from; i < to && i < a->n; i++) {
                    /* An infinite sample counts as silence and does not draw a full-height spike. */
                    float v = isfinite(a->samples[i]) ? a->samples[i] : 0;
                    if (v > h) h = v;
                    if (v < l) l = v;
                }
                hi[c] = h > 1 ? 1 : h;
                lo[c] = l < -1 ? -1 : l;
            }
            /* Two pixels stay free above and below a full-scale wave. */
            const double half = SVG_HEIGHT / 2.0 - 2;
            fprintf(out, "<path fill=\"#2b5d8a\" d=\"M%d %.1f", SVG_LEFT, mid);
            /* One closed outline: the highs from left to right, then the lows back from right to
               left. */
            for (int c = 0; c < columns; c++) fprintf(out, "L%d %.1f", SVG_LEFT + c, mid - hi[c] * half);
            for (int c = columns - 1; c >= 0; c--) fprintf(out, "L%d %.1f", SVG_LEFT + c, mid - lo[c] * half);
            fputs("Z\"/>\n", out);
        }
        free(hi);
        free(lo);
    }
    /* The time axis. */
    const double step = tick_step(seconds), axis = SVG_TOP + SVG_HEIGHT;
    fprintf(out, "<g stroke=\"#333333\"><line x1=\"%d\" y1=\"%.0f\" x2=\"%d\" y2=\"%.0f\"/>\n", SVG_LEFT, axis,
            SVG_LEFT + SVG_WIDTH, axis);
    /* The margin keeps the last tick despite rounding: three steps of 0.1 add up to slightly more
       than 0.3. */
    for (double t = 0; t <= seconds + 1e-9; t += step)
        fprintf(out, "<line x1=\"%.2f\" y1=\"%.0f\" x2=\"%.2f\" y2=\"%.0f\"/>\n", SVG_LEFT + t * px_per_s, axis,
                SVG_LEFT + t * px_per_s, axis + 5);
    fputs("</g>\n<g text-anchor=\"middle\">\n", out);
    for (double t = 0; t <= seconds + 1e-9; t += step) {
        double x = SVG_LEFT + t * px_per_s;
        /* Minutes are not carried into hours, so 5400 s reads 90:00. */
        if (step >= 60)
            fprintf(out, "<text x=\"%.2f\" y=\"%.0f\">%d:%02d</text>\n", x, axis + 18, (int)t / 60, (int)t % 60);
        else
            fprintf(out, "<text x=\"%.2f\" y=\"%.0f\">%g s</text>\n", x, axis + 18, t);
    }
    fputs("</g>\n</svg>\n", out);
}

int write_file_entry(const struct options *o, const char *name, const char *doc, const struct audio *a, char *err,
                     size_t err_size) {
    struct segments s;
    if (!parse_segments(doc, &s)) return 0;
    char *path = output_file_path(o->output, name, o->format);
    /* The e in the mode is glibc's close-on-exec flag. */
    FILE *out = path ? fopen(path, "we") : NULL;
    if (!out) {
        snprintf(err, err_size, "cannot write %s: %s", path ? path : o->output, path ? strerror(errno) : "out of memory");
        free(path);
        free(s.t);
        return -1;
    }
    for (size_t i = 0; i < s.n; i++) {
        if (o->format == FORMAT_AUDACITY) {
            fprintf(out, "%.6f\t%.6f\tspeech\n", s.t[i][0] / 1000.0, s.t[i][1] / 1000.0);
        } else if (o->format == FORMAT_SRT) {
            /* SRT cues count from 1, and the blank line after the text ends each one. */
            fprintf(out, "%zu\n", i + 1);
            put_srt_time(out, s.t[i][0]);
            fputs(" --> ", out);
            put_srt_time(out, s.t[i][1]);
            fputs("\nspeech\n\n", out);
        }
    }
    /* The only format here that reads the samples. */
    if (o->format == FORMAT_SVG) write_svg(out, name, &s, a);
    /* A plain | and not ||, so that fclose runs even after an earlier error; it also flushes the
       last of the buffer, which can fail by itself. */
    int failed = ferror(out) | (fclose(out) != 0);
    if (failed) snprintf(err, err_size, "cannot write %s", path);
    free(path);
    free(s.t);
    return failed ? -1 : 0;
}
