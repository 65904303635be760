// SPDX-License-Identifier: MIT
// Speech clips: each segment of a recording cut into a file of its own at
// the original's sample rate and channels, the samples taken as the
// decoder gives them, with no resampling or mixing.
#ifndef QUELT_SEGMENTS_CLIPS_H
#define QUELT_SEGMENTS_CLIPS_H

#include <string>
#include <vector>

#include "options.h"
#include "settings.h"

struct ClipPlan {
    std::string dir, stem;  // clips are DIR/STEM.NNNN.EXT
    ClipFormat format;
};

struct ClipResult {
    std::string manifest;     // a manifest line per clip
    std::string write_error;  // a clip that could not be written
    std::string read_error;   // the recording could not be read again
};

// Decodes the file at fd again and writes its clips.
ClipResult write_clips(int fd, const std::string &name, const ClipPlan &plan, const std::vector<Segment> &segments);

#endif
