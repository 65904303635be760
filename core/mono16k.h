// SPDX-License-Identifier: MIT
// Samples as the engine takes them: channels averaged, then soxr HQ to
// 16 kHz, as they come. Decoded frames, interleaved samples and streams all
// pass through here, so that every host hands the engine the same samples.
#ifndef QUELT_CORE_MONO16K_H
#define QUELT_CORE_MONO16K_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "expected.h"

struct AVFrame;
class Resampler;

class Mono16k {
  public:
    explicit Mono16k(int rate);
    ~Mono16k();
    // A failure when soxr cannot convert from the rate.
    Status status() const;
    // Appends the samples that a decoded frame gives.
    Status add(const AVFrame &f, std::vector<float> *out);
    // The same for samples already mixed to mono, at the rate given.
    Status add_mono(const float *samples, size_t n, std::vector<float> *out);
    // Appends the resampler's last samples.
    Status flush(std::vector<float> *out);
    // How far the resampler holds its input back, in ms at 16 kHz.
    double delay_ms() const;

  private:
    int rate_;
    std::unique_ptr<Resampler> resampler_;
    std::vector<float> mono_;
};

// The first channel plus the others, in order, divided by their count, as a
// decoded frame is mixed: interleaved floats, or 16-bit integers scaled by
// 1/32768. n is the number of frames.
void mix_interleaved(const float *samples, size_t frames, int channels, float *out);
void mix_interleaved(const int16_t *samples, size_t frames, int channels, float *out);

// A decoded frame's mono mix; empty for a layout that cannot be read.
void mix_to_mono(const AVFrame &f, std::vector<float> *out);

// A decoded frame as interleaved floats at its own rate and channels;
// false for a layout that cannot be read.
bool interleaved_floats(const AVFrame &f, std::vector<float> *out);

#endif
