// SPDX-License-Identifier: MIT
#include "decode.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "av.h"
#include "deadline.h"
#include "fd.h"
#include "headers.h"
#include "setting_checks.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string av_error(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = "";
    av_strerror(code, text, sizeof text);
    return text;
}

// The most FFmpeg may allocate at once: a header that claims gigabytes
// (a LIST chunk of 2 GB) fails at once instead of being allocated and
// zeroed. Far above what any decoder's frame or packet needs.
const size_t k_max_alloc = size_t{128} << 20;

void cap_allocations() {
    static const bool capped = (av_max_alloc(k_max_alloc), true);
    (void)capped;
}

// What a WAV-family header says of the data, read once a file.
struct WavHeader {
    enum Kind { none, riff, w64 } kind = none;
    WavData data;
};

WavHeader wav_header(const Bytes &b) {
    WavHeader h;
    if (riff_data(b, &h.data)) h.kind = WavHeader::riff;
    else if (w64_data(b, &h.data)) h.kind = WavHeader::w64;
    return h;
}

// Where FFmpeg's reading of a file ends: the data chunk's end for the WAV
// family, past which it would scan whatever follows for more chunks; else
// the file's end.
int64_t read_end(const WavHeader &h, uint64_t file_size) {
    const WavData &w = h.data;
    if (h.kind != WavHeader::none && w.size >= 0 && w.offset + (uint64_t)w.size < file_size)
        return (int64_t)(w.offset + (uint64_t)w.size);
    return (int64_t)file_size;
}

// A file's bytes as FFmpeg reads them: at an offset of the reader's own,
// and no further than end.
struct FileReader {
    std::shared_ptr<const Bytes> bytes;
    int64_t end = 0;
    int64_t pos = 0;

    static int read(void *opaque, uint8_t *buf, int size) {
        auto *r = static_cast<FileReader *>(opaque);
        if (r->pos >= r->end) return AVERROR_EOF;
        size = (int)std::min<int64_t>(size, r->end - r->pos);
        long n = r->bytes->read_at((uint64_t)r->pos, buf, (size_t)size);
        if (n < 0) return AVERROR(errno ? errno : EIO);
        if (n == 0) return AVERROR_EOF;
        r->pos += n;
        return (int)n;
    }

