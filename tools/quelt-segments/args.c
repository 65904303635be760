/* SPDX-License-Identifier: MIT */
/* Options of quelt-segments, and the list of inputs. */
#define _GNU_SOURCE
#include "tool.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "quelt.h"

/* Turns the command line into a filled options struct. parse_args walks the arguments once, taking
   switches and inputs in whatever order they come, then appends the paths of a list file, and only
   then checks that model, inputs, standard input and output fit together. Its result tells the
   caller how to go on: 0 to run, -1 after the help or version text, 2 for an error already
   reported. Input paths are copies that belong to the options until free_options, while the other
   strings point into argv or the environment. */
static const char usage_text[] =
    "usage: quelt-segments [OPTIONS] FILE...\n"
    "Prints where the speech is in each audio file. Files that are mono 16 kHz\n"
    "PCM16 or float WAV go to the library as they are; any other audio file\n"
    "(WAV of any kind, FLAC, Ogg Vorbis, Opus, MP3, AIFF, ...) is decoded, mixed\n"
    "to mono and resampled to 16 kHz first; times stay those of the original.\n"
    "\n"
    "  -m MODEL            the VAD model file (default: $QUELT_VAD_MODEL)\n"
    "  -f, --format FMT    json (default): the library's document, one a line\n"
    "                      jsonl: {\"file\":...,\"segments\":[...]} or {\"file\":...,\"error\":...}\n"
    "                      csv: file,t0_ms,t1_ms   rttm: NIST RTTM speech turns\n"
    "                      audacity, srt, svg: one file per input into -o DIR\n"
    "  -o PATH             where to write: a file for json, jsonl, csv and rttm\n"
    "                      (default: standard output), a folder for the others\n"
    "  -j N                N worker processes, each loading the model once (default 1)\n"
    "  --files-from LIST   read more paths from LIST, one a line (- for standard input)\n"
    "  --strict            no decoding: the library's own answer for every file\n"
    "  --progress, --no-progress\n"
    "                      progress on standard error (default: when it is a terminal)\n"
    "  -q                  silence the engine's diagnostics on standard error\n"
    "  --help, --version   this text; the library's version\n"
    "  --                  what follows are files, even if they begin with -\n"
    "  -                   as FILE: read the file from standard input\n"
    "\n"
    "Exit status: 0 when every file gave a result, 1 when any gave an error,\n"
    "2 for usage errors and a model that fails to load.\n";

/* The position is the enum's value: format_name indexes with it and format_from_name casts it
   back, so both lists must change together. Entry 0 is the default, because parse_args starts from
   zeroed options. */
static const char *const g_format_names[] = {"json", "jsonl", "csv", "rttm", "audacity", "srt", "svg"};

const char *format_name(enum format f) { return g_format_names[f]; }

/* Matches the exact name, case included; *f keeps its value when nothing matches. */
int format_from_name(const char *name, enum format *f) {
    for (int i = 0; i < (int)(sizeof g_format_names / sizeof *g_format_names); i++)
        if (strcmp(name, g_format_names[i]) == 0) {
            *f = (enum format)i;
            return 0;
        }
    return -1;
}

int format_writes_files(enum format f) { return f == FORMAT_AUDACITY || f == FORMAT_SRT || f == FORMAT_SVG; }

/* fmt must hold one %s for arg; a fixed message goes in as arg with "%s" as fmt. The result is the
   exit status, so callers can return it directly. */
static int usage_error(const char *fmt, const char *arg) {
    fprintf(stderr, "quelt-segments: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\nTry 'quelt-segments --help'.\n");
    return 2;
}

static int add_input(struct options *o, size_t *cap, const char *path) {
    if (o->n_inputs == *cap) {
        /* Grows to 64, 128, 256 and so on. The capacity lives in parse_args and is shared by the
           arguments and the list file; if realloc fails, o->inputs still holds the old array. */
        size_t want = *cap ? *cap * 2 : 64;
        char **p = realloc(o->inputs, want * sizeof *p);
        if (!p) return -1;
        o->inputs = p;
        *cap = want;
    }
    /* A copy, since getline reuses its buffer for the next line of a list. */
    char *copy = strdup(path);
    if (!copy) return -1;
    o->inputs[o->n_inputs++] = copy;
    return 0;
}

/* One path a line; empty lines are skipped, a trailing CR is kept (it may
 * be part of a name). */
static int read_list(struct options *o, size_t *cap, const char *list) {
    FILE *f = strcmp(list, "-") == 0 ? stdin : fopen(list, "re");
    if (!f) return usage_error("cannot read the list %s", list);
    char *line = NULL;
    size_t size = 0;
    ssize_t n;
    int status = 0;
    while ((n = getline(&line, &size, f)) > 0) {
        /* n shrinks with the newline, so an empty line ends at 0 and is skipped; a last line
           without a newline is kept whole. */
        if (line[n - 1] == '\n') line[--n] = '\0';
        if (n > 0 && add_input(o, cap, line) != 0) {
            status = usage_error("%s", "out of memory");
            break;
        }
    }
    free(line);
    if (f != stdin) fclose(f);
    return status;
}

