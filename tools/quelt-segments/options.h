// SPDX-License-Identifier: MIT
// The command line of quelt-segments and the list of its inputs.
#ifndef QUELT_SEGMENTS_OPTIONS_H
#define QUELT_SEGMENTS_OPTIONS_H

#include <string>
#include <vector>

#include "decode.h"
#include "settings.h"

enum class Format { json, jsonl, csv, rttm, audacity, srt, svg };
enum class ClipFormat { flac, wav };

const char *format_name(Format f);
// audacity, srt and svg write a file per input; the others a stream.
bool writes_files(Format f);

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
    Settings settings;
    std::string split_dir;  // empty: no clips
    ClipFormat split_format = ClipFormat::flac;
    std::vector<Input> inputs;
    bool live = false;  // --live: one stream's events as they become certain
    RawPcm raw;         // --raw FORMAT:RATE:CHANNELS
};

struct ParseOutcome {
    enum Kind { run, done, usage_error } kind = run;
    Options options;
    std::string message;  // of a usage error
};

ParseOutcome parse_options(int argc, char **argv);

#endif