    static int64_t seek(void *opaque, int64_t offset, int whence) {
        auto *r = static_cast<FileReader *>(opaque);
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

// The caller's stop flag, which a signal handler or another thread sets.
bool stop_flag_set(const volatile int *stop) {
    return stop && __atomic_load_n(const_cast<const int *>(stop), __ATOMIC_RELAXED) != 0;
}

// A stream's bytes as they arrive: from a descriptor, waited for in slices
// so that the stop flag and the idle timeout are seen, or from a callback.
struct StreamReader {
    StreamInput in;
    const volatile int *stop = nullptr;
    double idle_timeout_s = 0;
    bool timed_out = false;
    // Its first bytes, for the header walks, and how many came in all.
    std::vector<unsigned char> head;
    uint64_t total = 0;
    // What of head is still to be handed on, and where the reading ends
    // (a WAV's data chunk read as raw samples); -1: at the stream's end.
    size_t replay = 0;
    int64_t end = -1;
    size_t first_at = 0;  // of in.first

    bool stopped() const { return stop_flag_set(stop); }

    static int read(void *opaque, uint8_t *buf, int size) {
        auto *r = static_cast<StreamReader *>(opaque);
        // What was read ahead comes first, no further than the data's end.
        const size_t head_end = r->end >= 0 ? std::min(r->head.size(), (size_t)r->end) : r->head.size();
        if (r->replay < head_end) {
            const size_t n = std::min((size_t)size, head_end - r->replay);
            memcpy(buf, r->head.data() + r->replay, n);
            r->replay += n;
            return (int)n;
        }
        if (r->end >= 0 && r->total >= (uint64_t)r->end) return AVERROR_EOF;
        if (r->end >= 0) size = (int)std::min<uint64_t>((uint64_t)size, (uint64_t)r->end - r->total);
        const int n = r->read_some(buf, size);
        if (n > 0) r->keep(buf, (size_t)n);
        r->replay = r->head.size();
        return n;
    }

    void keep(const uint8_t *buf, size_t n) {
        head.insert(head.end(), buf, buf + std::min(n, k_head - std::min(k_head, head.size())));
        total += n;
    }

    // Reads a WAV header as it comes: true once it is read whole, with what
    // it says; false at once for a stream of another kind.
    bool peek_wav(WavData *w) {
        unsigned char buf[4096];
        while (head.size() < k_head) {
            if (head.size() >= 12 && (memcmp(head.data(), "RIFF", 4) != 0 || memcmp(head.data() + 8, "WAVE", 4) != 0))
                return false;
            if (head.size() >= 12 && riff_data(MemoryBytes(head.data(), head.size()), w)) return true;
            const size_t want = std::min(sizeof buf, head.size() < 12 ? 12 - head.size() : sizeof buf);
            const int n = read_some(buf, (int)want);
            if (n <= 0) return false;
            keep(buf, (size_t)n);
        }
        return false;
    }

    static constexpr size_t k_head = 1 << 16;

    int read_some(uint8_t *buf, int size) {
        if (stopped()) return AVERROR_EXIT;
        if (in.read) {
            long n = in.read(buf, (size_t)size);
            if (n < 0) return AVERROR(EIO);
            if (n == 0) return stopped() ? AVERROR_EXIT : AVERROR_EOF;
            return (int)std::min<long>(n, size);
        }
        if (first_at < in.first.size()) {
            const size_t n = std::min((size_t)size, in.first.size() - first_at);
            memcpy(buf, in.first.data() + first_at, n);
            first_at += n;
            return (int)n;
        }
        const Clock::time_point since = Clock::now();
        for (;;) {
            if (stopped()) return AVERROR_EXIT;
            if (idle_timeout_s > 0 &&
                std::chrono::duration<double>(Clock::now() - since).count() >= idle_timeout_s) {
                timed_out = true;
                return AVERROR(ETIMEDOUT);
            }
            struct pollfd p = {in.fd, POLLIN, 0};
            int ready = poll(&p, 1, 100);
            if (ready < 0 && errno != EINTR) return AVERROR(errno);
            if (ready <= 0) continue;
            ssize_t n = ::read(in.fd, buf, (size_t)size);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) return AVERROR(errno);
            if (n == 0) return AVERROR_EOF;
            return (int)n;
        }
    }
};

av::Io open_io(void *reader, int (*read)(void *, uint8_t *, int), int64_t (*seek)(void *, int64_t, int), int size) {
    cap_allocations();
    auto *buffer = static_cast<unsigned char *>(av_malloc((size_t)size));
    if (!buffer) return nullptr;
    AVIOContext *io = avio_alloc_context(buffer, size, 0, reader, read, nullptr, seek);
    if (!io) av_free(buffer);
    return av::Io(io);
}

// A recording is one file: a playlist or a reference inside it (HLS,
// concat, external data) opens nothing else, neither on this machine nor on
// the network, where it could wait for as long as a connection takes.
int refuse_nested_open(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **) {
    return AVERROR(EPERM);
}

// Protocols a URL may use; never "file", so no stream opens local files.
const char k_network_protocols[] = "udp,rtp,srtp,tcp,tls,http,https,httpproxy,rtsp,crypto,data";

// Clearly short: by more than 2 %, and by more than the 50 ms that codec
// delays can account for.
bool clearly_short(double stated, double held, double per_second) {
    double missing = stated - held;
    return missing > stated * 0.02 && missing > per_second * 0.05;
}

// The raw demuxer that reads a WAV's samples, or "" for a kind it does not
// (ADPCM, u-law, A-law), or an unusable rate or channel count.
std::string raw_pcm_format(const WavData &w) {
    const char *format = "";
    if (w.format == 1 && w.bits == 8) format = "u8";
    if (w.format == 1 && w.bits == 16) format = "s16le";
    if (w.format == 1 && w.bits == 24) format = "s24le";
    if (w.format == 1 && w.bits == 32) format = "s32le";
    if (w.format == 3 && w.bits == 32) format = "f32le";
    if (w.format == 3 && w.bits == 64) format = "f64le";
    return *format && check_raw(format, w.rate, w.channels) ? format : "";
}

}  // namespace

void set_decoder_log(bool verbose) { av_log_set_level(verbose ? AV_LOG_INFO : AV_LOG_QUIET); }

