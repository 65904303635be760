// SPDX-License-Identifier: MIT
// The SVG picture of one recording: its envelope, the speech shaded, a time
// axis and a legend. Long recordings wrap into rows, so that a single
// segment and a short gap stay visible.
#ifndef QUELT_SEGMENTS_SVG_H
#define QUELT_SEGMENTS_SVG_H

#include <string>
#include <vector>

#include "settings.h"

// samples: the recording, mono at 16 kHz.
std::string svg_picture(const std::string &name, const std::vector<Segment> &segments,
                        const std::vector<float> &samples);

#endif
