// SPDX-License-Identifier: MIT
// Standard error of the program: a progress line on request, and messages,
// each of which first ends a progress line that is showing.
#ifndef QUELT_SEGMENTS_PROGRESS_H
#define QUELT_SEGMENTS_PROGRESS_H

#include <cstddef>
#include <string>

class Progress {
  public:
    Progress(size_t total, bool shown);
    ~Progress();
    // One more file done, holding this many seconds of audio.
    void file_done(double seconds);
    // A line of its own ("quelt-segments: " is put before it).
    void message(const std::string &text);
    // Ends the progress line, if one shows.
    void finish();

  private:
    size_t total_, done_ = 0;
    double audio_s_ = 0, started_;
    bool shown_, line_open_ = false;
};

#endif
