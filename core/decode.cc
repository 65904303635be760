// SPDX-License-Identifier: MIT
#include "decode.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <soxr.h>

#include "av.h"
#include "deadline.h"
#include "fd.h"
#include "headers.h"

namespace {

struct SoxrDelete {
    void operator()(soxr_t s) const { soxr_delete(s); }
};
using SoxrPtr = std::unique_ptr<soxr, SoxrDelete>;

std::string av_error(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = "";
    av_strerror(code, text, sizeof text);
    return text;
}

// Reads through a descriptor at an offset of its own, so that the file's
// own offset is never relied upon, and no further than end: for the WAV
// family, the end of the data chunk, past which FFmpeg would scan whatever
// follows for more chunks.
struct FdReader {
    int fd;
    int64_t end = 0;
    int64_t pos = 0;

    static int read(void *opaque, uint8_t *buf, int size) {
        auto *r = static_cast<FdReader *>(opaque);
        if (r->pos >= r->end) return AVERROR_EOF;
        size = (int)std::min<int64_t>(size, r->end - r->pos);
        for (;;) {
            ssize_t n = pread(r->fd, buf, (size_t)size, r->pos);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return AVERROR(errno);
            if (n == 0) return AVERROR_EOF;
            r->pos += n;
            return (int)n;
        }
    }

    static int64_t seek(void *opaque, int64_t offset, int whence) {
        auto *r = static_cast<FdReader *>(opaque);
        switch (whence & ~AVSEEK_FORCE) {
            case AVSEEK_SIZE: return r->end;
            case SEEK_SET: r->pos = offset; break;
            case SEEK_CUR: r->pos += offset; break;
            case SEEK_END: r->pos = r->end + offset; break;
            default: return AVERROR(EINVAL);
        }
        return r->pos;
    }
};

// Reads a pipe as it fills; a signal that sets stop ends it.
struct PipeReader {
    int fd;
    const volatile int *stop;

    static int read(void *opaque, uint8_t *buf, int size) {
        auto *r = static_cast<PipeReader *>(opaque);
        for (;;) {
            if (r->stop && *r->stop) return AVERROR_EXIT;
            ssize_t n = ::read(r->fd, buf, (size_t)size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return AVERROR(errno);
            if (n == 0) return AVERROR_EOF;
            return (int)n;
        }
    }
};

// The most FFmpeg may allocate at once: a header that claims gigabytes
// (a LIST chunk of 2 GB) fails at once instead of being allocated and
// zeroed. Far above what any decoder's frame or packet needs.
const size_t k_max_alloc = size_t{128} << 20;

// What a WAV-family header says of the data, read once a file.
struct WavHeader {
    enum Kind { none, riff, w64 } kind = none;
    WavData data;
};

WavHeader wav_header(int fd, uint64_t file_size) {
    WavHeader h;
    const FdBytes bytes(fd, file_size);
    if (riff_data(bytes, &h.data)) h.kind = WavHeader::riff;
    else if (w64_data(bytes, &h.data)) h.kind = WavHeader::w64;
    return h;
}

// Where FFmpeg's reading of a file ends: the data chunk's end for the WAV
// family, else the file's end.
int64_t read_end(const WavHeader &h, uint64_t file_size) {
    const WavData &w = h.data;
    if (h.kind != WavHeader::none && w.size >= 0 && w.offset + (uint64_t)w.size < file_size)
        return (int64_t)(w.offset + (uint64_t)w.size);
    return (int64_t)file_size;
}

// A file's time: generous against its size, since the decoders run at
// hundreds of times real time, yet bounded whatever the file holds.
struct Deadline {
    double seconds = 0;
    std::chrono::steady_clock::time_point at;

    explicit Deadline(uint64_t file_size)
        : seconds(decoding_seconds(file_size)),
          at(std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds))) {}
    bool passed() const { return std::chrono::steady_clock::now() > at; }
    static int passed_callback(void *d) { return static_cast<const Deadline *>(d)->passed(); }
    std::string message() const { return gave_up_after(seconds); }
};

void cap_allocations() {
    static const bool capped = (av_max_alloc(k_max_alloc), true);
    (void)capped;
}

