// SPDX-License-Identifier: MIT
// Decoding with FFmpeg's libraries: any recording as mono 16 kHz floats
// (channels averaged, resampled with soxr HQ), or frame by frame as the
// decoder gives them. Files are read through their descriptor.
#ifndef QUELT_CORE_DECODE_H
#define QUELT_CORE_DECODE_H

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

// Headerless PCM as FFmpeg's raw demuxers name it (s16le, f32le, ...).
struct RawPcm {
    std::string format;
    int rate = 0, channels = 0;
};

// A recording opened for decoding: its first audio stream.
class Decoder {
  public:
    // name only names the file in FFmpeg's log.
    static Expected<Decoder> open(int fd, const std::string &name);
    // A stream read as it arrives: "-" for standard input, a URL, or a
    // file; raw PCM when raw.format is given. Reading ends, as at the
    // stream's end, once *stop is set.
    static Expected<Decoder> open_live(const std::string &source, const RawPcm &raw, const volatile int *stop);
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
    // The stream and its decoder, once the container is open.
    static Expected<Decoder> finish_open(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

class Resampler;

// A decoder's frames as the engine takes them, as they come: channels
// averaged, then soxr HQ to 16 kHz.
class Mono16k {
  public:
    explicit Mono16k(int rate);
    ~Mono16k();
    // A failure when soxr cannot convert from the rate.
    Status status() const;
    // Appends the samples that the frame gives; a fault is its message.
    Status add(const AVFrame &f, std::vector<float> *out);
    // The same for samples already mixed to mono, at the rate given.
    Status add_mono(const float *samples, size_t n, std::vector<float> *out);
    // Appends the resampler's last samples.
    Status flush(std::vector<float> *out);

  private:
    int rate_;
    std::unique_ptr<Resampler> resampler_;
    std::vector<float> mono_;
};

// The first channel plus the others, in order, divided by their count, as
// the decoder mixes a frame: interleaved floats, or 16-bit integers scaled
// by 1/32768.
std::vector<float> mix_interleaved(const float *samples, size_t frames, int channels);
std::vector<float> mix_interleaved(const int16_t *samples, size_t frames, int channels);

// A recording as the engine takes it.
struct Audio {
    std::vector<float> samples;  // mono, 16 kHz
    double seconds = 0;          // the original's length
};

Expected<Audio> decode_mono16k(int fd, const std::string &name);

#endif
