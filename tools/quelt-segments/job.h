// SPDX-License-Identifier: MIT
// One file's job: its segments, by the library's own reader for the WAV
// files it takes and by decoding for every other recording; the detection
// settings; and its per-file outputs.
#ifndef QUELT_SEGMENTS_JOB_H
#define QUELT_SEGMENTS_JOB_H

#include <cstdint>
#include <functional>
#include <string>

#include "options.h"
#include "quelt_core.h"

// What every job of a run shares.
struct JobSetup {
    Format format = Format::json;
    bool strict = false, verbose = false;
    quelt_core_settings settings = default_settings();
    quelt_core_model *model = nullptr;  // this process's own
    std::string split_dir;
    ClipFormat split_format = ClipFormat::flac;
};

struct Task {
    uint32_t index = 0;
    std::string path;      // what to open
    std::string name;      // what messages call it
    bool is_stdin = false;
    std::string stem;      // its unique stem
    std::string out_path;  // its per-file output, if the format has one
};

struct JobResult {
    std::string doc;          // the result or error document
    double seconds = 0;       // the recording's length, 0 when unknown
    std::string manifest;     // its clips' manifest lines
    std::string write_error;  // an output that could not be written: the run stops
};

// progress, when given, hears how much of the recording has been decoded and
// detected, about once a second while the job runs.
JobResult run_job(const JobSetup &setup, const Task &task, const std::function<void(double seconds)> &progress = nullptr);

// A file's error: it could not be decoded, for that reason.
std::string decode_error(const std::string &name, const std::string &reason);

#endif