av::Io open_io(void *reader, int (*read)(void *, uint8_t *, int), int64_t (*seek)(void *, int64_t, int)) {
    cap_allocations();
    const int size = 1 << 16;
    auto *buffer = static_cast<unsigned char *>(av_malloc(size));
    if (!buffer) return nullptr;
    AVIOContext *io = avio_alloc_context(buffer, size, 0, reader, read, nullptr, seek);
    if (!io) av_free(buffer);
    return av::Io(io);
}

av::Io open_io(FdReader *reader) { return open_io(reader, FdReader::read, FdReader::seek); }

// A recording is one file: a playlist or a reference inside it (HLS,
// concat, external data) opens nothing else, neither on this machine nor on
// the network, where it could wait for as long as a connection takes.
int refuse_nested_open(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **) {
    return AVERROR(EPERM);
}

// Opens the container; the format context reads through io, and gives up
// once the deadline has passed.
Expected<av::Input> open_format(AVIOContext *io, const std::string &name, const Deadline *deadline = nullptr) {
    AVFormatContext *f = avformat_alloc_context();
    if (!f) return Error{"out of memory"};
    f->pb = io;
    f->flags |= AVFMT_FLAG_CUSTOM_IO;
    f->io_open = refuse_nested_open;
    if (deadline) f->interrupt_callback = {Deadline::passed_callback, const_cast<Deadline *>(deadline)};
    int r = avformat_open_input(&f, name.c_str(), nullptr, nullptr);
    if (r < 0) return Error{av_error(r)};  // f is freed on failure
    return av::Input(f);
}

// Clearly short: by more than 2 %, and by more than the 50 ms that codec
// delays can account for.
bool clearly_short(double stated, double held, double per_second) {
    double missing = stated - held;
    return missing > stated * 0.02 && missing > per_second * 0.05;
}

}  // namespace

void set_decoder_log(bool verbose) { av_log_set_level(verbose ? AV_LOG_INFO : AV_LOG_QUIET); }

