// SPDX-License-Identifier: MIT
#include "source.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "av.h"
#include "model.h"
#include "setting_checks.h"
#include "text.h"

namespace {

// Opens a recording from a path, memory, callbacks, a descriptor or a URL, and decodes it frame by
// frame. Opening returns a Source even on failure, with the reason in error_; input with random
// access goes through open_file, the rest through open_stream. next fetches and checks each frame
// for its two users: read, which buffers samples for the caller, and feed, which pushes mono audio
// into a Stream. A source that was read can no longer feed. Once ended_ is set no more frames are
// decoded.
const std::string k_too_long =
    "longer than the " + std::to_string(INT_MAX) + " samples (37 hours) that one request can take";

// A caller's read and seek callbacks as random access.
class CallbackBytes : public Bytes {
  public:
    CallbackBytes(quelt_core_read_fn read, quelt_core_seek_fn seek, uint64_t size, void *user)
        : read_(read), seek_(seek), size_(size), user_(user) {}
    uint64_t size() const override { return size_; }
    long read_at(uint64_t offset, void *buf, size_t n) const override {
        // At or past the end there are 0 bytes to give. Returning here also keeps the subtraction
        // below from wrapping around.
        if (offset >= size_) return 0;
        if (n > size_ - offset) n = (size_t)(size_ - offset);
        // The seek must answer with the very offset asked for; anything else is a failed read.
        // errno is set here so that the failure reads as EIO whatever the callback left in it.
        if (seek_(user_, (int64_t)offset, SEEK_SET) != (int64_t)offset) {
            errno = EIO;
            return -1;
        }
        long got = read_(user_, buf, n);
        if (got < 0) errno = EIO;
        // A callback that claims more than it was asked for is held to n, the room in buf.
        return got > (long)n ? (long)n : got;
    }

  private:
    quelt_core_read_fn read_;
    quelt_core_seek_fn seek_;
    uint64_t size_;
    void *user_;
};

// The name a source goes by in messages; opening one quiets the decoder's
// log, as a model's opening quiets the engine's, unless asked otherwise.
std::string name_or(const quelt_core_source_options &o, const std::string &fallback) {
    apply_core_log();
    return shown(o.name ? o.name : fallback);
}

}  // namespace

// The first reason stays, so a later consequence of a failure cannot hide its cause.
void Source::fail(const std::string &reason) {
    if (error_.empty()) error_ = "cannot decode " + name_ + ": " + reason;
}

// A refusal is kept apart from error_ and does not end the source. read and feed clear it when
// they start, so it speaks for the latest call only.
int Source::refuse(const std::string &why) {
    refusal_ = why;
    return -1;
}

int Source::give_up(const std::string &reason) {
    fail(reason);
    ended_ = true;
    return -1;
}

// These values stay as they were at opening; next compares later frames with them.
void Source::opened() {
    rate_ = d_->sample_rate();
    channels_ = d_->channels();
}

void Source::open_file(std::shared_ptr<const Bytes> bytes, const volatile int *stop) {
    Expected<Decoder> d = Decoder::open_file(std::move(bytes), name_, stop);
    if (!d) return fail(d.error());
    // A stated length over the limit is refused before any work.
    if ((double)d->stated_frames() * 16000 / d->sample_rate() > (double)INT_MAX) return fail(k_too_long);
    // d_ is filled only once the checks have passed, so an empty d_ marks a failed opening, on
    // which read and feed return -1.
    d_.emplace(std::move(*d));
    opened();
}

void Source::open_stream(StreamInput in, const quelt_core_source_options &o) {
    StreamOptions so;
    // The raw format is checked before the decoder sees it. Without one, so.raw keeps its
    // defaults.
    if (o.raw_format) {
        if (Status st = check_raw(o.raw_format, o.raw_rate, o.raw_channels); !st) return fail(st.error());
        so.raw.format = o.raw_format;
        so.raw.rate = o.raw_rate;
        so.raw.channels = o.raw_channels;
    }
    so.idle_timeout_s = o.idle_timeout_s > 0 ? o.idle_timeout_s : 0;
    so.stop = o.stop;
    Expected<Decoder> d = Decoder::open_stream(std::move(in), so);
    if (!d) return fail(d.error());
    d_.emplace(std::move(*d));
    opened();
}