/* The value of an option, given as "-o X", "--opt X" or "--opt=X". */
static const char *value_of(int argc, char **argv, int *i, const char *name) {
    const char *a = argv[*i];
    size_t len = strlen(name);
    /* For "--format=csv" the = stands at index 8, the name's length, and the value begins at 9. */
    if (strncmp(a, name, len) == 0 && a[len] == '=') return a + len + 1;
    if (strcmp(a, name) != 0) return NULL;
    /* A missing value reads as an empty one, which the callers refuse: no format has that name,
       and --files-from tests for it. */
    if (*i + 1 >= argc) return "";
    return argv[++*i];
}

/* The character after the name must be = or the end, so "--formats" does not pass for "--format". */
static int matches(const char *a, const char *name) {
    size_t len = strlen(name);
    return strcmp(a, name) == 0 || (strncmp(a, name, len) == 0 && a[len] == '=');
}

/* Clearing the pointer and the count makes a second call do nothing. */
void free_options(struct options *o) {
    for (size_t i = 0; i < o->n_inputs; i++) free(o->inputs[i]);
    free(o->inputs);
    o->inputs = NULL;
    o->n_inputs = 0;
}

/* Paths gathered before an error stay in o, so free_options is due after a nonzero result too. */
int parse_args(int argc, char **argv, struct options *o) {
    memset(o, 0, sizeof *o);
    o->model = getenv("QUELT_VAD_MODEL");
    o->jobs = 1;
    /* Stays -1 when neither progress switch is given, which keeps "not asked" apart from yes and
       no. */
    o->progress = -1;
    size_t cap = 0;
    int files_only = 0;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i], *v;
        /* A lone "-" is an input, as is everything after "--", even what looks like an option. */
        if (files_only || a[0] != '-' || strcmp(a, "-") == 0) {
            if (add_input(o, &cap, a) != 0) return usage_error("%s", "out of memory");
        } else if (strcmp(a, "--") == 0) {
            files_only = 1;
        } else if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            fputs(usage_text, stdout);
            return -1;
        } else if (strcmp(a, "--version") == 0) {
            printf("quelt-segments %s\n", quelt_version());
            return -1;
        } else if (strcmp(a, "-q") == 0) {
            o->quiet = 1;
        } else if (strcmp(a, "--strict") == 0) {
            o->strict = 1;
        } else if (strcmp(a, "--progress") == 0) {
            o->progress = 1;
        } else if (strcmp(a, "--no-progress") == 0) {
            o->progress = 0;
        } else if (strcmp(a, "-m") == 0) {
            if (++i == argc) return usage_error("%s", "-m needs a model file");
            o->model = argv[i];
        } else if (strcmp(a, "-o") == 0) {
            if (++i == argc || !*argv[i]) return usage_error("%s", "-o needs a path");
            o->output = argv[i];
        } else if (strncmp(a, "-j", 2) == 0) {
            /* "-j4" carries its number, "-j 4" takes the next argument. The number must run to the
               end of the string, so "4x" is refused, and errno catches a value too large for long. */
            const char *n = a[2] ? a + 2 : (++i < argc ? argv[i] : "");
            char *end;
            errno = 0;
            long jobs = strtol(n, &end, 10);
            if (!*n || *end || errno || jobs < 1 || jobs > 1024) return usage_error("-j needs a number from 1 to 1024, not '%s'", n);
            o->jobs = (int)jobs;
        } else if (strcmp(a, "-f") == 0 || matches(a, "--format")) {
            v = strcmp(a, "-f") == 0 ? (++i < argc ? argv[i] : "") : value_of(argc, argv, &i, "--format");
            if (format_from_name(v, &o->format) != 0)
                return usage_error("unknown format '%s' (json, jsonl, csv, rttm, audacity, srt or svg)", v);
        } else if (matches(a, "--files-from")) {
            v = value_of(argc, argv, &i, "--files-from");
            if (!*v) return usage_error("%s", "--files-from needs a file");
            o->files_from = v;
        } else {
            return usage_error("unknown option %s", a);
        }
    }
    if (o->files_from) {
        /* Read after the whole command line, so listed paths follow the ones given there; of
           several --files-from only the last counts. */
        int status = read_list(o, &cap, o->files_from);
        if (status) return status;
    }
    /* An empty model, from -m or from the environment, counts as none. */
    if (!o->model || !*o->model) return usage_error("%s", "no model: give -m MODEL or set QUELT_VAD_MODEL");
    if (o->n_inputs == 0) return usage_error("%s", "no input file");
    int dashes = 0;
    for (size_t i = 0; i < o->n_inputs; i++) dashes += strcmp(o->inputs[i], "-") == 0;
    /* The list takes up standard input as well: "--files-from -" along with an input "-" makes
       two, which is refused. */
    if (o->files_from && strcmp(o->files_from, "-") == 0) dashes++;
    if (dashes > 1) return usage_error("%s", "standard input can be read only once");
    if (format_writes_files(o->format) && !o->output)
        return usage_error("-f %s writes a file per input: give -o DIR", format_name(o->format));
    return 0;
}