bool is_audio(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    FdReader reader{fd, read_end(wav_header(fd, (uint64_t)st.st_size), (uint64_t)st.st_size)};
    av::Io io = open_io(&reader);
    if (!io) return false;
    Expected<av::Input> f = open_format(io.get(), "");
    if (!f) return false;
    for (unsigned i = 0; i < (*f)->nb_streams; i++)
        if ((*f)->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return true;
    return false;
}

struct Decoder::State {
    FdReader reader;
    PipeReader pipe{-1, nullptr};
    bool live = false;  // no deadline: the stream lasts as long as it does
    const volatile int *stop = nullptr;
    Fd owned_fd;
    int fd = -1;
    int header_kind = 0;  // WavHeader::Kind
    av::Io io;  // declared first: freed after the contexts that use it
    av::Input format;
    av::Codec codec;
    int stream = -1;
    uint64_t file_size = 0;
    WavData wav;          // for WAV and W64 files
    bool wav_header = false;
    int64_t stated_frames = -1;
    int64_t length_hint = -1;  // frames, however FFmpeg came by it
    Deadline deadline{0};

    static int interrupted(void *state);
    std::string unreadable(const std::string &why) const;
};

Decoder::Decoder(std::unique_ptr<State> s) : s_(std::move(s)) {}
Decoder::Decoder(Decoder &&) noexcept = default;
Decoder::~Decoder() = default;

namespace {

// Whether a live stream's reading is to end.
int live_interrupted(void *stop) { return *static_cast<const volatile int *>(stop) != 0; }

// Protocols a URL may use; never "file", so no stream opens local files.
const char k_network_protocols[] = "udp,rtp,srtp,tcp,tls,http,https,httpproxy,rtsp,crypto,data";

}  // namespace

Expected<Decoder> Decoder::open_live(const std::string &source, const RawPcm &raw, const volatile int *stop) {
    cap_allocations();
    const bool is_stdin = source == "-", is_url = source.find("://") != std::string::npos;
    auto s = std::make_unique<State>();
    s->live = is_stdin || is_url;
    if (!s->live) {  // a file: as any recording, though stopped by the signal too
        Fd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return Error{errno_text(errno)};
        if (!raw.format.empty()) return Error{"headerless PCM is read from standard input or a URL, not from a file"};
        Expected<Decoder> d = open(fd.get(), source);
        if (!d) return d;
        d->s_->owned_fd = std::move(fd);
        d->s_->stop = stop;
        d->s_->format->interrupt_callback = {State::interrupted, d->s_.get()};
        return d;
    }
    AVFormatContext *f = avformat_alloc_context();
    if (!f) return Error{"out of memory"};
    s->stop = stop;
    f->interrupt_callback = {live_interrupted, const_cast<int *>(stop)};
    if (is_stdin) {
        s->pipe = {STDIN_FILENO, stop};
        s->io = open_io(&s->pipe, PipeReader::read, nullptr);
        if (!s->io) {
            avformat_free_context(f);
            return Error{"out of memory"};
        }
        f->pb = s->io.get();
        f->flags |= AVFMT_FLAG_CUSTOM_IO;
        f->io_open = refuse_nested_open;
    }
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", k_network_protocols, 0);
    const AVInputFormat *format = nullptr;
    if (!raw.format.empty()) {
        format = av_find_input_format(raw.format.c_str());
        if (!format) {
            avformat_free_context(f);
            av_dict_free(&options);
            return Error{"FFmpeg has no raw format " + raw.format};
        }
        AVChannelLayout layout;
        av_channel_layout_default(&layout, raw.channels);
        char text[64] = "";
        av_channel_layout_describe(&layout, text, sizeof text);
        av_dict_set_int(&options, "sample_rate", raw.rate, 0);
        av_dict_set(&options, "ch_layout", text, 0);
    }
    int r = avformat_open_input(&f, is_stdin ? "pipe:" : source.c_str(), format, &options);
    av_dict_free(&options);
    if (r < 0) return Error{r == AVERROR_EXIT ? "stopped before any audio came" : "cannot open it (" + av_error(r) + ")"};
    s->format.reset(f);
    return finish_open(std::move(s));
}

int Decoder::State::interrupted(void *state) {
    auto *s = static_cast<const State *>(state);
    return (s->stop && *s->stop) || (!s->live && s->deadline.passed());
}

Expected<Decoder> Decoder::open(int fd, const std::string &name) {
    auto s = std::make_unique<State>();
    s->reader.fd = fd;
    struct stat st;
    if (fstat(fd, &st) != 0) return Error{errno_text(errno)};
    s->file_size = (uint64_t)st.st_size;
    const WavHeader header = wav_header(fd, s->file_size);
    s->reader.end = read_end(header, s->file_size);
    s->deadline = Deadline(s->file_size);
    s->io = open_io(&s->reader);
    if (!s->io) return Error{"out of memory"};
    s->header_kind = header.kind;
    s->wav = header.data;
    s->fd = fd;
    Expected<av::Input> f = open_format(s->io.get(), name, &s->deadline);
    if (!f) return Error{s->unreadable(f.error())};
    s->format = std::move(*f);
    return finish_open(std::move(s));
}

std::string Decoder::State::unreadable(const std::string &why) const {
    if (!live && deadline.passed()) return deadline.message();
    if (!live && mp4_index_missing(FdBytes(fd, file_size))) return "incomplete file: its index is missing";
    return "not audio that can be read (" + why + ")";
}

Expected<Decoder> Decoder::finish_open(std::unique_ptr<State> s) {
    AVFormatContext *fc = s->format.get();
    int r = avformat_find_stream_info(fc, nullptr);
    if (r < 0) return Error{s->unreadable(av_error(r))};
    for (unsigned i = 0; i < fc->nb_streams; i++) {
        if (s->stream < 0 && fc->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) s->stream = (int)i;
        else fc->streams[i]->discard = AVDISCARD_ALL;
    }
    if (s->stream < 0) return Error{"no audio stream in it"};
    AVStream *stream = fc->streams[s->stream];
    const AVCodec *decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder) return Error{std::string("no decoder for its ") + avcodec_get_name(stream->codecpar->codec_id) + " audio"};
    s->codec.reset(avcodec_alloc_context3(decoder));
    if (!s->codec) return Error{"out of memory"};
    if ((r = avcodec_parameters_to_context(s->codec.get(), stream->codecpar)) < 0 ||
        (r = avcodec_open2(s->codec.get(), decoder, nullptr)) < 0)
        return Error{std::string("cannot decode its ") + decoder->name + " audio (" + av_error(r) + ")"};
    const AVCodecContext *c = s->codec.get();
    if (c->ch_layout.nb_channels < 1 || c->ch_layout.nb_channels > 1024 || c->sample_rate < 1000 ||
        c->sample_rate > 768000)
        return Error{"unusable stream (" + std::to_string(c->ch_layout.nb_channels) + " channels at " +
                     std::to_string(c->sample_rate) + " Hz)"};

    // The length that the container states, where it states one: the data
    // size of a WAV or W64 file (read here: FFmpeg trims it to the file),
    // else the stream's duration unless FFmpeg only estimated it from the
    // bitrate. An Ogg stream's length is measured from its last page, so
    // it never states more than is there.
    const AVRational per_frame{1, c->sample_rate};
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        s->length_hint = av_rescale_q(stream->duration, stream->time_base, per_frame);
    else if (fc->duration != AV_NOPTS_VALUE && fc->duration > 0)
        s->length_hint = av_rescale_q(fc->duration, AV_TIME_BASE_Q, per_frame);
    std::string format = fc->iformat->name;
    if (format == "wav" || format == "w64")
        s->wav_header = s->header_kind == (format == "wav" ? WavHeader::riff : WavHeader::w64);
    else if (format != "ogg" && fc->duration_estimation_method == AVFMT_DURATION_FROM_STREAM)
        s->stated_frames = s->length_hint;
    return Decoder(std::move(s));
}

