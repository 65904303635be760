// SPDX-License-Identifier: MIT
#include "clips.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include <unistd.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "av.h"
#include "files.h"
#include "handles.h"
#include "formats.h"
#include "manifest.h"

namespace {

// Writes through a descriptor at an offset of its own; the muxers seek
// back to fill in their headers' sizes.
struct FdWriter {
    // Borrowed from the clip's AtomicFile and not closed here.
    int fd;
    // Where the next write lands; pwrite leaves the descriptor's own offset alone, so it is
    // tracked here.
    int64_t pos = 0;
    // Kept so that ClipWriter::failure can name the system's reason.
    int error = 0;

    // Called by FFmpeg's I/O layer. Short writes are continued and interrupted ones repeated; a
    // write of 0 bytes counts as EIO, so that the loop cannot spin.
    static int write(void *opaque, const uint8_t *buf, int size) {
        auto *w = static_cast<FdWriter *>(opaque);
        for (int done = 0; done < size;) {
            ssize_t n = pwrite(w->fd, buf + done, (size_t)(size - done), w->pos);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                w->error = n < 0 ? errno : EIO;
                return AVERROR(w->error);
            }
            done += (int)n;
            w->pos += n;
        }
        return size;
    }

    static int64_t seek(void *opaque, int64_t offset, int whence) {
        auto *w = static_cast<FdWriter *>(opaque);
        // AVSEEK_FORCE is a flag mixed into whence and has to go before the comparison. Seeking
        // from the end and asking for the size are refused.
        switch (whence & ~AVSEEK_FORCE) {
            case SEEK_SET: w->pos = offset; return w->pos;
            case SEEK_CUR: w->pos += offset; return w->pos;
            default: return AVERROR(ENOSYS);
        }
    }
};

// How samples of the decoder's format are stored in the clip.
struct Layout {
    AVCodecID codec;
    AVSampleFormat format;  // packed
    // Also tells append how to fill a 32-bit sample: over the full range, or with 24 bits in the
    // upper bytes.
    int bits;               // for FLAC: bits of a sample
};

// bits: the recording's own, 0 for floating point.
Layout clip_layout(ClipFormat f, int bits) {
    if (f == ClipFormat::flac) {
        // FFmpeg's FLAC encoder takes only 16-bit and 32-bit samples, so 8-bit recordings are
        // widened, which loses nothing.
        if (bits == 8 || bits == 16) return {AV_CODEC_ID_FLAC, AV_SAMPLE_FMT_S16, 16};
        if (bits == 32) return {AV_CODEC_ID_FLAC, AV_SAMPLE_FMT_S32, 32};
        return {AV_CODEC_ID_FLAC, AV_SAMPLE_FMT_S32, 24};  // 24-bit, and floats as 24-bit integers
    }
    switch (bits) {
        case 8: return {AV_CODEC_ID_PCM_U8, AV_SAMPLE_FMT_U8, 8};
        case 16: return {AV_CODEC_ID_PCM_S16LE, AV_SAMPLE_FMT_S16, 16};
        case 24: return {AV_CODEC_ID_PCM_S24LE, AV_SAMPLE_FMT_S32, 24};
        case 32: return {AV_CODEC_ID_PCM_S32LE, AV_SAMPLE_FMT_S32, 32};
        default: return {AV_CODEC_ID_PCM_F32LE, AV_SAMPLE_FMT_FLT, 32};
    }
}

}  // namespace

// A clip being written: a muxer and encoder over a file written whole.
class ClipWriter {
  public:
    // Sets up file, I/O, muxer, encoder, header and a reusable frame, and returns a writer only
    // when all of it worked. The object is on the heap from the start because the I/O context
    // keeps a pointer to its writer_ member, which must not move.
    static Expected<std::unique_ptr<ClipWriter>> open(const std::string &path, ClipFormat f, int rate, int channels,
                                                      int bits);
    // Appends n interleaved frames.
    Status append(const float *frames, int64_t n);
    // The last call on a writer: once flushed, the encoder takes no more frames.
    Status finish(const std::function<Status()> &before_rename);
    const std::string &path() const { return file_.target(); }

  private:
    ClipWriter(AtomicFile file) : file_(std::move(file)) {}
    Status send(bool last);
    Status drain();
    Status failure(const std::string &what) const;

