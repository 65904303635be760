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
#include "decode.h"
#include "files.h"
#include "formats.h"
#include "manifest.h"

namespace {

// Writes through a descriptor at an offset of its own; the muxers seek
// back to fill in their headers' sizes.
struct FdWriter {
    int fd;
    int64_t pos = 0;
    int error = 0;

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
    int bits;               // for FLAC: bits of a sample
};

Layout clip_layout(ClipFormat f, const AVCodecContext &dec) {
    const AVSampleFormat packed = av_get_packed_sample_fmt(dec.sample_fmt);
    const int raw = dec.bits_per_raw_sample;
    if (f == ClipFormat::flac) {
        switch (packed) {
            case AV_SAMPLE_FMT_U8:
            case AV_SAMPLE_FMT_S16: return {AV_CODEC_ID_FLAC, AV_SAMPLE_FMT_S16, 16};
            case AV_SAMPLE_FMT_S32: return {AV_CODEC_ID_FLAC, AV_SAMPLE_FMT_S32, raw > 0 && raw <= 24 ? 24 : 32};
            default: return {AV_CODEC_ID_FLAC, AV_SAMPLE_FMT_S32, 24};  // floats: 24-bit integers
        }
    }
    switch (packed) {
        case AV_SAMPLE_FMT_U8: return {AV_CODEC_ID_PCM_U8, AV_SAMPLE_FMT_U8, 8};
        case AV_SAMPLE_FMT_S16: return {AV_CODEC_ID_PCM_S16LE, AV_SAMPLE_FMT_S16, 16};
        case AV_SAMPLE_FMT_S32:
            return raw > 0 && raw <= 24 ? Layout{AV_CODEC_ID_PCM_S24LE, AV_SAMPLE_FMT_S32, 24}
                                        : Layout{AV_CODEC_ID_PCM_S32LE, AV_SAMPLE_FMT_S32, 32};
        case AV_SAMPLE_FMT_S64: return {AV_CODEC_ID_PCM_S64LE, AV_SAMPLE_FMT_S64, 64};
        case AV_SAMPLE_FMT_DBL: return {AV_CODEC_ID_PCM_F64LE, AV_SAMPLE_FMT_DBL, 64};
        default: return {AV_CODEC_ID_PCM_F32LE, AV_SAMPLE_FMT_FLT, 32};
    }
}

// One sample of a decoded frame as a double in [-1, 1), for conversions
// between kinds.
double sample_value(const AVFrame &f, int c, int i) {
    const auto format = static_cast<AVSampleFormat>(f.format);
    const bool planar = av_sample_fmt_is_planar(format);
    const int ch = f.ch_layout.nb_channels;
    const uint8_t *base = planar ? f.extended_data[c] : f.extended_data[0];
    const size_t at = planar ? (size_t)i : (size_t)i * ch + c;
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8: return ((int)base[at] - 128) / 128.0;
        case AV_SAMPLE_FMT_S16: return reinterpret_cast<const int16_t *>(base)[at] / 32768.0;
        case AV_SAMPLE_FMT_S32: return reinterpret_cast<const int32_t *>(base)[at] / 2147483648.0;
        case AV_SAMPLE_FMT_S64: return (double)reinterpret_cast<const int64_t *>(base)[at] / 9223372036854775808.0;
        case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float *>(base)[at];
        case AV_SAMPLE_FMT_DBL: return reinterpret_cast<const double *>(base)[at];
        default: return 0;
    }
}

// A clip being written: a muxer and encoder over a file written whole.
class ClipWriter {
  public:
    static Expected<std::unique_ptr<ClipWriter>> open(const std::string &path, ClipFormat f,
                                                      const AVCodecContext &dec);
    // Appends samples [from, to) of a decoded frame.
    Status append(const AVFrame &frame, int from, int to);
    Status finish(const std::function<Status()> &before_rename);
    const std::string &path() const { return file_.target(); }

  private:
    ClipWriter(AtomicFile file) : file_(std::move(file)) {}
    Status send(bool last);
    Status drain();
    Status failure(const std::string &what) const;

    AtomicFile file_;
    FdWriter writer_{-1};
    av::Io io_;
    av::Output mux_;
    av::Codec enc_;
    av::Frame frame_;
    av::Packet packet_;
    AVSampleFormat source_format_ = AV_SAMPLE_FMT_NONE;
    Layout layout_{};
    int filled_ = 0, frame_size_ = 0;
    int64_t written_ = 0;
};

