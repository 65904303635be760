// SPDX-License-Identifier: MIT
// Output formats: the stream formats (json, jsonl, csv, rttm) write a line
// or rows per input to one stream; audacity and srt labels, and the SVG
// picture (svg.h), are a file per input.
#ifndef QUELT_SEGMENTS_FORMATS_H
#define QUELT_SEGMENTS_FORMATS_H

#include <optional>
#include <string>
#include <vector>

#include "documents.h"
#include "options.h"
#include "settings.h"

bool is_error_document(const std::string &doc);
// The message of an error document.
std::string error_message(const std::string &doc);

// The string member key of a JSON object text; none when it has none.
std::optional<std::string> string_member(const std::string &json, const char *key);

// The segments of a result document; none for an error document.
std::optional<std::vector<Segment>> parse_segments(const std::string &doc);
// {"window_ms":32,"probabilities":[...]}: each window's probability,
// rounded to four decimals.
std::string probabilities_document(const std::vector<float> &p);

// What a stream starts with (the CSV header).
std::string stream_header(Format f);
// One input's entry in a stream format; file_id names it in RTTM.
std::string stream_entry(Format f, const std::string &name, const std::string &file_id, const std::string &doc);

// The file of a per-file format other than svg.
std::string labels_text(Format f, const std::vector<Segment> &segments);

// The extension of a per-file format's files.
const char *file_extension(Format f);

#endif
