// SPDX-License-Identifier: MIT
// Output naming and the checks made before any work: each input's outputs
// get names of their own, and no output replaces an input or a recording.
#ifndef QUELT_SEGMENTS_NAMING_H
#define QUELT_SEGMENTS_NAMING_H

#include <string>
#include <vector>

#include "expected.h"
#include "manifest.h"
#include "options.h"

// The name an input goes by in outputs and messages.
std::string display_name(const Input &in);

// One stem an input, unique within the run. An input's stem is its file
// name without folder and last extension ("stdin" for standard input); in
// RTTM, whitespace becomes '_'. An input whose stem an earlier input holds
// gets STEM-2, STEM-3, ..., the first that no input of the run has.
std::vector<std::string> unique_stems(const std::vector<Input> &inputs, bool rttm);

// One clip stem an input, for --split: the stem that the folder's manifest
// lists for it (by the name it is given as), else its stem or the first free
// STEM-N that neither another input of the run nor another recording of the
// manifest holds.
std::vector<std::string> clip_stems(const std::vector<Input> &inputs, const Manifest &manifest);

// The per-file output of an input with this stem in dir.
std::string per_file_path(const std::string &dir, const std::string &stem, Format f);

// Refuses, with the message to print, any output of the run that would
// replace one of the inputs (a recording, the model or the list) or an
// existing recording that is not a clip the manifest lists. Touches nothing.
Status check_outputs(const Options &o, const std::vector<std::string> &stems, const std::vector<std::string> &clip_stems,
                     const Manifest &manifest);

// Makes the output folders (-o DIR, --split DIR) that are missing.
Status make_output_dirs(const Options &o);

#endif
