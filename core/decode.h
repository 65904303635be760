// SPDX-License-Identifier: MIT
// Decoding with FFmpeg's libraries, frame by frame: files (random access,
// a stated length that counts, a deadline) and streams (read as they
// arrive: a descriptor, a read callback, a network URL).
#ifndef QUELT_CORE_DECODE_H
#define QUELT_CORE_DECODE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
#include "expected.h"

struct AVFrame;
struct AVCodecContext;

// FFmpeg's own log: on when verbose, else nothing.
void set_decoder_log(bool verbose);

// Whether FFmpeg finds an audio stream in the file.
bool is_audio(int fd);

// Headerless PCM as FFmpeg's raw demuxers name it (s16le, f32le, ...).
struct RawPcm {
    std::string format;
    int rate = 0, channels = 0;
};

// What a stream is read from: exactly one of them.
struct StreamInput {
    int fd = -1;                                     // a pipe, a socket, standard input
    std::vector<unsigned char> first;                // with fd: its bytes read already
    std::function<long(void *, size_t)> read;        // bytes read, 0 at the end, -1 on failure
    std::string url;                                 // udp://, tcp://, http://, ...
};

struct StreamOptions {
    RawPcm raw;                          // headerless PCM when raw.format is given
    double idle_timeout_s = 0;           // 0: wait for ever
    const volatile int *stop = nullptr;  // once nonzero, the stream ends as at its end
};

// A recording opened for decoding: its first audio stream.
class Decoder {
  public:
    // A file whose bytes are given; name only names it in FFmpeg's log.
    static Expected<Decoder> open_file(std::shared_ptr<const Bytes> bytes, const std::string &name,
                                       const volatile int *stop = nullptr);
    // The same through a descriptor, which stays the caller's.
    static Expected<Decoder> open(int fd, const std::string &name);
    // A stream read as it arrives, probing no more than its format needs.
    static Expected<Decoder> open_stream(StreamInput in, const StreamOptions &o);
    Decoder(Decoder &&) noexcept;
    Decoder &operator=(Decoder &&) noexcept;
    ~Decoder();

    bool is_stream() const;
    // Whether the caller's stop flag ended the reading.
    bool stopped() const;
    int sample_rate() const;
    int channels() const;
    const AVCodecContext &codec() const;
    // The length in frames as FFmpeg has it, estimated or not; -1: unknown.
    int64_t length_hint() const;
    // The length in frames that the container states (for a WAV-family
    // file, as much of it as the file holds); -1 where none is stated.
    int64_t stated_frames() const;
    uint64_t file_size() const;  // 0 for a stream

    // The next decoded frame (valid until the next call), or null at the
    // end. Frames the decoder cannot repair are skipped, as players do. A
    // file's reading ends at damage past which nothing can be read; a
    // stream's only at its clean end: a failure of its reading is an error.
    Expected<const AVFrame *> next();

    // Each decoded frame in turn; fn returns false to stop.
    Status run(const std::function<bool(const AVFrame &)> &fn);

    // Why a recording of this many frames is cut short of the length that
    // its container states; empty when it is not.
    std::string truncation(int64_t frames) const;

  private:
    struct State;
    explicit Decoder(std::unique_ptr<State> s);
    static Expected<Decoder> finish_open(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

#endif
