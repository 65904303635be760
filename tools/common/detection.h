// SPDX-License-Identifier: MIT
// A whole recording through the core: what the hosts that answer for a
// recording at once (a file, a request's body) make of a source.
#ifndef QUELT_TOOLS_DETECTION_H
#define QUELT_TOOLS_DETECTION_H

#include <functional>
#include <string>
#include <vector>

#include "quelt_core.h"
#include "settings.h"

struct Detection {
    std::string error;  // the source's or the stream's failure; then nothing else counts
    std::vector<Segment> segments;
    std::vector<float> probabilities;  // with settings.probabilities
    double seconds = 0;                // the audio decoded
};

// Reads an open source to its end on a stream of model's under settings;
// progress, when given, hears the seconds decoded about once a second.
Detection detect(quelt_core_model *model, quelt_core_source *source, const quelt_core_settings &settings,
                 const std::function<void(double seconds)> &progress = nullptr);

#endif
