// SPDX-License-Identifier: MIT
// The command line of quelt-segments and the list of its inputs.
#ifndef QUELT_SEGMENTS_OPTIONS_H
#define QUELT_SEGMENTS_OPTIONS_H

#include <string>
#include <vector>

#include "decode.h"
#include "quelt_core.h"
#include "settings.h"

enum class Format { json, jsonl, csv, rttm, probs, audacity, srt, svg };
enum class ClipFormat { flac, wav };

const char *format_name(Format f);
// audacity, srt and svg write a file per input; the others a stream.
bool writes_files(Format f);

// The core's defaults.
inline quelt_core_settings default_settings() {
    quelt_core_settings s;
    quelt_core_settings_default(&s);
    return s;
}

// The detection settings as the command line names them, for the core's
// messages.
extern const char *const k_setting_options[QUELT_CORE_N_SETTINGS];

struct Input {
    std::string path;  // as the user gave it
    bool is_stdin = false;
};

struct Options {
    std::string model;
    std::string list;  // --files-from, if given ("-": standard input)
    Format format = Format::json;
    std::string output;  // empty: standard output
    int jobs = 0;        // 0: one per usable CPU for several inputs
    int threads = 0;     // the engine's threads a process; 0: one
    int progress = -1;   // -1: when standard error is a terminal
    bool strict = false, verbose = false;
    quelt_core_settings settings = default_settings();
    std::string split_dir;  // empty: no clips
    ClipFormat split_format = ClipFormat::flac;
    std::vector<Input> inputs;
    bool live = false;  // --live: one stream's events as they become certain
    RawPcm raw;         // --raw FORMAT:RATE:CHANNELS
    double idle_timeout_s = 0;  // --idle-timeout: a live source that sends nothing ends as an error
};

struct ParseOutcome {
    enum Kind { run, done, usage_error } kind = run;
    Options options;
    std::string message;  // of a usage error
};

ParseOutcome parse_options(int argc, char **argv);

#endif
