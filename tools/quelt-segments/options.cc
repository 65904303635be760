// SPDX-License-Identifier: MIT
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "quelt.h"

namespace {

// Turns the command line into an Options value, or into an outcome that says to stop.
// parse_options walks the arguments once, with files and options in any mix, then reads the list
// of files, and only then checks combinations, so those checks do not depend on the order of the
// options. Plain values are parsed by the helpers here, while detection settings and PCM formats
// are judged by the core. The first problem met ends parsing with a usage error; --help and
// --version print and end it at once, whatever follows them.
const char k_usage[] =
    "usage: quelt-segments [OPTIONS] FILE...\n"
    "Prints where the speech is in each audio file: any recording that FFmpeg reads\n"
    "(WAV of any kind, W64, AIFF, FLAC, MP3, Ogg Vorbis, Opus, M4A/AAC, ALAC, WMA,\n"
    "AC-3, and the first audio stream of MP4, MOV, WebM and MKV videos), decoded,\n"
    "mixed to mono and resampled to 16 kHz as it is read; times stay those of the\n"
    "original, and a mono 16 kHz WAV file gets exactly the library's answer.\n"
    "\n"
    "  -m MODEL            the VAD model file (default: $QUELT_VAD_MODEL)\n"
    "  -f, --format FMT    json (default): {\"segments\":[...]} as the library writes it\n"
    "                      jsonl: {\"file\":...,\"segments\":[...]} or {\"file\":...,\"error\":...}\n"
    "                      csv: file,t0_ms,t1_ms   rttm: NIST RTTM speech turns\n"
    "                      probs: {\"file\":...,\"window_ms\":32,\"probabilities\":[...]}\n"
    "                      audacity, srt, svg (the probabilities, the threshold,\n"
    "                      the speech): one file per input into -o DIR\n"
    "  -o PATH             where to write: a file for json, jsonl, csv, rttm, probs\n"
    "                      (default: standard output), a folder for the others\n"
    "                      (made if missing); never an input or another recording\n"
    "  -j N                N worker processes, each loading the model once\n"
    "                      (default: one per usable CPU for several files)\n"
    "  --threads N         the engine's threads in each process (default: 1; more\n"
    "                      only help on an idle machine, and little)\n"
    "  --files-from LIST   read more paths from LIST, one a line (- for standard input)\n"
    "  --strict            no decoding: the library's own answer for every file\n"
    "\n"
    "Detection, with the engine's rule:\n"
    "  --threshold P       speech where a 32 ms window's probability is at least P\n"
    "                      (above 0 and below 1; default 0.5)\n"
    "  --neg-threshold P   speech goes on until it falls below P (default: the\n"
    "                      threshold - 0.15, at least 0.01; at most the threshold)\n"
    "and settings applied in this order to each file's segments:\n"
    "  --min-silence MS    join segments whose gap is shorter (0 to 60000)\n"
    "  --min-speech MS     then drop segments that are shorter (0 to 60000)\n"
    "  --pad MS            then widen each side by MS, merging overlaps (0 to 10000)\n"
    "  --max-speech SECONDS\n"
    "                      then cut longer segments, each piece as the audio passes\n"
    "                      its limit, at its quietest 32 ms (1 to 3600; 0: none)\n"
    "  --live [SOURCE]     one stream, segmented as it arrives: a file, - for\n"
    "                      standard input (the default), or a URL (udp://, rtp://,\n"
    "                      tcp://, http://, rtsp://); one JSONL line per event,\n"
    "                      {\"file\":...,\"start_ms\":T} once a segment's start is\n"
    "                      certain, {\"file\":...,\"t0_ms\":A,\"t1_ms\":B} once it is\n"
    "                      final; SIGINT or SIGTERM ends the stream as its end would;\n"
    "                      a source that breaks off ends with an error line\n"
    "  --raw FMT:RATE:CH   with --live: headerless PCM, e.g. s16le:16000:1\n"
    "  --idle-timeout SECONDS\n"
    "                      with --live: a source that sends nothing for this long\n"
    "                      ends as an error (default: wait)\n"
    "  --split DIR         cut each segment into its own clip under DIR, at the\n"
    "                      original's rate and channels, with DIR/manifest.jsonl\n"
    "                      (with --live: each clip the moment its segment is final)\n"
    "  --split-format FMT  flac (default) or wav\n"
    "\n"
    "  --progress, --no-progress\n"
    "                      progress on standard error (default: when it is a terminal)\n"
    "  -v, --verbose       let the engine's and the decoder's diagnostics through\n"
    "  -q, --quiet         no diagnostics (the default)\n"
    "  --help, --version   this text; the library's version\n"
    "  --                  what follows are files, even if they begin with -\n"
    "  -                   as FILE: read the file from standard input\n"
    "\n"
    "Exit status: 0 when every file gave a result, 1 when any gave an error or an\n"
    "output could not be written, 2 for usage errors, outputs that would replace\n"
    "a recording, and a model that fails to load.\n";

// Must keep the order of enum Format: format_from_name and format_name convert between position
// and enumerator by a cast, so "rttm" at index 3 is Format::rttm. A new format goes in the same
// place in both.
const char *const k_format_names[] = {"json", "jsonl", "csv", "rttm", "probs", "audacity", "srt", "svg"};

bool format_from_name(const std::string &name, Format *f) {
    for (size_t i = 0; i < sizeof k_format_names / sizeof *k_format_names; i++)
        if (name == k_format_names[i]) {
            *f = static_cast<Format>(i);
            return true;
        }
    // *f is left as it was when the name is unknown.
    return false;
}

ParseOutcome usage_error(std::string message) {
    ParseOutcome r;
    // Starts from a fresh outcome, so the options parsed so far are not carried along with an
    // error.
    r.kind = ParseOutcome::usage_error;
    r.message = std::move(message);
    return r;
}

// A whole number within [lo, hi].
bool whole_number(const std::string &text, long lo, long hi, long *value) {
    char *end;
    // strtol reports overflow through errno but never clears it, so a value left by an earlier
    // call would look like a failure.
    errno = 0;
    long v = strtol(text.c_str(), &end, 10);
    // The empty text needs its own test: strtol stops at once on the terminator and returns 0,
    // which would pass for a number. In "12x" the stop is at 'x', so *end refuses it.
    if (text.empty() || *end || errno || v < lo || v > hi) return false;
    *value = v;
    return true;
}

// The index of a detection setting's option, or -1.
int setting_index(const std::string &name) {
    // The index is also the setting number handed to quelt_core_settings_parse, so the table has
    // to follow the core's numbering.
    for (int i = 0; i < QUELT_CORE_N_SETTINGS; i++)
        if (name == k_setting_options[i]) return i;
    return -1;
}

// One path a line; empty lines are skipped, and one CR before the line's
// end is taken to be part of a CRLF ending.
bool read_list(const std::string &list, std::vector<Input> *inputs) {
    std::ifstream file;
    std::istream *in = &std::cin;
    if (list != "-") {
        file.open(list, std::ios::binary);
        if (!file) return false;
        in = &file;
    }
    std::string line;
    while (std::getline(*in, line)) {
        // getline removes only the newline. A line holding nothing but a CR becomes empty here and
        // is then skipped, which is why the test for emptiness comes second.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The false means that a line "-" names a file called "-", not standard input.
        if (!line.empty()) inputs->push_back({line, false});
    }
    // Reaching the end sets eofbit and failbit, so only badbit, a real read error, counts as
    // failure. Paths read before such an error stay in *inputs.
    return !in->bad();
}

// FORMAT:RATE:CHANNELS of headerless PCM, checked by the core; false with
// why in *message.
bool raw_pcm(const std::string &text, RawPcm *raw, std::string *message) {
    // For "s16le:16000:1" a is 5 and b is 11, so the rate is the five characters from 6 on.
    // Without a first colon b is npos too, and the test below stops before any substr uses it.
    size_t a = text.find(':'), b = a == std::string::npos ? a : text.find(':', a + 1);
    long rate = 0, channels = 0;
    // The upper limit of 2^30 lets both numbers fit the casts to int further down; whether a rate
    // or a channel count is usable is left to the core. A third colon stays in the channel text,
    // as in "1:2", and whole_number refuses it.
    if (b == std::string::npos || !whole_number(text.substr(a + 1, b - a - 1), 0, 1L << 30, &rate) ||
        !whole_number(text.substr(b + 1), 0, 1L << 30, &channels)) {
        *message = "--raw takes FORMAT:RATE:CHANNELS, such as s16le:16000:1, not '" + text + "'";
        return false;
    }
    const std::string format = text.substr(0, a);
    char why[256];
    // A nonzero result is a refusal, with its reason in why; *raw is written only after this
    // passes.
    if (quelt_core_raw_check(format.c_str(), (int)rate, (int)channels, why, sizeof why) != 0) {
        *message = std::string("--raw takes FORMAT:RATE:CHANNELS: ") + why;
        return false;
    }
    *raw = {format, (int)rate, (int)channels};
    return true;
}

}  // namespace

