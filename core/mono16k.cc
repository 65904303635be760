// SPDX-License-Identifier: MIT
#include "mono16k.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <soxr.h>

#include "av.h"

namespace {

// Mixes audio of any channel count to mono floats and resamples them to 16 kHz. A decoded frame
// goes through by_kind, which picks the sample type, then mix, then the Resampler, which appends
// to the caller's vector. Samples already in mono enter at add_mono. Check status() before the
// first samples, and call flush once after the last, or the resampler keeps the tail.
struct SoxrDelete {
    void operator()(soxr_t s) const { soxr_delete(s); }
};
using SoxrPtr = std::unique_ptr<soxr, SoxrDelete>;

// Each sample kind as a float in [-1, 1).
float to_float(uint8_t v) { return (float)((int)v - 128) * (1.0f / 128.0f); }
// Division by 2^15 maps -32768 to -1 and 16384 to 0.5.
float to_float(int16_t v) { return (float)v * (1.0f / 32768.0f); }
float to_float(int32_t v) { return (float)v * (1.0f / 2147483648.0f); }
float to_float(int64_t v) { return (float)v * (1.0f / 9223372036854775808.0f); }
float to_float(float v) { return v; }
float to_float(double v) { return (float)v; }

// The first channel plus the others, in order, divided by their count.
template <class T>
void mix_packed(const T *p, size_t frames, int ch, float *out) {
    for (size_t i = 0; i < frames; i++) {
        float sum = to_float(p[i * (size_t)ch]);
        for (int c = 1; c < ch; c++) sum += to_float(p[i * (size_t)ch + (size_t)c]);
        out[i] = sum;
    }
    // Stereo 0.5 and -0.25 sum to 0.25 and give 0.125; mono needs no division.
    if (ch > 1)
        for (size_t i = 0; i < frames; i++) out[i] /= (float)ch;
}

template <class T>
void mix(const AVFrame &f, bool planar, float *out) {
    const int ch = f.ch_layout.nb_channels, n = f.nb_samples;
    if (!planar) return mix_packed(reinterpret_cast<const T *>(f.extended_data[0]), (size_t)n, ch, out);
    const T *first = reinterpret_cast<const T *>(f.extended_data[0]);
    for (int i = 0; i < n; i++) out[i] = to_float(first[i]);
    // Each further plane is added to the running sums in channel order, the order mix_packed uses,
    // so planar and packed input round alike. extended_data is used because FFmpeg's data array
    // holds only eight plane pointers.
    for (int c = 1; c < ch; c++) {
        const T *p = reinterpret_cast<const T *>(f.extended_data[c]);
        for (int i = 0; i < n; i++) out[i] += to_float(p[i]);
    }
    if (ch > 1)
        for (int i = 0; i < n; i++) out[i] /= (float)ch;
}

template <class T>
void interleave(const AVFrame &f, bool planar, float *out) {
    const size_t ch = (size_t)f.ch_layout.nb_channels, n = (size_t)f.nb_samples;
    for (size_t c = 0; c < ch; c++) {
        const T *p = reinterpret_cast<const T *>(f.extended_data[planar ? c : 0]);
        // Packed samples share one buffer: in stereo, frame 3 of channel 1 is at 3 * 2 + 1 = 7. A
        // plane holds one channel, so there the index is the frame alone.
        for (size_t i = 0; i < n; i++) out[i * ch + c] = to_float(planar ? p[i] : p[i * ch + c]);
    }
}

// Calls fn<T> for the frame's sample kind; false for another kind.
template <template <class> class Fn>
bool by_kind(const AVFrame &f, float *out) {
    const auto format = static_cast<AVSampleFormat>(f.format);
    const bool planar = av_sample_fmt_is_planar(format);
    // The packed kind is the same for both layouts, so six cases serve twelve formats; planar
    // carries the difference.
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8: Fn<uint8_t>()(f, planar, out); return true;
        case AV_SAMPLE_FMT_S16: Fn<int16_t>()(f, planar, out); return true;
        case AV_SAMPLE_FMT_S32: Fn<int32_t>()(f, planar, out); return true;
        case AV_SAMPLE_FMT_S64: Fn<int64_t>()(f, planar, out); return true;
        case AV_SAMPLE_FMT_FLT: Fn<float>()(f, planar, out); return true;
        case AV_SAMPLE_FMT_DBL: Fn<double>()(f, planar, out); return true;
        default: return false;
    }
}

// by_kind takes a class template as its parameter, and a function template cannot be passed that
// way, so Mix and Interleave wrap the two functions.
template <class T>
struct Mix {
    void operator()(const AVFrame &f, bool planar, float *out) const { mix<T>(f, planar, out); }
};
template <class T>
struct Interleave {
    void operator()(const AVFrame &f, bool planar, float *out) const { interleave<T>(f, planar, out); }
};

}  // namespace