struct Decoder::State {
    // A file's reading, or a stream's; the io context reads through one.
    FileReader file;
    StreamReader stream;
    bool is_stream = false;
    const volatile int *stop = nullptr;
    // A file's deadline counts the decoder's own time alone: the time its
    // caller spends on each frame (the engine, most of all) is not its.
    double deadline_s = 0;
    Clock::duration spent{};
    Clock::time_point entered;
    bool decoding = false;
    // Progress of a URL's reading, for its idle timeout.
    int64_t last_bytes = -1;
    Clock::time_point last_progress;
    bool idle = false;

    av::Io io;  // declared before the contexts that use it: freed after them
    av::Input format;
    av::Codec codec;
    av::Packet packet;
    av::Frame frame;
    bool flushed = false, at_end = false;
    int stream_index = -1;
    uint64_t file_size = 0;
    WavHeader header;
    bool wav_header = false;  // the WAV-family header states the length
    int64_t stated_frames = -1;
    int64_t length_hint = -1;  // frames, however FFmpeg came by it
    bool unknown_length_http = false;
    const AVFormatContext *opening = nullptr;  // the context while it opens

    bool stopped() const { return stop_flag_set(stop); }
    bool deadline_passed() const {
        if (is_stream) return false;
        const Clock::duration now = spent + (decoding ? Clock::now() - entered : Clock::duration{});
        return std::chrono::duration<double>(now).count() > deadline_s;
    }
    // Counts the time from here to the guard's end as the decoder's.
    struct Timing {
        State &s;
        explicit Timing(State &state) : s(state) {
            s.entered = Clock::now();
            s.decoding = true;
        }
        ~Timing() {
            s.spent += Clock::now() - s.entered;
            s.decoding = false;
        }
    };

    // FFmpeg's interrupt callback: the stop flag, a file's deadline, a
    // URL's idle timeout.
    static int interrupted(void *opaque) {
        auto *s = static_cast<State *>(opaque);
        if (s->stopped() || s->deadline_passed()) return 1;
        if (s->is_stream && s->stream.idle_timeout_s > 0 && !s->stream.in.url.empty()) {
            const AVFormatContext *fc = s->format ? s->format.get() : s->opening;
            const AVIOContext *pb = fc ? fc->pb : nullptr;
            const int64_t bytes = pb ? pb->bytes_read : 0;
            const Clock::time_point now = Clock::now();
            if (bytes != s->last_bytes) {
                s->last_bytes = bytes;
                s->last_progress = now;
            } else if (std::chrono::duration<double>(now - s->last_progress).count() >= s->stream.idle_timeout_s) {
                s->idle = true;
                return 1;
            }
        }
        return 0;
    }

    bool timed_out() const { return idle || stream.timed_out; }
    std::string idle_message() const {
        return "nothing came for " + std::to_string((long)std::ceil(stream.idle_timeout_s)) + " s";
    }
    std::string unreadable(const std::string &why) const;
};

Decoder::Decoder(std::unique_ptr<State> s) : s_(std::move(s)) {}
Decoder::Decoder(Decoder &&) noexcept = default;
Decoder &Decoder::operator=(Decoder &&) noexcept = default;
Decoder::~Decoder() = default;