Status ClipWriter::failure(const std::string &what) const {
    if (writer_.error) return Error{"cannot write " + file_.target() + ": " + errno_text(writer_.error)};
    return Error{"cannot write " + file_.target() + ": " + what};
}

Expected<std::unique_ptr<ClipWriter>> ClipWriter::open(const std::string &path, ClipFormat f,
                                                       const AVCodecContext &dec) {
    Expected<AtomicFile> file = AtomicFile::create(path);
    if (!file) return Error{file.error()};
    std::unique_ptr<ClipWriter> w(new ClipWriter(std::move(*file)));
    auto fail = [&](const std::string &what) { return Error{w->failure(what).error()}; };
    w->writer_.fd = w->file_.fd();
    w->layout_ = clip_layout(f, dec);
    w->source_format_ = dec.sample_fmt;
    const int size = 1 << 16;
    auto *buffer = static_cast<unsigned char *>(av_malloc(size));
    if (buffer) w->io_.reset(avio_alloc_context(buffer, size, 1, &w->writer_, nullptr, FdWriter::write, FdWriter::seek));
    if (!w->io_) {
        av_free(buffer);
        return fail("out of memory");
    }
    AVFormatContext *mux = nullptr;
    if (avformat_alloc_output_context2(&mux, nullptr, f == ClipFormat::flac ? "flac" : "wav", nullptr) < 0)
        return fail("no muxer");
    w->mux_.reset(mux);
    mux->pb = w->io_.get();
    mux->flags |= AVFMT_FLAG_CUSTOM_IO;

    const AVCodec *codec = avcodec_find_encoder(w->layout_.codec);
    if (!codec) return fail("no encoder");
    w->enc_.reset(avcodec_alloc_context3(codec));
    AVCodecContext *enc = w->enc_.get();
    if (!enc) return fail("out of memory");
    enc->sample_rate = dec.sample_rate;
    enc->sample_fmt = w->layout_.format;
    enc->time_base = AVRational{1, dec.sample_rate};
    if (av_channel_layout_copy(&enc->ch_layout, &dec.ch_layout) < 0) return fail("out of memory");
    if (w->layout_.codec == AV_CODEC_ID_FLAC) {
        enc->bits_per_raw_sample = w->layout_.bits;
        if (w->layout_.bits > 24) enc->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    }
    if (mux->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int r = avcodec_open2(enc, codec, nullptr);
    if (r < 0) return fail(std::string("cannot encode ") + codec->name);
    AVStream *st = avformat_new_stream(mux, nullptr);
    if (!st || avcodec_parameters_from_context(st->codecpar, enc) < 0) return fail("out of memory");
    st->time_base = enc->time_base;
    if (avformat_write_header(mux, nullptr) < 0) return fail("cannot start the file");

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

Status ClipWriter::append(const AVFrame &frame, int from, int to) {
    const int ch = enc_->ch_layout.nb_channels;
    const bool same_kind = av_get_packed_sample_fmt(source_format_) == layout_.format;
    const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame.format));
    const int bytes = av_get_bytes_per_sample(layout_.format);
    while (from < to) {
        if (av_frame_make_writable(frame_.get()) < 0) return failure("out of memory");
        const int n = std::min(to - from, frame_size_ - filled_);
        uint8_t *dst = frame_->data[0] + (size_t)filled_ * ch * bytes;
        if (same_kind && !planar) {
            memcpy(dst, frame.extended_data[0] + (size_t)from * ch * bytes, (size_t)n * ch * bytes);
        } else if (same_kind) {
            for (int i = 0; i < n; i++)
                for (int c = 0; c < ch; c++)
                    memcpy(dst + ((size_t)i * ch + c) * bytes, frame.extended_data[c] + (size_t)(from + i) * bytes,
                           (size_t)bytes);
        } else {
            // Into the clip's integers: 8-bit samples shifted up, floats
            // rounded to 24 bits.
            for (int i = 0; i < n; i++)
                for (int c = 0; c < ch; c++) {
                    double v = sample_value(frame, c, from + i);
                    size_t at = (size_t)i * ch + c;
                    if (layout_.format == AV_SAMPLE_FMT_S16) {
                        reinterpret_cast<int16_t *>(dst)[at] = (int16_t)std::clamp(std::lround(v * 32768.0), -32768L, 32767L);
                    } else if (layout_.format == AV_SAMPLE_FMT_S32) {
                        long q = std::clamp(std::lround(v * 8388608.0), -8388608L, 8388607L);
                        reinterpret_cast<int32_t *>(dst)[at] = (int32_t)((uint32_t)q << 8);
                    } else {
                        reinterpret_cast<float *>(dst)[at] = (float)v;
                    }
                }
        }
        filled_ += n;
        from += n;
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
        frame_->nb_samples = frame_size_;
    }
    if (last && avcodec_send_frame(enc_.get(), nullptr) < 0) return failure("cannot encode");
    return drain();
}