int Decoder::sample_rate() const { return s_->codec->sample_rate; }

int64_t Decoder::stated_frames() const {
    if (!s_->wav_header) return s_->stated_frames;
    // What the data chunk holds of what it states, in whole frames.
    const WavData &w = s_->wav;
    const int align = s_->format->streams[s_->stream]->codecpar->block_align;
    const uint64_t held = s_->file_size > w.offset ? s_->file_size - w.offset : 0;
    const uint64_t bytes = w.size < 0 ? held : std::min<uint64_t>((uint64_t)w.size, held);
    const int frame_size = s_->format->streams[s_->stream]->codecpar->frame_size;
    if (align <= 0) return -1;
    // Block-coded kinds (ADPCM) hold frame_size frames a block.
    return (int64_t)(bytes / (uint64_t)align) * (frame_size > 0 ? frame_size : 1);
}
int64_t Decoder::length_hint() const { return s_->length_hint; }
uint64_t Decoder::file_size() const { return s_->file_size; }
const AVCodecContext &Decoder::codec() const { return *s_->codec; }

Status Decoder::run(const std::function<bool(const AVFrame &)> &fn) {
    av::Packet packet(av_packet_alloc());
    av::Frame frame(av_frame_alloc());
    if (!packet || !frame) return Error{"out of memory"};
    AVCodecContext *c = s_->codec.get();
    bool stopped = false;
    auto drain = [&]() -> Status {
        for (;;) {
            int r = avcodec_receive_frame(c, frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
            if (r == AVERROR(ENOMEM)) return Error{"out of memory"};
            if (r < 0) continue;  // a damaged frame: skipped
            bool go_on = fn(*frame);
            av_frame_unref(frame.get());
            if (!go_on) {
                stopped = true;
                return {};
            }
        }
    };
    const bool timed = !s_->live;
    for (;;) {
        if (s_->stop && *s_->stop) break;  // as at the stream's end
        if (timed && s_->deadline.passed()) return Error{s_->deadline.message()};
        int r = av_read_frame(s_->format.get(), packet.get());
        if (r == AVERROR(EAGAIN)) continue;
        if (r == AVERROR(ENOMEM)) return Error{"out of memory"};
        if (r == AVERROR(EIO)) return Error{"cannot read it (" + av_error(r) + ")"};
        if (r < 0) break;  // its end, or damage past which nothing can be read
        if (packet->stream_index == s_->stream) {
            r = avcodec_send_packet(c, packet.get());
            if (r == AVERROR(ENOMEM)) return Error{"out of memory"};
        }
        av_packet_unref(packet.get());
        if (Status st = drain(); !st) return st;
        if (stopped) return {};
    }
    if (timed && s_->deadline.passed()) return Error{s_->deadline.message()};
    avcodec_send_packet(c, nullptr);
    return drain();
}

std::string Decoder::truncation(int64_t frames) const {
    if (s_->wav_header) {
        const WavData &w = s_->wav;
        if (w.size < 0 || w.offset + (uint64_t)w.size <= s_->file_size) return "";
        int64_t held = s_->file_size > w.offset ? (int64_t)(s_->file_size - w.offset) : 0;
        if (!clearly_short((double)w.size, (double)held, w.byte_rate)) return "";
        return "truncated: " + std::to_string(held) + " of the " + std::to_string(w.size) +
               " bytes of audio that its header announces";
    }
    if (s_->stated_frames <= 0 || !clearly_short((double)s_->stated_frames, (double)frames, sample_rate())) return "";
    return "truncated: " + std::to_string(frames) + " of the " + std::to_string(s_->stated_frames) +
           " frames that its header announces";
}

namespace {

// The first channel plus the others, in order, divided by their count.
template <class T, class Convert>
void mix_packed(const T *p, size_t frames, int ch, Convert convert, float *out) {
    for (size_t i = 0; i < frames; i++) {
        float sum = convert(p[i * (size_t)ch]);
        for (int c = 1; c < ch; c++) sum += convert(p[i * (size_t)ch + (size_t)c]);
        out[i] = sum;
    }
    if (ch > 1)
        for (size_t i = 0; i < frames; i++) out[i] /= (float)ch;
}

template <class T, class Convert>
void mix(const AVFrame &f, bool planar, Convert convert, float *out) {
    const int ch = f.ch_layout.nb_channels, n = f.nb_samples;
    if (planar) {
        const T *first = reinterpret_cast<const T *>(f.extended_data[0]);
        for (int i = 0; i < n; i++) out[i] = convert(first[i]);
        for (int c = 1; c < ch; c++) {
            const T *p = reinterpret_cast<const T *>(f.extended_data[c]);
            for (int i = 0; i < n; i++) out[i] += convert(p[i]);
        }
        if (ch > 1)
            for (int i = 0; i < n; i++) out[i] /= (float)ch;
    } else {
        mix_packed(reinterpret_cast<const T *>(f.extended_data[0]), (size_t)n, ch, convert, out);
    }
}

// The mono mix of a frame's samples, as floats.
void mix_to_mono(const AVFrame &f, std::vector<float> *out) {
    out->resize((size_t)f.nb_samples);
    float *o = out->data();
    const auto format = static_cast<AVSampleFormat>(f.format);
    const bool planar = av_sample_fmt_is_planar(format);
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8:
            mix<uint8_t>(f, planar, [](uint8_t v) { return (float)((int)v - 128) * (1.0f / 128.0f); }, o);
            break;
        case AV_SAMPLE_FMT_S16:
            mix<int16_t>(f, planar, [](int16_t v) { return (float)v * (1.0f / 32768.0f); }, o);
            break;
        case AV_SAMPLE_FMT_S32:
            mix<int32_t>(f, planar, [](int32_t v) { return (float)v * (1.0f / 2147483648.0f); }, o);
            break;
        case AV_SAMPLE_FMT_S64:
            mix<int64_t>(f, planar, [](int64_t v) { return (float)v * (1.0f / 9223372036854775808.0f); }, o);
            break;
        case AV_SAMPLE_FMT_FLT: mix<float>(f, planar, [](float v) { return v; }, o); break;
        case AV_SAMPLE_FMT_DBL: mix<double>(f, planar, [](double v) { return (float)v; }, o); break;
        default: out->clear(); break;
    }
}

const std::string k_too_long =
    "longer than the " + std::to_string(INT_MAX) + " samples (37 hours) that one request can take";

}  // namespace

