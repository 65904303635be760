// SPDX-License-Identifier: MIT
#include "progress.h"

#include <cstdio>
#include <ctime>

namespace {

// Redraws a status line in place on standard error and prints messages on lines of their own.
// file_done marks the line as open; message and the destructor call finish, which ends it only if
// that mark is set.
double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

}  // namespace

Progress::Progress(size_t total, bool shown) : total_(total), started_(now_s()), shown_(shown) {}

Progress::~Progress() { finish(); }

void Progress::file_done(double seconds) {
    done_++;
    audio_s_ += seconds;
    if (!shown_) return;
    double elapsed = now_s() - started_;
    // done_ is at least 1 here. 4 of 6 files in 60 s leave 15 * 2 = 30 s.
    double left = elapsed / (double)done_ * (double)(total_ - done_);
    fprintf(stderr, "\r\033[Kquelt-segments: %zu/%zu files, %.2f h of audio, %.0fx real time, %d:%02d left", done_,
            total_, audio_s_ / 3600, elapsed > 0 ? audio_s_ / elapsed : 0.0, (int)left / 60, (int)left % 60);
    fflush(stderr);
    line_open_ = true;
}

void Progress::message(const std::string &text) {
    finish();
    fprintf(stderr, "quelt-segments: %s\n", text.c_str());
    fflush(stderr);
}

void Progress::finish() {
    if (!line_open_) return;
    fputc('\n', stderr);
    fflush(stderr);
    line_open_ = false;
}