// soxr HQ from the input's rate to 16 kHz, one channel of floats.
class Resampler {
  public:
    explicit Resampler(int rate) : rate_(rate), ratio_(16000.0 / rate) {
        // At 16 kHz s_ stays null, and process copies its input unchanged.
        if (rate == 16000) return;
        soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_error_t error = nullptr;
        s_.reset(soxr_create(rate, 16000, 1, &error, &io, &q, nullptr));
        // A null s_ alone also means 16 kHz, so failure needs a flag of its own. Without a check
        // of it, process would pass samples through at the wrong rate.
        failed_ = !s_;
    }
    bool failed() const { return failed_; }
    double delay_ms() const { return s_ ? steady_delay(rate_) : 0; }

    // Appends what the input gives; no input drains the resampler.
    bool process(const float *in, size_t n, std::vector<float> *out) {
        if (!s_) {
            out->insert(out->end(), in, in + n);
            return true;
        }
        const bool drain = in == nullptr;
        do {
            // Room for the expected output plus slack for samples held from earlier calls: 640
            // samples at 32 kHz give 320 + 1024 = 1344. A drain has n = 0 and gets 1024 a pass.
            size_t room = (size_t)((double)n * ratio_) + 1024, done_in = 0, done_out = 0;
            size_t at = out->size();
            out->resize(at + room);
            if (soxr_process(s_.get(), in, n, &done_in, out->data() + at, room, &done_out) != nullptr) return false;
            // Cuts the vector back to what soxr really wrote, so that no padding stays among the
            // samples.
            out->resize(at + done_out);
            if (drain) {
                // A drain repeats until a pass yields nothing, since the tail may be longer than
                // one pass has room for.
                if (done_out == 0) return true;
                continue;
            }
            in += done_in;
            n -= done_in;
        } while (n > 0 || drain);
        return true;
    }

  private:
    // The most that output lags input when a second is fed 5 ms at a time,
    // in ms: the filter's delay and the blocks it works in. Measured once a
    // rate.
    static double steady_delay(int rate) {
        static std::mutex lock;
        static std::map<int, double> known;
        // Held through the measurement, so two threads never measure at once. The probe below must
        // not call delay_ms, which would take this lock again.
        std::lock_guard<std::mutex> hold(lock);
        auto it = known.find(rate);
        if (it != known.end()) return it->second;
        Resampler probe(rate);
        // 5 ms of input: 240 samples at 48 kHz. At least 1, so that rates below 200 still move the
        // loop on.
        const size_t step = (size_t)std::max(1, rate / 200);
        std::vector<float> signal(step, 0.25f), out;
        double worst = 0;
        for (size_t fed = 0; probe.s_ && fed < (size_t)rate;) {
            if (!probe.process(signal.data(), step, &out)) break;
            fed += step;
            // Time fed minus time given out, at 16 samples per ms. With 4800 samples fed at 48 kHz
            // (100 ms) and 1360 out (85 ms), the lag is 15 ms.
            worst = std::max(worst, (double)fed * 1000.0 / rate - (double)out.size() / 16.0);
        }
        return known[rate] = worst;
    }

    SoxrPtr s_;
    int rate_;
    double ratio_;
    bool failed_ = false;
};

Mono16k::Mono16k(int rate) : rate_(rate), resampler_(std::make_unique<Resampler>(rate)) {}
Mono16k::~Mono16k() = default;

Status Mono16k::status() const {
    if (resampler_->failed()) return Error{"cannot resample from " + std::to_string(rate_) + " Hz"};
    return {};
}

double Mono16k::delay_ms() const { return resampler_->delay_ms(); }

Status Mono16k::add(const AVFrame &f, std::vector<float> *out) {
    if (f.sample_rate != rate_) return Error{"its sample rate changes within the stream"};
    mix_to_mono(f, &mono_);
    // mix_to_mono leaves the vector empty for a kind it cannot read, which shows here as a wrong
    // count.
    if (mono_.size() != (size_t)f.nb_samples) return Error{"its samples are in a layout that cannot be read"};
    return add_mono(mono_.data(), mono_.size(), out);
}

Status Mono16k::add_mono(const float *samples, size_t n, std::vector<float> *out) {
    // Empty input must not reach process: an empty vector's data() may be null, and null means
    // drain.
    if (n > 0 && !resampler_->process(samples, n, out)) return Error{"cannot resample it"};
    return {};
}

Status Mono16k::flush(std::vector<float> *out) {
    if (!resampler_->process(nullptr, 0, out)) return Error{"cannot resample it"};
    return {};
}

void mix_interleaved(const float *samples, size_t frames, int channels, float *out) {
    mix_packed(samples, frames, channels, out);
}

void mix_interleaved(const int16_t *samples, size_t frames, int channels, float *out) {
    mix_packed(samples, frames, channels, out);
}

void mix_to_mono(const AVFrame &f, std::vector<float> *out) {
    out->resize((size_t)f.nb_samples);
    if (!by_kind<Mix>(f, out->data())) out->clear();
}

// The vector is sized before the kind is known, so its contents count only when this returns true.
bool interleaved_floats(const AVFrame &f, std::vector<float> *out) {
    out->resize((size_t)f.nb_samples * (size_t)f.ch_layout.nb_channels);
    return by_kind<Interleave>(f, out->data());
}