std::unique_ptr<Source> Source::open_path(const char *path, const quelt_core_source_options &o) {
    std::unique_ptr<Source> s(new Source(name_or(o, path ? path : "")));
    if (!path || !*path) {
        s->error_ = "the path is empty";
        return s;
    }
    // Non-blocking, so that a FIFO without a writer cannot hang the open.
    s->owned_.reset(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!s->owned_) {
        s->error_ = "cannot open " + s->name_ + ": " + errno_text(errno);
        return s;
    }
    struct stat st;
    if (fstat(s->owned_.get(), &st) != 0) {
        s->error_ = "cannot open " + s->name_ + ": " + errno_text(errno);
        return s;
    }
    // The non-blocking open lets a FIFO or a device get this far, and it is turned away here. Past
    // this point st_size is a real length above 0.
    if (!S_ISREG(st.st_mode) || st.st_size == 0) {
        s->error_ = s->name_ + (S_ISDIR(st.st_mode) ? " is a folder" : S_ISREG(st.st_mode) ? " is empty" : " is not a regular file");
        return s;
    }
    // The reader gets the bare descriptor number, while owned_ keeps the descriptor itself.
    s->open_file(std::make_shared<FdBytes>(s->owned_.get(), (uint64_t)st.st_size), o.stop);
    return s;
}

std::unique_ptr<Source> Source::open_bytes(const void *data, size_t size, const quelt_core_source_options &o) {
    std::unique_ptr<Source> s(new Source(name_or(o, "the bytes")));
    if (!data || size == 0) {
        s->error_ = s->name_ + (s->name_ == "the bytes" ? " are empty" : " is empty");
        return s;
    }
    s->open_file(std::make_shared<MemoryBytes>(data, size), o.stop);
    return s;
}

std::unique_ptr<Source> Source::open_io(quelt_core_read_fn read, quelt_core_seek_fn seek, int64_t size, void *user,
                                        const quelt_core_source_options &o) {
    std::unique_ptr<Source> s(new Source(name_or(o, "the stream")));
    if (!read) {
        s->error_ = "the read callback is NULL";
        return s;
    }
    // The seek callback decides the route. With one, the input is random access and needs a size
    // above 0; without one it is read as a stream and size is ignored.
    if (seek) {
        if (size <= 0) {
            s->error_ = s->name_ + " is empty";
            return s;
        }
        s->open_file(std::make_shared<CallbackBytes>(read, seek, (uint64_t)size, user), o.stop);
        return s;
    }
    StreamInput in;
    // read and user are captured by value, so whatever user points to must outlive this source's
    // reading.
    in.read = [read, user](void *buf, size_t n) { return read(user, buf, n); };
    s->open_stream(std::move(in), o);
    return s;
}

std::unique_ptr<Source> Source::open_fd(int fd, const quelt_core_source_options &o) {
    std::unique_ptr<Source> s(new Source(name_or(o, "the stream")));
    // A descriptor that is not open is reported here by name rather than as a decoding failure. A
    // negative one skips fcntl, so its errno is given as EBADF.
    if (fd < 0 || fcntl(fd, F_GETFD) == -1) {
        s->error_ = "cannot read " + s->name_ + ": " + errno_text(fd < 0 ? EBADF : errno);
        return s;
    }
    StreamInput in;
    in.fd = fd;
    if (o.first_size > 0) {
        if (!o.first_bytes) {
            s->error_ = "first_bytes is NULL with first_size > 0";
            return s;
        }
        const auto *first = static_cast<const unsigned char *>(o.first_bytes);
        // The first bytes are copied, so the caller's buffer need not outlive this call.
        in.first.assign(first, first + o.first_size);
    }
    s->open_stream(std::move(in), o);
    return s;
}

