// SPDX-License-Identifier: MIT
// Speech clips: each segment of a recording cut into a file of its own at
// the original's sample rate and channels, the samples taken as the
// decoder gives them, with no resampling or mixing.
#ifndef QUELT_SEGMENTS_CLIPS_H
#define QUELT_SEGMENTS_CLIPS_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "expected.h"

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

// Cuts a recording's clips as its frames come (interleaved floats at its
// own rate and channels; bits: the depth its samples had, 0 for floats) and
// its final segments are known, in either order: a clip is written as soon
// as both its segment and its frames have come.
class ClipWriter;
class ClipCutter {
  public:
    ClipCutter(ClipPlan plan, std::string name, int rate, int channels, int bits);
    ~ClipCutter();
    // Whether frames are kept for segments still to come (a stream's are).
    void keep_frames(bool keep) { keep_ = keep; }
    Status segment(const Segment &s);
    Status frames(const float *x, size_t n);
    // No segment still to come begins before ms.
    void forget_before(int64_t ms);
    // The clips that run to the recording's end.
    Status finish();
    const std::string &manifest() const { return manifest_; }

  private:
    struct Open {
        Segment segment;
        int64_t from, to;  // frames
        std::unique_ptr<ClipWriter> writer;
        int64_t written_to;
    };
    int64_t frame_of(int64_t ms) const;
    int64_t held_end() const;
    Status close(Open &o);
    Status open_due(int64_t end);

    ClipPlan plan_;
    std::string name_;
    int rate_, channels_, bits_;
    bool keep_ = true;
    std::vector<float> held_;  // frames from base_ on
    int64_t base_ = 0;
    std::deque<Open> waiting_;  // segments whose first frame has not come
    std::vector<Open> open_;
    size_t number_ = 0;
    std::string manifest_;
};

// Decodes the file again and writes its clips.
ClipResult write_clips(const std::string &path, const std::string &name, const ClipPlan &plan,
                       const std::vector<Segment> &segments);

#endif
