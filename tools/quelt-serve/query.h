// SPDX-License-Identifier: MIT
// What a request's target asks for: its path, and the settings and stream
// format its query gives. The settings' ranges and messages are the core's;
// this reads the query's text and knows which names each endpoint takes.
#ifndef QUELT_SERVE_QUERY_H
#define QUELT_SERVE_QUERY_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expected.h"
#include "quelt_core.h"

struct Target {
    std::string path;
    std::vector<std::pair<std::string, std::string>> params;  // decoded, in order
};

// A target's path and its query's parameters, %XX and + decoded.
Expected<Target> parse_target(std::string_view target);

// POST /v1/segments: the settings and probabilities=1.
Expected<quelt_core_settings> segments_query(const Target &t);

struct LiveQuery {
    quelt_core_settings settings;  // with probabilities and audio
    bool container = false;        // a container to decode, not raw PCM
    int rate = 0, channels = 0;    // raw PCM's
    int encoding = QUELT_CORE_S16LE;
};

// GET /v1/live: raw PCM's rate, channels and encoding, or container=1;
// the settings, probabilities=1 and audio=1. The rate and channels are
// whole numbers here; their ranges are the stream's to check.
Expected<LiveQuery> live_query(const Target &t);

#endif