std::unique_ptr<Source> Source::open_url(const char *url, const quelt_core_source_options &o) {
    std::unique_ptr<Source> s(new Source(name_or(o, url ? url : "")));
    if (!url || !strstr(url, "://")) {
        s->error_ = "not a URL: " + s->name_;
        return s;
    }
    StreamInput in;
    in.url = url;
    s->open_stream(std::move(in), o);
    return s;
}

// Bits per sample, planar and interleaved formats counted alike; 0 when nothing is open or the
// samples are floating point.
int Source::bits() const {
    if (!d_) return 0;
    const AVCodecContext &c = d_->codec();
    switch (av_get_packed_sample_fmt(c.sample_fmt)) {
        case AV_SAMPLE_FMT_U8: return 8;
        case AV_SAMPLE_FMT_S16: return 16;
        // 24-bit audio decodes into 32-bit samples, so the codec's raw size tells the two apart. A
        // raw size of 0 means it is unknown and counts as 32.
        case AV_SAMPLE_FMT_S32: return c.bits_per_raw_sample > 0 && c.bits_per_raw_sample <= 24 ? 24 : 32;
        case AV_SAMPLE_FMT_S64: return 32;
        default: return 0;
    }
}

bool Source::next(const AVFrame **frame, bool same_channels) {
    *frame = nullptr;
    // After the end, each call gives a null frame and repeats the verdict: true for a clean end,
    // false for a failure.
    if (!d_ || ended_) return error_.empty();
    Expected<const AVFrame *> f = d_->next();
    if (!f) {
        ended_ = true;
        fail(f.error());
        return false;
    }
    if (*f) {
        // The resampler, the length limit and seconds() all use the one rate_, so a frame at
        // another rate cannot be counted or converted with the rest.
        if ((*f)->sample_rate != rate_) {
            ended_ = true;
            fail("its sample rate changes within the stream");
            return false;
        }
        if (same_channels && (*f)->ch_layout.nb_channels != channels_) {
            ended_ = true;
            fail("its channels change within the stream");
            return false;
        }
        frames_ += (*f)->nb_samples;
        // The limit is checked again on what was really decoded, since the stated length may
        // differ. At 48000 Hz, 6442450941 frames make exactly INT_MAX samples at 16 kHz and pass;
        // one more fails. Streams have no such limit.
        if (!d_->is_stream() && (double)frames_ * 16000 / rate_ > (double)INT_MAX) {
            ended_ = true;
            fail(k_too_long);
            return false;
        }
        *frame = *f;
        return true;
    }
    ended_ = true;
    if (frames_ == 0) {
        fail("no audio in it");
        return false;
    }
    // An end that was asked for cuts nothing short.
    if (std::string cut = d_->stopped() ? "" : d_->truncation(frames_); !cut.empty()) {
        fail(cut);
        return false;
    }
    return true;
}

