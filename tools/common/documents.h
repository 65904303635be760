// SPDX-License-Identifier: MIT
// The JSON texts that the hosts which write documents share, so that a
// segment list or a probability reads the same from every one of them.
#ifndef QUELT_TOOLS_DOCUMENTS_H
#define QUELT_TOOLS_DOCUMENTS_H

#include <string>
#include <string_view>
#include <vector>

#include "settings.h"

// A JSON string of any bytes: what is not valid UTF-8 becomes U+FFFD.
std::string json_string(std::string_view bytes);

// {"error":"..."}
std::string error_document(const std::string &message);

// {"segments":[...]}, as the library writes it.
std::string segments_document(const std::vector<Segment> &segments);

// A window's probability rounded to four decimals, in its shortest form
// (0.5, not 0.5000); null for one that is no number (from samples that are
// none).
std::string probability_text(float p);
// [p, ...] of the same.
std::string probability_list(const std::vector<float> &p);

#endif