const char *const k_setting_options[QUELT_CORE_N_SETTINGS] = {"--threshold", "--neg-threshold", "--min-silence",
                                                               "--min-speech",  "--pad",           "--max-speech"};

const char *format_name(Format f) { return k_format_names[static_cast<int>(f)]; }

bool writes_files(Format f) { return f == Format::audacity || f == Format::srt || f == Format::svg; }

ParseOutcome parse_options(int argc, char **argv) {
    ParseOutcome r;
    Options &o = r.options;
    // Only a starting value: -m, handled in the loop below, replaces it. An empty variable leaves
    // the model empty, which is refused after the loop.
    if (const char *m = getenv("QUELT_VAD_MODEL")) o.model = m;
    std::string files_from;
    // These flags record that an option appeared, which the stored value cannot show: -f json, for
    // example, leaves the same format as no -f at all.
    bool files_only = false, split_format_given = false;
    bool setting_given = false, format_given = false, idle_given = false;
    bool jobs_given = false, threads_given = false, progress_given = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // An empty argument counts as a file. Together with the test for "-", this ensures that
        // a[1] exists in the code below.
        if (files_only || a.empty() || a[0] != '-' || a == "-") {
            // After "--", a "-" is a file of that name and no longer standard input.
            o.inputs.push_back({a, a == "-" && !files_only});
            continue;
        }
        if (a == "--") {
            files_only = true;
            continue;
        }
        // An option's value: "-xVALUE", "-x VALUE", "--name=VALUE" or "--name VALUE".
        std::string name = a, value;
        bool has_value = false;
        // "-j4" splits into "-j" and "4". Short flags cannot be bundled: "-qv" reads as -q with
        // the value "v", which flag() refuses.
        if (a[1] != '-' && a.size() > 2) {
            name = a.substr(0, 2);
            value = a.substr(2);
            has_value = true;
        } else if (size_t eq = a.find('='); a[1] == '-' && eq != std::string::npos) {
            // Splits at the first '=', so "--output=a=b" gives the value "a=b", and "--output="
            // gives an empty value that still counts as present.
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            has_value = true;
        }
        // On failure take() and flag() have already put the error into r, so their callers just
        // return r.
        auto take = [&](const char *what) -> bool {
            if (has_value) return true;
            if (i + 1 >= argc) {
                r = usage_error(name + " needs " + what);
                return false;
            }
            // Moves the loop's own index, so the value is not read again as an argument. It is
            // taken whatever it looks like: in "-o -q" the path is "-q".
            value = argv[++i];
            return true;
        };
        auto flag = [&]() -> bool {
            if (!has_value) return true;
            r = usage_error("unknown option " + a);
            return false;
        };
        if (name == "--help" || name == "-h") {
            if (!flag()) return r;
            fputs(k_usage, stdout);
            r.kind = ParseOutcome::done;
            return r;
        } else if (name == "--version") {
            if (!flag()) return r;
            printf("quelt-segments %s\n", quelt_version());
            r.kind = ParseOutcome::done;
            return r;
        } else if (name == "-q" || name == "--quiet") {
            if (!flag()) return r;
            o.verbose = false;
        } else if (name == "-v" || name == "--verbose") {
            if (!flag()) return r;
            o.verbose = true;
        } else if (name == "--strict") {
            if (!flag()) return r;
            o.strict = true;
        } else if (name == "--progress" || name == "--no-progress") {
            if (!flag()) return r;
            // Stores 1 or 0 in an int whose -1 stands for no choice made.
            o.progress = name == "--progress";
            progress_given = true;
        } else if (name == "-m" || name == "--model") {
            if (!take("a model file")) return r;
            o.model = value;
        } else if (name == "-o" || name == "--output") {
            if (!take("a path")) return r;
            // An empty output means standard output in Options, so accepting an empty value would
            // make -o look as if it had not been given.
            if (value.empty()) return usage_error(name + " needs a path");
            o.output = value;
        } else if (name == "-j" || name == "--jobs") {
            if (!take("a number")) return r;
            long jobs;
            if (!whole_number(value, 1, 1024, &jobs))
                return usage_error(name + " needs a number from 1 to 1024, not '" + value + "'");
            o.jobs = (int)jobs;
            jobs_given = true;
        } else if (name == "--threads") {
            if (!take("a number")) return r;
            long threads;
            if (!whole_number(value, 1, 1024, &threads))
                return usage_error("--threads needs a number from 1 to 1024, not '" + value + "'");
            o.threads = (int)threads;
            threads_given = true;
        } else if (name == "-f" || name == "--format") {
            if (!take("a format")) return r;
            format_given = true;
            if (!format_from_name(value, &o.format))
                return usage_error("unknown format '" + value + "' (json, jsonl, csv, rttm, probs, audacity, srt or svg)");
        } else if (name == "--files-from") {
            if (!take("a file")) return r;
            if (value.empty()) return usage_error("--files-from needs a file");
            // Only remembered here and read after the loop, so listed paths follow all those of
            // the command line, and of several lists the last one is read.
            files_from = value;
        } else if (int which = setting_index(name); which >= 0) {
            // The text is used only when the value is missing. The range test relies on the core
            // numbering the millisecond settings without a gap from minimum silence to padding.
            if (!take(which >= QUELT_CORE_MIN_SILENCE_MS && which <= QUELT_CORE_PAD_MS ? "a number of milliseconds"
                      : which == QUELT_CORE_MAX_SPEECH_S                               ? "a number of seconds"
                                                                                       : "a probability"))
                return r;
            char message[512];
            // The option names are passed along so that the core's message can speak of "--pad"
            // and the like.
            if (quelt_core_settings_parse(&o.settings, which, value.c_str(), k_setting_options, message, sizeof message))
                return usage_error(message);
            setting_given = true;
        } else if (name == "--idle-timeout") {
            if (!take("a number of seconds")) return r;
            char *end;
            const double s = strtod(value.c_str(), &end);
            // Written as a negated range so that "nan" is refused as well: both comparisons are
            // false for it. "inf" fails the upper limit.
            if (value.empty() || *end || !(s > 0 && s <= 86400))
                return usage_error("--idle-timeout takes seconds above 0 and up to 86400, not '" + value + "'");
            o.idle_timeout_s = s;
            idle_given = true;
        } else if (name == "--live") {
            // A source after --live is not taken here; it lands in the inputs like any other file.
            // "--live=x" is therefore an unknown option.
            if (!flag()) return r;
            o.live = true;
        } else if (name == "--raw") {
            if (!take("FORMAT:RATE:CHANNELS")) return r;
            if (std::string why; !raw_pcm(value, &o.raw, &why)) return usage_error(why);
        } else if (name == "--split") {
            if (!take("a folder")) return r;
            if (value.empty()) return usage_error("--split needs a folder");
            o.split_dir = value;
        } else if (name == "--split-format") {
            if (!take("a format")) return r;
            if (value != "flac" && value != "wav")
                return usage_error("--split-format is flac or wav, not '" + value + "'");
            o.split_format = value == "wav" ? ClipFormat::wav : ClipFormat::flac;
            split_format_given = true;
        } else {
            return usage_error("unknown option " + a);
        }
    }
    // Kept in the options so that check_outputs can refuse an output that would replace the list.
    o.list = files_from;
    if (!files_from.empty() && !read_list(files_from, &o.inputs))
        return usage_error("cannot read the list " + files_from);
    if (o.model.empty()) return usage_error("no model: give -m MODEL or set QUELT_VAD_MODEL");
    // Runs on the finished set, so a rule between two settings, such as --neg-threshold being at
    // most --threshold, holds whichever was given first.
    if (char message[512]; quelt_core_settings_check(&o.settings, k_setting_options, message, sizeof message))
        return usage_error(message);
    if (!o.raw.format.empty() && !o.live) return usage_error("--raw is for --live");
    if (idle_given && !o.live) return usage_error("--idle-timeout is for --live");
    if (split_format_given && o.split_dir.empty()) return usage_error("--split-format needs --split DIR");
    if (o.live) {
        // Has to come before the checks below, which use inputs[0].
        if (o.inputs.empty()) o.inputs.push_back({"-", true});
        // A list is refused even when it holds a single path.
        if (o.inputs.size() > 1 || !files_from.empty()) return usage_error("--live takes one SOURCE");
        // The default format is json, so only format_given separates an explicit -f json, an error
        // here, from no -f.
        if (format_given && o.format != Format::jsonl) return usage_error("--live writes JSONL lines: no -f but jsonl");
        if (!o.output.empty() || o.strict)
            return usage_error("--live writes its lines to standard output: no -o or --strict with it");
        if (jobs_given || threads_given || progress_given)
            return usage_error("--live is one stream on one engine thread: no -j, --threads or --progress with it");
        // A source without "://" is taken to be a local file.
        if (!o.raw.format.empty() && !o.inputs[0].is_stdin && o.inputs[0].path.find("://") == std::string::npos)
            return usage_error("--raw is for standard input and URLs");
        // Replaces the default json, so the options returned name the format that live mode
        // writes. Returning here skips the checks for runs over files.
        o.format = Format::jsonl;
        return r;
    }
    if (o.inputs.empty()) return usage_error("no input file");
    // Counts the readers of standard input: 1 if the list comes from it, plus one for each "-"
    // input. So "--files-from - -" makes 2 and is refused.
    int dashes = files_from == "-";
    for (const Input &in : o.inputs) dashes += in.is_stdin;
    if (dashes > 1) return usage_error("standard input can be read only once");
    // Without a folder the output would be empty, and per_file_path would then put the results in
    // the current one.
    if (writes_files(o.format) && o.output.empty())
        return usage_error(std::string("-f ") + format_name(o.format) + " writes a file per input: give -o DIR");
    if (o.strict && (setting_given || !o.split_dir.empty()))
        return usage_error("--strict gives the library's own answers: no detection settings or --split with it");
    return r;
}