bool is_audio(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    auto bytes = std::make_shared<FdBytes>(fd, (uint64_t)st.st_size);
    FileReader reader{bytes, read_end(wav_header(*bytes), bytes->size())};
    av::Io io = open_io(&reader, FileReader::read, FileReader::seek, 1 << 16);
    if (!io) return false;
    AVFormatContext *f = avformat_alloc_context();
    if (!f) return false;
    f->pb = io.get();
    f->flags |= AVFMT_FLAG_CUSTOM_IO;
    f->io_open = refuse_nested_open;
    if (avformat_open_input(&f, "", nullptr, nullptr) < 0) return false;
    av::Input input(f);
    for (unsigned i = 0; i < f->nb_streams; i++)
        if (f->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return true;
    return false;
}

Expected<Decoder> Decoder::open(int fd, const std::string &name) {
    struct stat st;
    if (fstat(fd, &st) != 0) return Error{errno_text(errno)};
    return open_file(std::make_shared<FdBytes>(fd, (uint64_t)st.st_size), name);
}

Expected<Decoder> Decoder::open_file(std::shared_ptr<const Bytes> bytes, const std::string &name,
                                     const volatile int *stop) {
    cap_allocations();
    auto s = std::make_unique<State>();
    s->stop = stop;
    s->file_size = bytes->size();
    s->header = wav_header(*bytes);
    s->file = FileReader{bytes, read_end(s->header, s->file_size)};
    s->deadline_s = decoding_seconds(s->file_size);
    s->io = open_io(&s->file, FileReader::read, FileReader::seek, 1 << 16);
    AVFormatContext *f = s->io ? avformat_alloc_context() : nullptr;
    if (!f) return Error{"out of memory"};
    f->pb = s->io.get();
    f->flags |= AVFMT_FLAG_CUSTOM_IO;
    f->io_open = refuse_nested_open;
    f->interrupt_callback = {State::interrupted, s.get()};
    int r;
    {
        State::Timing timing(*s);
        r = avformat_open_input(&f, name.c_str(), nullptr, nullptr);
    }
    if (r < 0) return Error{s->unreadable(av_error(r))};  // f is freed on failure
    s->format.reset(f);
    return finish_open(std::move(s));
}

Expected<Decoder> Decoder::open_stream(StreamInput in, const StreamOptions &o) {
    cap_allocations();
    auto s = std::make_unique<State>();
    s->is_stream = true;
    s->stop = o.stop;
    s->stream.stop = o.stop;
    s->stream.idle_timeout_s = o.idle_timeout_s;
    s->last_progress = Clock::now();
    const bool is_url = !in.url.empty();
    s->stream.in = std::move(in);
    AVFormatContext *f = avformat_alloc_context();
    if (!f) return Error{"out of memory"};
    f->interrupt_callback = {State::interrupted, s.get()};
    if (!is_url) {
        // Small reads: each returns what has come, without waiting for more.
        s->io = open_io(&s->stream, StreamReader::read, nullptr, 1 << 12);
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
    av_dict_set_int(&options, "probesize", 32768, 0);
    av_dict_set_int(&options, "fpsprobesize", 0, 0);
    // A WAV stream of plain samples is read as the raw samples it holds: the
    // WAV demuxer would wait for 64 KiB of them before giving any (it looks
    // for S/PDIF in them).
    RawPcm raw = o.raw;
    WavData wav;
    if (!is_url && raw.format.empty() && s->stream.peek_wav(&wav)) {
        raw.format = raw_pcm_format(wav);
        if (!raw.format.empty()) {
            raw.rate = (int)wav.rate;
            raw.channels = (int)wav.channels;
            s->stream.replay = (size_t)wav.offset;
            if (wav.size >= 0) s->stream.end = (int64_t)(wav.offset + (uint64_t)wav.size);
        }
    }
    if (s->stopped()) {
        avformat_free_context(f);
        av_dict_free(&options);
        return Error{"stopped before any audio came"};
    }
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
    const std::string url = is_url ? s->stream.in.url : "pipe:";
    // The interrupt callback reads a URL's progress from the context while
    // it opens.
    s->opening = f;
    int r = avformat_open_input(&f, url.c_str(), format, &options);
    s->opening = nullptr;
    av_dict_free(&options);
    if (r < 0) {  // f is freed on failure
        if (s->stopped()) return Error{"stopped before any audio came"};
        if (s->timed_out()) return Error{s->idle_message()};
        return Error{"cannot open it (" + av_error(r) + ")"};
    }
    s->format.reset(f);
    return finish_open(std::move(s));
}

std::string Decoder::State::unreadable(const std::string &why) const {
    if (deadline_passed()) return gave_up_after(deadline_s);
    if (!is_stream && mp4_index_missing(*file.bytes)) return "incomplete file: its index is missing";
    return "not audio that can be read (" + why + ")";
}

Expected<Decoder> Decoder::finish_open(std::unique_ptr<State> s) {
    AVFormatContext *fc = s->format.get();
    // A stream's demuxer has usually given everything that decoding needs;
    // reading on to find more would hold its first events back.
    bool known = s->is_stream && fc->nb_streams > 0;
    for (unsigned i = 0; known && i < fc->nb_streams; i++) {
        const AVCodecParameters *p = fc->streams[i]->codecpar;
        if (p->codec_type == AVMEDIA_TYPE_AUDIO && (p->sample_rate <= 0 || p->ch_layout.nb_channels <= 0 ||
                                                     p->codec_id == AV_CODEC_ID_NONE))
            known = false;
    }
    if (s->is_stream) fc->max_analyze_duration = 100000;  // 0.1 s
    int r = 0;
    if (!known) {
        State::Timing timing(*s);
        r = avformat_find_stream_info(fc, nullptr);
    }
    if (r < 0) {
        if (s->stopped()) return Error{"stopped before any audio came"};
        if (s->timed_out()) return Error{s->idle_message()};
        return Error{s->unreadable(av_error(r))};
    }
    for (unsigned i = 0; i < fc->nb_streams; i++) {
        if (s->stream_index < 0 && fc->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) s->stream_index = (int)i;
        else fc->streams[i]->discard = AVDISCARD_ALL;
    }
    if (s->stream_index < 0) return Error{"no audio stream in it"};
    AVStream *stream = fc->streams[s->stream_index];
    const AVCodec *decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder) return Error{std::string("no decoder for its ") + avcodec_get_name(stream->codecpar->codec_id) + " audio"};
    s->codec.reset(avcodec_alloc_context3(decoder));
    s->packet.reset(av_packet_alloc());
    s->frame.reset(av_frame_alloc());
    if (!s->codec || !s->packet || !s->frame) return Error{"out of memory"};
    if ((r = avcodec_parameters_to_context(s->codec.get(), stream->codecpar)) < 0 ||
        (r = avcodec_open2(s->codec.get(), decoder, nullptr)) < 0)
        return Error{std::string("cannot decode its ") + decoder->name + " audio (" + av_error(r) + ")"};
    const AVCodecContext *c = s->codec.get();
    if (!check_format(c->sample_rate, c->ch_layout.nb_channels, nullptr))
        return Error{"unusable stream (" + std::to_string(c->ch_layout.nb_channels) + " channels at " +
                     std::to_string(c->sample_rate) + " Hz)"};

    // The length that the container states, where it states one: for a
    // WAV or W64 file, its data size (read here: FFmpeg trims it to the
    // file); else the stream's duration unless FFmpeg only estimated it
    // from the bitrate. An Ogg stream's length is measured from its last
    // page, so it never states more than is there. A stream's demuxer
    // cannot trim anything, so its duration is the header's own.
    const AVRational per_frame{1, c->sample_rate};
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        s->length_hint = av_rescale_q(stream->duration, stream->time_base, per_frame);
    else if (fc->duration != AV_NOPTS_VALUE && fc->duration > 0)
        s->length_hint = av_rescale_q(fc->duration, AV_TIME_BASE_Q, per_frame);
    const std::string format = fc->iformat->name;
    if (s->is_stream) {
        if (format != "ogg" && stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
            s->stated_frames = s->length_hint;
        // An HTTP stream of no stated length ends as a connection closes,
        // which FFmpeg reports as an I/O error.
        s->unknown_length_http = fc->pb && avio_size(fc->pb) < 0 && s->stream.in.url.rfind("http", 0) == 0;
    } else if (format == "wav" || format == "w64") {
        s->wav_header = s->header.kind == (format == "wav" ? WavHeader::riff : WavHeader::w64);
    } else if (format != "ogg" && fc->duration_estimation_method == AVFMT_DURATION_FROM_STREAM) {
        s->stated_frames = s->length_hint;
    }
    return Decoder(std::move(s));
}

bool Decoder::is_stream() const { return s_->is_stream; }
bool Decoder::stopped() const { return s_->stopped(); }
int Decoder::sample_rate() const { return s_->codec->sample_rate; }
int Decoder::channels() const { return s_->codec->ch_layout.nb_channels; }

int64_t Decoder::stated_frames() const {
    if (!s_->wav_header) return s_->stated_frames;
    // What the data chunk holds of what it states, in whole frames.
    const WavData &w = s_->header.data;
    const AVCodecParameters *p = s_->format->streams[s_->stream_index]->codecpar;
    const uint64_t held = s_->file_size > w.offset ? s_->file_size - w.offset : 0;
    const uint64_t bytes = w.size < 0 ? held : std::min<uint64_t>((uint64_t)w.size, held);
    if (p->block_align <= 0) return -1;
    // Block-coded kinds (ADPCM) hold frame_size frames a block.
    return (int64_t)(bytes / (uint64_t)p->block_align) * (p->frame_size > 0 ? p->frame_size : 1);
}
int64_t Decoder::length_hint() const { return s_->length_hint; }
uint64_t Decoder::file_size() const { return s_->file_size; }
const AVCodecContext &Decoder::codec() const { return *s_->codec; }

Expected<const AVFrame *> Decoder::next() {
    State &s = *s_;
    State::Timing timing(s);
    AVCodecContext *c = s.codec.get();
    av_frame_unref(s.frame.get());
    for (;;) {
        int r = avcodec_receive_frame(c, s.frame.get());
        if (r == 0) return static_cast<const AVFrame *>(s.frame.get());
        if (r == AVERROR(ENOMEM)) return Error{"out of memory"};
        if (r == AVERROR_EOF) return static_cast<const AVFrame *>(nullptr);
        if (r != AVERROR(EAGAIN)) continue;  // a damaged frame: skipped
        if (s.at_end) {  // every packet is in: drain the decoder
            if (s.flushed) return static_cast<const AVFrame *>(nullptr);
            s.flushed = true;
            avcodec_send_packet(c, nullptr);
            continue;
        }
        if (s.deadline_passed()) return Error{gave_up_after(s.deadline_s)};
        if (s.stopped()) {  // as at the stream's end
            s.at_end = true;
            continue;
        }
        r = av_read_frame(s.format.get(), s.packet.get());
        if (r == AVERROR(EAGAIN)) continue;
        if (r == AVERROR(ENOMEM)) return Error{"out of memory"};
        if (r < 0) {
            if (s.deadline_passed()) return Error{gave_up_after(s.deadline_s)};
            if (s.is_stream) {
                if (s.timed_out()) return Error{s.idle_message()};
                const bool clean = r == AVERROR_EOF || (r == AVERROR_EXIT && s.stopped()) ||
                                   (r == AVERROR(EIO) && s.unknown_length_http);
                if (!clean) return Error{"cannot read it (" + av_error(r) + ")"};
            } else if (r == AVERROR(EIO)) {
                return Error{"cannot read it (" + av_error(r) + ")"};
            }
            s.at_end = true;  // its end, or damage past which nothing can be read
            continue;
        }
        if (s.packet->stream_index == s.stream_index) {
            r = avcodec_send_packet(c, s.packet.get());
            if (r == AVERROR(ENOMEM)) {
                av_packet_unref(s.packet.get());
                return Error{"out of memory"};
            }
        }
        av_packet_unref(s.packet.get());
    }
}

Status Decoder::run(const std::function<bool(const AVFrame &)> &fn) {
    for (;;) {
        Expected<const AVFrame *> f = next();
        if (!f) return Error{f.error()};
        if (!*f || !fn(**f)) return {};
    }
}

std::string Decoder::truncation(int64_t frames) const {
    // A WAV-family stream states its data's size in the first bytes; what
    // came of it is what came after them.
    WavHeader streamed;
    if (s_->is_stream && !s_->stream.head.empty()) streamed = wav_header(MemoryBytes(s_->stream.head.data(), s_->stream.head.size()));
    if (s_->wav_header || streamed.kind != WavHeader::none) {
        const WavData &w = s_->wav_header ? s_->header.data : streamed.data;
        const uint64_t size = s_->wav_header ? s_->file_size : s_->stream.total;
        if (w.size < 0 || w.offset + (uint64_t)w.size <= size) return "";
        int64_t held = size > w.offset ? (int64_t)(size - w.offset) : 0;
        if (!clearly_short((double)w.size, (double)held, w.byte_rate)) return "";
        return "truncated: " + std::to_string(held) + " of the " + std::to_string(w.size) +
               " bytes of audio that its header announces";
    }
    if (s_->stated_frames <= 0 || !clearly_short((double)s_->stated_frames, (double)frames, sample_rate())) return "";
    return "truncated: " + std::to_string(frames) + " of the " + std::to_string(s_->stated_frames) +
           " frames that its header announces";
}