// soxr HQ from the file's rate to 16 kHz, one channel of floats.
class Resampler {
  public:
    explicit Resampler(int rate) : ratio_(16000.0 / rate) {
        if (rate == 16000) return;
        soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_error_t error = nullptr;
        s_.reset(soxr_create(rate, 16000, 1, &error, &io, &q, nullptr));
        failed_ = !s_;
    }
    bool failed() const { return failed_; }

    // Appends what the input gives; no input drains the resampler.
    bool process(const float *in, size_t n, std::vector<float> *out) {
        if (!s_) {
            out->insert(out->end(), in, in + n);
            return true;
        }
        const bool drain = in == nullptr;
        do {
            size_t room = (size_t)((double)n * ratio_) + 1024, done_in = 0, done_out = 0;
            size_t at = out->size();
            out->resize(at + room);
            if (soxr_process(s_.get(), in, n, &done_in, out->data() + at, room, &done_out) != nullptr) return false;
            out->resize(at + done_out);
            if (drain) {
                if (done_out == 0) return true;
                continue;
            }
            in += done_in;
            n -= done_in;
        } while (n > 0 || drain);
        return true;
    }

  private:
    SoxrPtr s_;
    double ratio_;
    bool failed_ = false;
};

Mono16k::Mono16k(int rate) : rate_(rate), resampler_(std::make_unique<Resampler>(rate)) {}
Mono16k::~Mono16k() = default;
Status Mono16k::status() const {
    if (resampler_->failed()) return Error{"cannot resample from " + std::to_string(rate_) + " Hz"};
    return {};
}