long Source::read(float *out, size_t max_frames, int flags) {
    refusal_.clear();
    if (!d_) return -1;
    // The first read fixes the mode, and with it the shape of buffer_: single mono samples or
    // interleaved frames. Setting it also bars feed from now on.
    if (mode_ < 0) {
        mode_ = flags & QUELT_CORE_MONO_16K;
        if (mode_) {
            mono_ = std::make_unique<Mono16k>(rate_);
            if (Status st = mono_->status(); !st) {
                fail(st.error());
                ended_ = true;
            }
        }
    } else if (mode_ != (flags & QUELT_CORE_MONO_16K)) {
        return refuse("a source is read one way: with the flags of its first read");
    }
    const size_t width = mode_ ? 1 : (size_t)channels_;
    try {
        // Decodes only until one whole frame is ready, so a call may return fewer than max_frames.
        // It loops because a decoded frame can leave the resampler with nothing to give yet.
        while (buffer_.size() - buffer_at_ < width && !ended_) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + (ptrdiff_t)buffer_at_);
            buffer_at_ = 0;
            const AVFrame *f = nullptr;
            // The result can be ignored: a failure leaves f null and sets ended_ and error_, which
            // are looked at below. Only the mono mode lets the channel count change.
            next(&f, !mode_);
            if (f && mode_) {
                if (Status st = mono_->add(*f, &buffer_); !st) {
                    ended_ = true;
                    fail(st.error());
                }
            } else if (f && !interleaved_floats(*f, &mixed_)) {
                ended_ = true;
                fail("its samples are in a layout that cannot be read");
            } else if (f) {
                buffer_.insert(buffer_.end(), mixed_.begin(), mixed_.end());
            }
            // The resampler's last samples come at the end, even after a failure.
            if (ended_ && mode_ && frames_ > 0) {
                if (Status st = mono_->flush(&buffer_); !st) fail(st.error());
                if (buffer_.empty() && given_ == 0) fail("no audio in it");  // less than a sample at 16 kHz
            }
        }
    } catch (const std::bad_alloc &) {
        ended_ = true;
        fail("out of memory");
    }
    const size_t available = (buffer_.size() - buffer_at_) / width;
    const size_t n = std::min(available, max_frames);
    // With out null the frames are skipped: nothing is copied, yet they count as handed out.
    if (n > 0 && out) memcpy(out, buffer_.data() + buffer_at_, n * width * sizeof(float));
    buffer_at_ += n * width;
    given_ += n;
    // Samples decoded before a failure go out first, and -1 comes only when none are left. A file
    // that breaks after three seconds gives those three seconds, then the error.
    if (n > 0) return (long)n;
    return error_.empty() ? 0 : -1;
}

// Decodes at most one frame a call, so 0 events with done unset means call again. done is set once
// the source has ended and the waiting events fit in this call: with 5 waiting and max 3, the
// first call gives 3 and the next gives 2 and sets done. It is also set after a failure, so
// error() must be looked at.
int Source::feed(Stream &stream, quelt_core_event *events, int max, int *done) {
    *done = 0;
    refusal_.clear();
    if (stream.failed()) return -1;
    if (!d_) return -1;
    if (stream.rate() != rate() || stream.channels() != channels()) {
        fail("the stream was opened at " + std::to_string(stream.rate()) + " Hz with " +
             std::to_string(stream.channels()) + " channels, not its own " + std::to_string(rate()) + " Hz with " +
             std::to_string(channels()));
        return -1;
    }
    // Events that wait are handed out before more audio is read.
    if (stream.pending() > 0 || (ended_ && stream.finished())) {
        *done = ended_ && stream.finished() && stream.pending() <= max;
        return stream.take(events, max);
    }
    if (mode_ >= 0) return refuse("a source that was read cannot also feed a stream");
    if (stream.finished()) return refuse("the stream is finished");
    const AVFrame *f = nullptr;
    // The channel count may change here, because each frame is mixed to mono by itself.
    next(&f, false);
    if (f) {
        mix_to_mono(*f, &mixed_);
        if (mixed_.size() != (size_t)f->nb_samples) {
            fail("its samples are in a layout that cannot be read");
        } else if (Status st = stream.push_mono(mixed_.data(), mixed_.size()); !st) {
            return -1;
        }
        // After an unreadable layout error_ is set, so control falls through to the end, where the
        // stream is finished and the events it can still settle are handed out.
        if (error_.empty()) return stream.take(events, max);
    }
    // The end, clean or not: the events it can still settle come first.
    if (frames_ == 0) return -1;
    if (Status st = stream.finish(); !st) return -1;
    if (stream.samples16() == 0) {  // less than a sample at 16 kHz
        fail("no audio in it");
        return -1;
    }
    *done = stream.pending() <= max;
    return stream.take(events, max);
}