    // Members are destroyed from the last to the first, so encoder and muxer go before the I/O
    // context, and that before the writer_ and file it writes to.
    AtomicFile file_;
    FdWriter writer_{-1};
    av::Io io_;
    av::Output mux_;
    av::Codec enc_;
    av::Frame frame_;
    av::Packet packet_;
    Layout layout_{};
    // filled_ counts the frames waiting in frame_ and stays below frame_size_ between calls of
    // append.
    int filled_ = 0, frame_size_ = 0;
    // Frames handed to the encoder so far, which is also the next timestamp.
    int64_t written_ = 0;
};

Status ClipWriter::failure(const std::string &what) const {
    // A failed write is the cause behind whatever FFmpeg reports afterwards, so its errno comes
    // first.
    if (writer_.error) return Error{"cannot write " + file_.target() + ": " + errno_text(writer_.error)};
    return Error{"cannot write " + file_.target() + ": " + what};
}

Expected<std::unique_ptr<ClipWriter>> ClipWriter::open(const std::string &path, ClipFormat f, int rate,
                                                       int channels, int bits) {
    Expected<AtomicFile> file = AtomicFile::create(path);
    if (!file) return Error{file.error()};
    std::unique_ptr<ClipWriter> w(new ClipWriter(std::move(*file)));
    auto fail = [&](const std::string &what) { return Error{w->failure(what).error()}; };
    w->writer_.fd = w->file_.fd();
    w->layout_ = clip_layout(f, bits);
    const int size = 1 << 16;
    auto *buffer = static_cast<unsigned char *>(av_malloc(size));
    if (buffer) w->io_.reset(avio_alloc_context(buffer, size, 1, &w->writer_, nullptr, FdWriter::write, FdWriter::seek));
    if (!w->io_) {
        // Without a context nothing else holds the buffer; av_free accepts null, for when the
        // buffer itself could not be had.
        av_free(buffer);
        return fail("out of memory");
    }
    AVFormatContext *mux = nullptr;
    if (avformat_alloc_output_context2(&mux, nullptr, f == ClipFormat::flac ? "flac" : "wav", nullptr) < 0)
        return fail("no muxer");
    w->mux_.reset(mux);
    mux->pb = w->io_.get();
    // Tells FFmpeg that pb belongs to the caller and is not to be closed with the muxer.
    mux->flags |= AVFMT_FLAG_CUSTOM_IO;

    const AVCodec *codec = avcodec_find_encoder(w->layout_.codec);
    if (!codec) return fail("no encoder");
    w->enc_.reset(avcodec_alloc_context3(codec));
    AVCodecContext *enc = w->enc_.get();
    if (!enc) return fail("out of memory");
    enc->sample_rate = rate;
    enc->sample_fmt = w->layout_.format;
    // One tick a frame, so that a timestamp is simply a count of frames.
    enc->time_base = AVRational{1, rate};
    av_channel_layout_default(&enc->ch_layout, channels);
    if (w->layout_.codec == AV_CODEC_ID_FLAC) {
        enc->bits_per_raw_sample = w->layout_.bits;
        // FFmpeg's encoder writes FLAC of more than 24 bits only when experimental features are
        // allowed.
        if (w->layout_.bits > 24) enc->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    }
    // Has to be set before the encoder opens, so that its headers land in the parameters copied to
    // the stream.
    if (mux->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int r = avcodec_open2(enc, codec, nullptr);
    if (r < 0) return fail(std::string("cannot encode ") + codec->name);
    AVStream *st = avformat_new_stream(mux, nullptr);
    if (!st || avcodec_parameters_from_context(st->codecpar, enc) < 0) return fail("out of memory");
    // Only a proposal: writing the header may change it, which is why drain rescales timestamps.
    st->time_base = enc->time_base;
    if (avformat_write_header(mux, nullptr) < 0) return fail("cannot start the file");

    // PCM encoders report 0, as they take any size; FLAC names a block size that every frame but
    // the last must have.
    w->frame_size_ = enc->frame_size > 0 ? enc->frame_size : 4096;
    w->frame_.reset(av_frame_alloc());
    w->packet_.reset(av_packet_alloc());
    if (!w->frame_ || !w->packet_) return fail("out of memory");
    AVFrame *fr = w->frame_.get();
    fr->format = enc->sample_fmt;
    fr->sample_rate = enc->sample_rate;
    fr->nb_samples = w->frame_size_;
    if (av_channel_layout_copy(&fr->ch_layout, &enc->ch_layout) < 0 || av_frame_get_buffer(fr, 0) < 0)
        return fail("out of memory");
    return w;
}

Status ClipWriter::append(const float *frames, int64_t n) {
    const int ch = enc_->ch_layout.nb_channels;
    const int bytes = av_get_bytes_per_sample(layout_.format);
    while (n > 0) {
        // The encoder may still hold a reference to the samples sent last; the frame then gets a
        // buffer of its own before it is overwritten.
        if (av_frame_make_writable(frame_.get()) < 0) return failure("out of memory");
        const int m = (int)std::min<int64_t>(n, frame_size_ - filled_);
        // Samples are interleaved: with 100 frames filled, two channels and 2 bytes each, writing
        // goes on at byte 400.
        uint8_t *dst = frame_->data[0] + (size_t)filled_ * ch * bytes;
        const size_t count = (size_t)m * ch;
        // Floats back into the clip's kind: the integers the recording held.
        for (size_t i = 0; i < count; i++) {
            // NaN and infinity turn into silence in the integer kinds; the float kind takes the
            // input unchanged.
            const double v = std::isfinite(frames[i]) ? frames[i] : 0.0;
            switch (layout_.format) {
                case AV_SAMPLE_FMT_U8:
                    // Unsigned samples centre on 128: 0.5 gives 64 + 128 = 192, and 1.0 is clamped
                    // from 128 to 127, giving 255.
                    dst[i] = (uint8_t)(std::clamp(std::lround(v * 128.0), -128L, 127L) + 128);
                    break;
                case AV_SAMPLE_FMT_S16:
                    reinterpret_cast<int16_t *>(dst)[i] = (int16_t)std::clamp(std::lround(v * 32768.0), -32768L, 32767L);
                    break;
                case AV_SAMPLE_FMT_S32:
                    if (layout_.bits == 32) {
                        // 1.0 scales to one more than an int32_t can hold, so the clamp is done in
                        // 64 bits before the cast.
                        reinterpret_cast<int32_t *>(dst)[i] =
                            (int32_t)std::clamp(std::llround(v * 2147483648.0), -2147483648LL, 2147483647LL);
                    } else {
                        const long q = std::clamp(std::lround(v * 8388608.0), -8388608L, 8388607L);
                        // FFmpeg expects 24 bits in the upper bytes: 0.5 gives 4194304, stored as
                        // 1073741824. The shift is unsigned because q may be negative.
                        reinterpret_cast<int32_t *>(dst)[i] = (int32_t)((uint32_t)q << 8);
                    }
                    break;
                default: reinterpret_cast<float *>(dst)[i] = frames[i]; break;
            }
        }
        frames += count;
        filled_ += m;
        n -= m;
        if (filled_ == frame_size_)
            if (Status s = send(false); !s) return s;
    }
    return {};
}

Status ClipWriter::send(bool last) {
    if (filled_ > 0) {
        frame_->nb_samples = filled_;
        frame_->pts = written_;
        written_ += filled_;
        filled_ = 0;
        if (avcodec_send_frame(enc_.get(), frame_.get()) < 0) return failure("cannot encode");
        // Back to the full size: av_frame_make_writable sizes a new buffer by this count, and
        // append fills up to frame_size_.
        frame_->nb_samples = frame_size_;
    }
    // A null frame tells the encoder that no more input comes, so that drain gets everything it
    // still holds.
    if (last && avcodec_send_frame(enc_.get(), nullptr) < 0) return failure("cannot encode");
    return drain();
}

Status ClipWriter::drain() {
    for (;;) {
        int r = avcodec_receive_packet(enc_.get(), packet_.get());
        // The encoder wants more input, or has given its last packet; neither is a failure.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
        if (r < 0) return failure("cannot encode");
        av_packet_rescale_ts(packet_.get(), enc_->time_base, mux_->streams[0]->time_base);
        packet_->stream_index = 0;
        r = av_write_frame(mux_.get(), packet_.get());
        // av_write_frame leaves the packet with the caller, so it is released before the result is
        // looked at.
        av_packet_unref(packet_.get());
        if (r < 0) return failure("cannot write a frame");
    }
}

// The order matters: the encoder's last packets, the trailer, which may seek back into the header,
// then the buffered bytes, and the commit only when no write failed.
Status ClipWriter::finish(const std::function<Status()> &before_rename) {
    if (Status s = send(true); !s) return s;
    if (av_write_trailer(mux_.get()) < 0) return failure("cannot end the file");
    avio_flush(io_.get());
    // avio_flush returns nothing, so a late write error shows only here; failure() then words it
    // from the errno.
    if (writer_.error) return failure("");
    return file_.commit(before_rename);
}

namespace {

// Stem "talk" and number 7 give "talk.0007.wav"; four digits are the least, not a limit.
std::string clip_name(const std::string &stem, size_t number, ClipFormat f) {
    char digits[24];
    snprintf(digits, sizeof digits, ".%04zu", number);
    return stem + digits + (f == ClipFormat::flac ? ".flac" : ".wav");
}

}  // namespace

// Segments wait in waiting_, move to open_ when their first frame comes, and are closed after
// their last. held_ keeps frames from base_ on, for segments that become known only after their
// audio has passed.
ClipCutter::ClipCutter(ClipPlan plan, std::string name, int rate, int channels, int bits)
    : plan_(std::move(plan)), name_(std::move(name)), rate_(rate), channels_(channels), bits_(bits) {}

ClipCutter::~ClipCutter() = default;

// The nearest frame: at 44100 Hz, 1001 ms is 44144.1 and gives 44144.
int64_t ClipCutter::frame_of(int64_t ms) const { return (int64_t)std::floor((double)ms * rate_ / 1000.0 + 0.5); }

// Just past the last frame held, and so the position of the next one to come. held_ counts
// samples, hence the division.
int64_t ClipCutter::held_end() const { return base_ + (int64_t)(held_.size() / (size_t)channels_); }

// A clip is listed in the manifest before it takes its name.
Status ClipCutter::close(Open &o) {
    // A segment may reach past the recording's end: if it ends at 5200 ms but 16000 Hz audio
    // stopped at frame 80000, the manifest says 5000.
    const int64_t t1 = std::min(o.segment.t1_ms, (int64_t)std::floor((double)o.written_to * 1000.0 / rate_ + 0.5));
    const std::string path = o.writer->path();
    const std::string line = "{\"file\":" + json_string(name_) + ",\"clip\":" +
                             json_string(path.substr(path.rfind('/') + 1)) + ",\"t0_ms\":" +
                             std::to_string(o.segment.t0_ms) + ",\"t1_ms\":" + std::to_string(t1) + "}\n";
    if (Status s = o.writer->finish([&] { return append_manifest_line(plan_.dir, line); }); !s) return s;
    manifest_ += line;
    return {};
}

Status ClipCutter::segment(const Segment &s) {
    const int64_t from = frame_of(s.t0_ms), to = frame_of(s.t1_ms);
    // A segment that rounds to no frames makes no clip. Segments must come in order of their
    // start, since open_due looks only at the front of the queue.
    if (to > from && from >= 0) waiting_.push_back({s, from, to, nullptr, 0});
    return open_due(held_end());
}

// Opens the clips whose first frame has come, before frames up to end are
// written: one clip open at a time, or a few where segments touch.
Status ClipCutter::open_due(int64_t end) {
    while (!waiting_.empty() && waiting_.front().from < end) {
        Open o = std::move(waiting_.front());
        waiting_.pop_front();
        std::string path = plan_.dir + "/" + clip_name(plan_.stem, ++number_, plan_.format);
        auto w = ClipWriter::open(path, plan_.format, rate_, channels_, bits_);
        if (!w) return Error{w.error()};
        o.writer = std::move(*w);
        // Frames before base_ are no longer held, so writing cannot begin earlier.
        o.written_to = std::max(o.from, base_);
        // What has come of it already.
        const int64_t have = std::min(o.to, held_end());
        if (have > o.written_to) {
            if (Status st = o.writer->append(held_.data() + (size_t)(o.written_to - base_) * channels_,
                                             have - o.written_to);
                !st)
                return st;
            o.written_to = have;
        }
        // The whole clip lay in held frames, so it is closed without entering open_.
        if (o.written_to >= o.to) {
            if (Status st = close(o); !st) return st;
        } else {
            open_.push_back(std::move(o));
        }
    }
    return {};
}

Status ClipCutter::frames(const float *x, size_t n) {
    const int64_t from = held_end(), to = from + (int64_t)n;
    // Comes before x joins held_, so a new clip takes only older frames from there and the loop
    // below adds its part of x once.
    if (Status s = open_due(to); !s) return s;
    for (auto it = open_.begin(); it != open_.end();) {
        // The part of this block the clip still lacks: for a block from 4096 to 8192 and a clip
        // from 5000 to 6000, frames 5000 to 6000, read from frame 904 of x.
        const int64_t a = std::max(from, it->written_to), b = std::min(to, it->to);
        if (b > a) {
            if (Status s = it->writer->append(x + (size_t)(a - from) * channels_, b - a); !s) return s;
            it->written_to = b;
        }
        if (it->written_to >= it->to) {
            if (Status s = close(*it); !s) return s;
            it = open_.erase(it);
        } else {
            ++it;
        }
    }
    // When frames are not kept, base_ alone moves on, so that held_end() still gives the next
    // block's position.
    if (keep_) held_.insert(held_.end(), x, x + n * (size_t)channels_);
    else base_ = to;
    return {};
}

void ClipCutter::forget_before(int64_t ms) {
    // Limited to what has come, so base_ cannot run ahead of the next frame.
    const int64_t frame = std::min(frame_of(ms), held_end());
    if (frame <= base_) return;
    // With 100000 samples held, a drop of 40000 waits and one of 50000 goes ahead. base_ moves
    // only with the erase, as it must name the first frame in held_.
    const size_t drop = (size_t)(frame - base_) * channels_;
    // Moved down in bulk, once the dead part outweighs the rest.
    if (drop < held_.size() / 2) return;
    held_.erase(held_.begin(), held_.begin() + (ptrdiff_t)drop);
    base_ = frame;
}

Status ClipCutter::finish() {
    // Clips that run to the recording's end.
    for (Open &o : open_)
        if (o.written_to > o.from)
            if (Status s = close(o); !s) return s;
    // Segments that start at or after the recording's end are still waiting and leave no clip.
    open_.clear();
    return {};
}

// Decodes the recording at path and cuts its segments in one pass. Reading and writing errors go
// to separate fields, and the manifest lists the clips completed before a failure.
ClipResult write_clips(const std::string &path, const std::string &name, const ClipPlan &plan,
                       const std::vector<Segment> &segments) {
    ClipResult result;
    quelt_core_source_options o;
    quelt_core_source_options_default(&o);
    o.name = name.c_str();
    qc::Source source(quelt_core_source_open_path(path.c_str(), &o));
    if (std::string e = qc::source_error(source); !e.empty()) {
        result.read_error = e;
        return result;
    }
    const int channels = quelt_core_source_channels(source.get());
    ClipCutter cutter(plan, name, quelt_core_source_rate(source.get()), channels, quelt_core_source_bits(source.get()));
    cutter.keep_frames(false);  // every segment is known before any frame comes
    for (const Segment &s : segments)
        if (Status st = cutter.segment(s); !st) {
            result.write_error = st.error();
            return result;
        }
    std::vector<float> buffer((size_t)4096 * channels);
    for (;;) {
        const long n = quelt_core_source_read(source.get(), buffer.data(), 4096, 0);
        if (n < 0) {
            // The cutter is not finished here, so clips still open are neither closed nor listed.
            result.read_error = qc::source_error(source);
            result.manifest = cutter.manifest();
            return result;
        }
        if (n == 0) break;
        if (Status st = cutter.frames(buffer.data(), (size_t)n); !st) {
            result.write_error = st.error();
            result.manifest = cutter.manifest();
            return result;
        }
    }
    if (Status st = cutter.finish(); !st) result.write_error = st.error();
    result.manifest = cutter.manifest();
    return result;
}
