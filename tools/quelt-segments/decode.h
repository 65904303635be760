// SPDX-License-Identifier: MIT
// Decoding with FFmpeg's libraries: any recording as mono 16 kHz floats
// (channels averaged, resampled with soxr HQ), or frame by frame as the
// decoder gives them. Files are read through their descriptor.
#ifndef QUELT_SEGMENTS_DECODE_H
#define QUELT_SEGMENTS_DECODE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "expected.h"

struct AVFrame;
struct AVCodecContext;

// FFmpeg's own log: on with -v, else nothing.
void set_decoder_log(bool verbose);

// Whether FFmpeg finds an audio stream in the file.
bool is_audio(int fd);

// A recording opened for decoding: its first audio stream.
class Decoder {
  public:
    // name only names the file in FFmpeg's log.
    static Expected<Decoder> open(int fd, const std::string &name);
    Decoder(Decoder &&) noexcept;
    ~Decoder();

    int sample_rate() const;
    const AVCodecContext &codec() const;
    // The length in frames as FFmpeg has it, estimated or not; -1: unknown.
    int64_t length_hint() const;
    // The length in frames that the container states (for the WAV family,
    // as much of it as the file holds); -1 where none is stated.
    int64_t stated_frames() const;
    uint64_t file_size() const;

    // Each decoded frame in turn; fn returns false to stop. Frames the
    // decoder cannot repair are skipped, as players do.
    Status run(const std::function<bool(const AVFrame &)> &fn);

    // Why a stream of this many frames is cut short of the length that its
    // container states; empty when it is not.
    std::string truncation(int64_t frames) const;

  private:
    struct State;
    explicit Decoder(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// A recording as the engine takes it.
struct Audio {
    std::vector<float> samples;  // mono, 16 kHz
    double seconds = 0;          // the original's length
};

Expected<Audio> decode_mono16k(int fd, const std::string &name);

#endif
