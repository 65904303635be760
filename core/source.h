// SPDX-License-Identifier: MIT
// A recording to decode, as the hosts name and open it: a file, a file's
// bytes, a read callback, a descriptor or a URL. It reads its frames out as
// they are, or as the engine takes them, or feeds them to a stream; its
// messages name it, and a failure after audio came comes after that audio.
#ifndef QUELT_CORE_SOURCE_H
#define QUELT_CORE_SOURCE_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decode.h"
#include "fd.h"
#include "mono16k.h"
#include "quelt_core.h"
#include "stream.h"

class Source {
  public:
    static std::unique_ptr<Source> open_path(const char *path, const quelt_core_source_options &o);
    static std::unique_ptr<Source> open_bytes(const void *data, size_t size, const quelt_core_source_options &o);
    static std::unique_ptr<Source> open_io(quelt_core_read_fn read, quelt_core_seek_fn seek, int64_t size, void *user,
                                           const quelt_core_source_options &o);
    static std::unique_ptr<Source> open_fd(int fd, const quelt_core_source_options &o);
    static std::unique_ptr<Source> open_url(const char *url, const quelt_core_source_options &o);

    // Why it failed, or why the latest call was refused.
    const std::string &error() const { return error_.empty() ? refusal_ : error_; }
    int rate() const { return rate_; }
    int channels() const { return channels_; }
    int bits() const;
    double seconds() const { return d_ && rate() > 0 ? (double)frames_ / rate() : 0; }

    long read(float *out, size_t max_frames, int flags);
    // A call the source cannot answer, said as it is, the source unharmed;
    // -1.
    int refuse(const std::string &why);
    // The source fails for reason and reads no further; -1.
    int give_up(const std::string &reason);
    int feed(Stream &stream, quelt_core_event *events, int max, int *done);

  private:
    explicit Source(std::string name) : name_(std::move(name)) {}
    void open_file(std::shared_ptr<const Bytes> bytes, const volatile int *stop);
    void open_stream(StreamInput in, const quelt_core_source_options &o);
    void fail(const std::string &reason);
    void opened();
    // The next frame, or null at the end (the end's checks made); false
    // when the decoder failed. same_channels: a frame of another channel
    // count than the source's first is a failure (interleaved frames
    // cannot change shape; mixed ones can).
    bool next(const AVFrame **frame, bool same_channels);

    std::string name_, error_, refusal_;
    std::optional<Decoder> d_;
    int rate_ = 0, channels_ = 0;  // as it opened
    Fd owned_;
    int64_t frames_ = 0;
    bool ended_ = false;
    int mode_ = -1;  // what read() gives, fixed by its first call
    std::unique_ptr<Mono16k> mono_;
    std::vector<float> buffer_, mixed_;
    size_t buffer_at_ = 0;
    uint64_t given_ = 0;  // frames read() has handed out
};

#endif