Status Mono16k::add(const AVFrame &f, std::vector<float> *out) {
    if (f.sample_rate != rate_) return Error{"its sample rate changes within the stream"};
    mix_to_mono(f, &mono_);
    if (mono_.size() != (size_t)f.nb_samples) return Error{"its samples are in a layout that cannot be read"};
    if (!resampler_->process(mono_.data(), mono_.size(), out)) return Error{"cannot resample it"};
    return {};
}

Status Mono16k::add_mono(const float *samples, size_t n, std::vector<float> *out) {
    if (!resampler_->process(samples, n, out)) return Error{"cannot resample it"};
    return {};
}

std::vector<float> mix_interleaved(const float *samples, size_t frames, int channels) {
    std::vector<float> out(frames);
    mix_packed(samples, frames, channels, [](float v) { return v; }, out.data());
    return out;
}

std::vector<float> mix_interleaved(const int16_t *samples, size_t frames, int channels) {
    std::vector<float> out(frames);
    mix_packed(samples, frames, channels, [](int16_t v) { return (float)v * (1.0f / 32768.0f); }, out.data());
    return out;
}

Status Mono16k::flush(std::vector<float> *out) {
    if (!resampler_->process(nullptr, 0, out)) return Error{"cannot resample it"};
    return {};
}

Expected<Audio> decode_mono16k(int fd, const std::string &name) {
    Expected<Decoder> d = Decoder::open(fd, name);
    if (!d) return Error{d.error()};
    const int rate = d->sample_rate();
    Mono16k mono(rate);
    if (Status st = mono.status(); !st) return Error{st.error()};
    // A stated length over the limit is refused before any work.
    if ((double)d->stated_frames() * 16000 / rate > (double)INT_MAX) return Error{k_too_long};
    Audio a;
    // One allocation for the whole recording, where its length is known;
    // no more than its bytes could hold, whatever a header claims, and no
    // more than the limit.
    const double expected = (double)d->length_hint() * 16000 / rate;
    if (expected > 0)
        a.samples.reserve((size_t)std::min({expected, (double)d->file_size() * 32, (double)INT_MAX}) + 4096);
    int64_t frames = 0;
    std::string problem;
    Status st = d->run([&](const AVFrame &f) {
        if (Status added = mono.add(f, &a.samples); !added) {
            problem = added.error();
            return false;
        }
        frames += f.nb_samples;
        if (a.samples.size() > (size_t)INT_MAX) {
            problem = k_too_long;
            return false;
        }
        return true;
    });
    if (!st) return Error{st.error()};
    if (!problem.empty()) return Error{problem};
    if (Status flushed = mono.flush(&a.samples); !flushed) return Error{flushed.error()};
    if (frames == 0 || a.samples.empty()) return Error{"no audio in it"};
    if (a.samples.size() > (size_t)INT_MAX)
        return Error{k_too_long};
    if (std::string cut = d->truncation(frames); !cut.empty()) return Error{cut};
    a.seconds = (double)frames / rate;
    return a;
}
