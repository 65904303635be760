// SPDX-License-Identifier: MIT
// The SVG picture of one recording: each 32 ms window's speech probability
// and the threshold, the speech shaded, a time axis and a legend naming them. Long recordings wrap into rows, so that a single
// segment and a short gap stay visible.
#ifndef QUELT_SEGMENTS_SVG_H
#define QUELT_SEGMENTS_SVG_H

#include <string>
#include <vector>

#include "settings.h"

// audio_s: the recording's length.
std::string svg_picture(const std::string &name, const std::vector<Segment> &segments,
                        const std::vector<float> &probabilities, float threshold, double audio_s);

#endif