Status ClipWriter::drain() {
    for (;;) {
        int r = avcodec_receive_packet(enc_.get(), packet_.get());
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
        if (r < 0) return failure("cannot encode");
        av_packet_rescale_ts(packet_.get(), enc_->time_base, mux_->streams[0]->time_base);
        packet_->stream_index = 0;
        r = av_write_frame(mux_.get(), packet_.get());
        av_packet_unref(packet_.get());
        if (r < 0) return failure("cannot write a frame");
    }
}

Status ClipWriter::finish(const std::function<Status()> &before_rename) {
    if (Status s = send(true); !s) return s;
    if (av_write_trailer(mux_.get()) < 0) return failure("cannot end the file");
    avio_flush(io_.get());
    if (writer_.error) return failure("");
    return file_.commit(before_rename);
}

std::string clip_name(const std::string &stem, size_t number, ClipFormat f) {
    char digits[24];
    snprintf(digits, sizeof digits, ".%04zu", number);
    return stem + digits + (f == ClipFormat::flac ? ".flac" : ".wav");
}

}  // namespace

ClipResult write_clips(int fd, const std::string &name, const ClipPlan &plan, const std::vector<Segment> &segments) {
    ClipResult result;
    Expected<Decoder> d = Decoder::open(fd, name);
    if (!d) {
        result.read_error = d.error();
        return result;
    }
    const int rate = d->sample_rate();
    struct Range {
        int64_t from, to;  // frames
        Segment segment;
    };
    std::vector<Range> ranges;
    for (const Segment &s : segments) {
        int64_t from = (int64_t)std::floor((double)s.t0_ms * rate / 1000.0 + 0.5);
        int64_t to = (int64_t)std::floor((double)s.t1_ms * rate / 1000.0 + 0.5);
        if (to > from && from >= 0) ranges.push_back({from, to, s});
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range &a, const Range &b) { return a.from < b.from; });

    struct Open {
        Range range;
        std::unique_ptr<ClipWriter> writer;
        int64_t end = 0;  // the last frame written, plus one
    };
    std::vector<Open> open;
    size_t next = 0, number = 0;
    int64_t pos = 0;
    std::string error;
    // A clip is listed in the manifest before it takes its name.
    auto close_clip = [&](Open &o) {
        const int64_t t1 = std::min(o.range.segment.t1_ms, (int64_t)std::floor((double)o.end * 1000.0 / rate + 0.5));
        const std::string line = "{\"file\":" + json_string(name) + ",\"clip\":" +
                                 json_string(o.writer->path().substr(o.writer->path().rfind('/') + 1)) +
                                 ",\"t0_ms\":" + std::to_string(o.range.segment.t0_ms) +
                                 ",\"t1_ms\":" + std::to_string(t1) + "}\n";
        if (Status s = o.writer->finish([&] { return append_manifest_line(plan.dir, line); }); !s) {
            error = s.error();
            return;
        }
        result.manifest += line;
    };
    Status st = d->run([&](const AVFrame &f) {
        const int64_t end = pos + f.nb_samples;
        while (next < ranges.size() && ranges[next].from < end) {
            std::string path = plan.dir + "/" + clip_name(plan.stem, ++number, plan.format);
            auto w = ClipWriter::open(path, plan.format, d->codec());
            if (!w) {
                error = w.error();
                return false;
            }
            open.push_back({ranges[next++], std::move(*w), 0});
        }
        for (auto it = open.begin(); it != open.end();) {
            int64_t a = std::max(pos, it->range.from), b = std::min(end, it->range.to);
            if (b > a) {
                if (Status s = it->writer->append(f, (int)(a - pos), (int)(b - pos)); !s) {
                    error = s.error();
                    return false;
                }
                it->end = b;
            }
            if (it->range.to <= end) {
                close_clip(*it);
                if (!error.empty()) return false;
                it = open.erase(it);
            } else {
                ++it;
            }
        }
        pos = end;
        return true;
    });
    if (!st && error.empty()) {
        result.read_error = st.error();
        return result;
    }
    // Clips that run to the recording's end.
    for (Open &o : open) {
        if (!error.empty()) break;
        if (o.end > o.range.from) close_clip(o);
    }
    result.write_error = error;
    return result;
}
