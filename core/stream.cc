// SPDX-License-Identifier: MIT
#include "stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include <whisper.h>

#include "setting_checks.h"

namespace {

// Whole windows go to the engine straight from the buffer, at most this
// many a call.
const size_t k_windows_a_call = 1024;

// Copies the bytes instead of casting the pointer, since a caller's data or a carried frame may
// sit at an address that T cannot be read from.
template <class T>
T load(const unsigned char *p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Interleaved frames of an encoding at any alignment, mixed to mono.
void mix_bytes(const unsigned char *p, size_t frames, int channels, int encoding, std::vector<float> *out) {
    out->resize(frames);
    float *o = out->data();
    const size_t ch = (size_t)channels;
    if (encoding == QUELT_CORE_S16LE) {
        for (size_t i = 0; i < frames; i++) {
            const unsigned char *f = p + i * ch * 2;
            // Scales to the range from -1 up to just below 1: -32768 becomes -1 and 16384 becomes
            // 0.5.
            float sum = (float)load<int16_t>(f) * (1.0f / 32768.0f);
            for (size_t c = 1; c < ch; c++) sum += (float)load<int16_t>(f + 2 * c) * (1.0f / 32768.0f);
            o[i] = sum;
        }
    } else {
        for (size_t i = 0; i < frames; i++) {
            const unsigned char *f = p + i * ch * 4;
            float sum = load<float>(f);
            for (size_t c = 1; c < ch; c++) sum += load<float>(f + 4 * c);
            o[i] = sum;
        }
    }
    // Mono is the mean of the channels, so 0.5 and -0.25 give 0.125. A single channel is left
    // untouched.
    if (ch > 1)
        for (size_t i = 0; i < frames; i++) o[i] /= (float)ch;
}

}  // namespace

// A failure is kept in error_ rather than thrown. valid_ tells two kinds apart: a bad model,
// format or setting leaves it false and reset() can do nothing, while a failed start() leaves it
// true and reset() may try again.
Stream::Stream(std::shared_ptr<Model> model, int rate, int channels, const quelt_core_settings &settings)
    : model_(std::move(model)), rate_(rate), channels_(channels), settings_(settings) {
    if (!model_) error_ = "model is NULL";
    else if (!model_->error().empty()) error_ = model_->error();
    else if (Status st = check_format(rate, channels, nullptr); !st) error_ = st.error();
    else if (Status st = check_settings(settings_, nullptr); !st) error_ = st.error();
    if (!error_.empty()) return;
    valid_ = true;
    window_ = model_->window();
    if (Status st = start(); !st) error_ = st.error();
}

Stream::~Stream() { Model::close_context(vctx_); }

Status Stream::fail(const std::string &message) {
    if (error_.empty()) error_ = message;
    return Error{error_};
}

// Puts everything that belongs to one run back to its beginning, for the constructor and for
// reset(). A new member that holds state of a run must be cleared here too, or it leaks into the
// next recording.
Status Stream::start() {
    // A context that failed may hold any state (its scheduler may still be
    // marked busy): a new one replaces it. A sound one only starts afresh.
    if (!vctx_ || failed()) {
        Model::close_context(vctx_);
        vctx_ = model_->new_context();
        if (!vctx_) return Error{"cannot make an engine context for the model (out of memory?)"};
    }
    whisper_vad_reset_state(vctx_);
    rule_ = std::make_unique<speech_rule>();
    rule_->threshold = settings_.threshold;
    rule_->neg_threshold = exit_threshold(settings_);
    rule_->window = window_;
    // The rule writes its segments into engine_segments_ through this pointer, and settle()
    // empties it after passing them on.
    rule_->out = &engine_segments_;
    srule_ = std::make_unique<settings_rule>(rule_settings(settings_));
    resampler_.reset();
    // At 16000 Hz there is no resampler, and samples go to add16 as they came.
    if (rate_ != 16000) {
        resampler_ = std::make_unique<Mono16k>(rate_);
        if (Status st = resampler_->status(); !st) return st;
    }
    engine_segments_.clear();
    events_.clear();
    carry_.clear();
    carry_encoding_ = 0;
    partial_.clear();
    partial_.reserve((size_t)window_);
    frames_in_ = n16_ = n_probs_ = 0;
    audio_.clear();
    audio_base_ = 0;
    finished_ = false;
    queue_.clear();
    handed_.clear();
    return {};
}

Status Stream::reset() {
    refusal_.clear();
    if (!valid_) return Error{error_};  // opened with what it cannot take: nothing to start again
    try {
        // The old error is cleared only after start(), which uses failed() to decide whether the
        // engine context must be replaced. It is cleared before fail(), which would otherwise keep
        // the old message.
        Status st = start();
        error_.clear();
        if (!st) return fail(st.error());
    } catch (const std::bad_alloc &) {
        return fail("out of memory");
    }
    return {};
}

// Takes bytes cut at any point, even inside a sample. Whole frames are mixed to mono and passed to
// push_mono, and the rest waits in carry_.
Status Stream::push(const void *data, size_t n_bytes, int encoding) {
    if (failed()) return Error{error_};
    refusal_.clear();
    if (finished_ && n_bytes == 0) return {};  // only hands out what waits
    if (finished_) {
        // Refused, yet the stream is sound: its waiting events stay takeable.
        refusal_ = "the stream is finished";
        return Error{refusal_};
    }
    if (encoding != QUELT_CORE_S16LE && encoding != QUELT_CORE_F32LE)
        return fail("encoding must be QUELT_CORE_S16LE or QUELT_CORE_F32LE, not " + std::to_string(encoding));
    if (!data && n_bytes > 0) return fail("data is NULL with n_bytes > 0");
    if (!carry_.empty() && encoding != carry_encoding_)
        return fail("a push in another encoding while a frame cut short by the last one waits");
    try {
        // Bytes in a frame, 4 for stereo S16LE. A push of 10 bytes then gives 2 frames and carries
        // 2 bytes; a following push of 6 completes that frame with its first 2 bytes and has 1
        // more frame in the other 4.
        const size_t frame = (size_t)channels_ * (encoding == QUELT_CORE_S16LE ? 2 : 4);
        const auto *p = static_cast<const unsigned char *>(data);
        if (!carry_.empty()) {  // the frame that the last push cut
            const size_t take = std::min(frame - carry_.size(), n_bytes);
            carry_.insert(carry_.end(), p, p + take);
            p += take;
            n_bytes -= take;
            // Still short of a frame: the whole push went into carry_, and carry_encoding_ already
            // holds its encoding.
            if (carry_.size() < frame) return {};
            mix_bytes(carry_.data(), 1, channels_, encoding, &mono_);
            carry_.clear();
            if (Status st = push_mono(mono_.data(), 1); !st) return st;
        }
        const size_t frames = n_bytes / frame;
        if (frames > 0) {
            mix_bytes(p, frames, channels_, encoding, &mono_);
            if (Status st = push_mono(mono_.data(), frames); !st) return st;
        }
        if (n_bytes % frame) {
            carry_.assign(p + frames * frame, p + n_bytes);
            carry_encoding_ = encoding;
        }
    } catch (const std::bad_alloc &) {
        return fail("out of memory");
    }
    return {};
}

// The way in for audio already mixed to mono, from push() or straight from a source's feed().
// Every call with samples ends in settle(), so events are queued as soon as they are certain.
Status Stream::push_mono(const float *samples, size_t n) {
    if (failed()) return Error{error_};
    if (finished_) return Error{"the stream is finished"};  // its source says so
    if (n == 0) return {};
    try {
        // Counted at the input rate, apart from n16_, so that the final duration comes from the
        // frames received and not from the resampler's output.
        frames_in_ += n;
        if (resampler_) {
            resampled_.clear();
            if (Status st = resampler_->add_mono(samples, n, &resampled_); !st) return fail(st.error());
            if (Status st = add16(resampled_.data(), resampled_.size()); !st) return st;
        } else if (Status st = add16(samples, n); !st) {
            return st;
        }
        return settle(false);
    } catch (const std::bad_alloc &) {
        return fail("out of memory");
    }
}

// 16 kHz samples: their frames' energies, the audio that segments may
// carry, and whole windows to the engine.
Status Stream::add16(const float *x, size_t n) {
    srule_->samples(x, n);
    if (settings_.audio) audio_.insert(audio_.end(), x, x + n);
    n16_ += n;
    const size_t window = (size_t)window_;
    size_t at = 0;
    // Samples left from the last call go first, since the engine must see the audio in order. With
    // a window of 512, 500 waiting and 1600 new, 12 complete the first window, 1536 go as three
    // more and 52 wait.
    if (!partial_.empty()) {
        const size_t take = std::min(window - partial_.size(), n);
        partial_.insert(partial_.end(), x, x + take);
        at = take;
        if (partial_.size() == window) {
            if (Status st = detect(partial_.data(), window); !st) return st;
            partial_.clear();
        }
    }
    // When the new samples did not fill the waiting window, at equals n, so this loop and the
    // insertion after it do nothing.
    while (n - at >= window) {
        const size_t m = std::min((n - at) / window, k_windows_a_call) * window;
        if (Status st = detect(x + at, m); !st) return st;
        at += m;
    }
    partial_.insert(partial_.end(), x + at, x + n);
    return {};
}

// Windows through the engine (which keeps its recurrent state between
// calls) and the rule.
Status Stream::detect(const float *x, size_t n) {
    bool ok = false;
    try {
        // No exception from the engine may pass this point: each one becomes a failure of the
        // stream, after which start() makes a new context.
        ok = whisper_vad_detect_speech_no_reset(vctx_, x, (int)n);
    } catch (const std::bad_alloc &) {
        ok = false;
    } catch (...) {
        ok = false;
    }
    if (!ok) return fail("whisper_vad_detect_speech failed");
    const int n_probs = whisper_vad_n_probs(vctx_);
    const float *probs = whisper_vad_probs(vctx_);
    for (int i = 0; i < n_probs; i++) {
        if (settings_.probabilities) {
            Queued q{};
            q.event.type = QUELT_CORE_PROBABILITY;
            q.event.p = probs[i];
            // The time at which the window begins, at 16 samples a millisecond: with a window of
            // 512, the probability of index 3 is at 3 * 512 / 16 = 96 ms. n_probs_ must therefore
            // be raised only after this.
            q.event.t0_ms = (int64_t)(n_probs_ * (uint64_t)window_ / 16);
            queue_.push_back(std::move(q));
        }
        n_probs_++;
        // Segments that follow from this probability are queued later, by settle(), so the
        // probability events come out ahead of them.
        rule_->probability(probs[i]);
    }
    return {};
}

void Stream::queue_segment(int64_t t0, int64_t t1) {
    Queued q{};
    q.event.type = QUELT_CORE_SEGMENT;
    q.event.t0_ms = t0;
    q.event.t1_ms = t1;
    if (settings_.audio) {
        // [t0, t1) within what came, 16 samples a millisecond.
        const uint64_t end = audio_base_ + audio_.size();
        // Times below 0 are raised to 0 before the cast, which would turn them into huge
        // positions.
        uint64_t from = std::min<uint64_t>((uint64_t)std::max<int64_t>(t0, 0) * 16, end);
        uint64_t to = std::min<uint64_t>((uint64_t)std::max<int64_t>(t1, 0) * 16, end);
        // Positions count from the start of the recording, while audio_ starts at audio_base_. A
        // segment from 1000 to 1500 ms is samples 16000 to 24000; with a base of 8000 it is read
        // from 8000 to 16000 in audio_. An empty range leaves the segment without audio.
        from = std::max(from, audio_base_);
        if (to > from) q.audio.assign(audio_.begin() + (ptrdiff_t)(from - audio_base_), audio_.begin() + (ptrdiff_t)(to - audio_base_));
    }
    queue_.push_back(std::move(q));
}

// The rule's new segments through the settings, and the events they make
// certain.
Status Stream::settle(bool at_end) {
    events_.clear();
    srule_->out = &events_;
    // The order matters: rule_ fills engine_segments_, srule_ turns those into events_, and the
    // loop below moves these to queue_.
    rule_->settle();
    if (at_end) rule_->finish();
    // What has come is known before its segments are: padding clamps to it.
    srule_->known_audio(duration_ms((double)n16_ / 16000.0));
    for (const live_event &e : engine_segments_) srule_->segment(e.t0_ms, e.t1_ms);
    engine_segments_.clear();
    // At the end the duration comes from the input frames, so a resampled recording keeps its own
    // length.
    if (at_end) srule_->finish(duration_ms((double)frames_in_ / rate_));
    else srule_->settle(rule_->ahead());
    for (const live_event &e : events_) {
        if (e.is_start) {
            Queued q{};
            q.event.type = QUELT_CORE_START;
            q.event.t0_ms = e.t0_ms;
            queue_.push_back(std::move(q));
        } else {
            queue_segment(e.t0_ms, e.t1_ms);
        }
    }
    events_.clear();
    // Audio that no segment still to come can take.
    if (settings_.audio && !at_end) {
        // The settings rule names the earliest time it may still need, here turned into a sample
        // position. At the end nothing is dropped, as no more audio will come.
        const uint64_t keep_from = (uint64_t)std::max<int64_t>(srule_->horizon_ms(), 0) * 16;
        if (keep_from > audio_base_) {
            const size_t drop = (size_t)std::min<uint64_t>(keep_from - audio_base_, audio_.size());
            // Moved down in bulk, once the dead part outweighs the rest.
            if (drop > 0 && drop >= audio_.size() / 2) {
                // With 48000 samples held, 20000 dead ones stay and 24000 go. audio_base_ then
                // moves by the same count, which keeps positions in queue_segment() right.
                audio_.erase(audio_.begin(), audio_.begin() + (ptrdiff_t)drop);
                audio_base_ += drop;
            }
        }
    }
    return {};
}

Status Stream::finish() {
    if (failed()) return Error{error_};
    refusal_.clear();
    if (finished_) return Error{"the stream is finished"};
    try {
        carry_.clear();  // a frame cut short at the end is no frame
        // The resampler is emptied before the partial window is handled, because its last samples
        // may fill that window or start another.
        if (resampler_) {
            resampled_.clear();
            if (Status st = resampler_->flush(&resampled_); !st) return fail(st.error());
            if (Status st = add16(resampled_.data(), resampled_.size()); !st) return st;
        }
        // The last part of a window is padded with zeros, as in one call over
        // the whole recording.
        if (!partial_.empty()) {
            if (Status st = detect(partial_.data(), partial_.size()); !st) return st;
            partial_.clear();
        }
        // Set only once all audio has been through the engine. From here on push_mono() and a
        // second finish() are refused, while take() still works.
        finished_ = true;
        return settle(true);
    } catch (const std::bad_alloc &) {
        return fail("out of memory");
    }
}

// Hands out up to max events in order. The audio pointers of the previous call end here, even when
// nothing is taken, so a caller must copy what it wants to keep; reset() ends them too.
int Stream::take(quelt_core_event *out, int max) {
    handed_.clear();
    int n = 0;
    for (; n < max && !queue_.empty(); n++) {
        Queued &q = queue_.front();
        out[n] = q.event;
        if (!q.audio.empty()) {
            // The samples are moved and not copied: handed_ keeps them alive for the pointer given
            // in the event.
            handed_.push_back(std::move(q.audio));
            out[n].audio = handed_.back().data();
            out[n].n_audio = handed_.back().size();
        }
        queue_.pop_front();
    }
    return n;
}
