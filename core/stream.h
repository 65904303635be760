// SPDX-License-Identifier: MIT
// One recording or live stream through the engine: frames in at any rate
// and channel count, mixed and resampled as they come, whole windows to an
// engine context of the stream's own, each probability through the
// engine's speech rule, then the settings, and the events that became
// certain queued for the caller.
#ifndef QUELT_CORE_STREAM_H
#define QUELT_CORE_STREAM_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "expected.h"
#include "live_rule.h"
#include "model.h"
#include "mono16k.h"
#include "quelt_core.h"
#include "settings_rule.h"

class Stream {
  public:
    // Checks its arguments; a stream that cannot run keeps its message.
    Stream(std::shared_ptr<Model> model, int rate, int channels, const quelt_core_settings &settings);
    ~Stream();
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    // Why it failed, or why the latest call was refused.
    const std::string &error() const { return error_.empty() ? refusal_ : error_; }
    bool failed() const { return !error_.empty(); }
    void forget_refusal() { refusal_.clear(); }
    int rate() const { return rate_; }
    int channels() const { return channels_; }
    const quelt_core_settings &settings() const { return settings_; }

    // Interleaved samples in an encoding, any number of bytes.
    Status push(const void *data, size_t n_bytes, int encoding);
    // Samples already mixed to mono, at the stream's rate.
    Status push_mono(const float *samples, size_t n);
    // The end of input.
    Status finish();
    bool finished() const { return finished_; }
    // The samples at 16 kHz that have gone to the engine.
    uint64_t samples16() const { return n16_; }

    // Moves up to max waiting events into out; their audio stays valid
    // until the next call.
    int take(quelt_core_event *out, int max);
    int pending() const { return (int)std::min<size_t>(queue_.size(), INT32_MAX); }

    Status reset();
    double delay_ms() const { return resampler_ ? resampler_->delay_ms() : 0; }
    int64_t horizon_ms() const { return srule_ ? std::max<int64_t>(srule_->horizon_ms(), 0) : 0; }

    // The samples the stream holds for segments' audio, for its tests.
    size_t held_audio() const { return audio_.size(); }

    // Fails the stream with message, unless it failed already; the error.
    Status fail(const std::string &message);

  private:
    struct Queued {
        quelt_core_event event;
        std::vector<float> audio;
    };

    Status start();  // a fresh state on a context of its own
    Status add16(const float *x, size_t n);
    Status detect(const float *x, size_t n);
    Status settle(bool at_end);
    void queue_segment(int64_t t0, int64_t t1);

    std::shared_ptr<Model> model_;
    int rate_, channels_;
    quelt_core_settings settings_;
    std::string error_, refusal_;
    bool valid_ = false;  // its model, rate, channels and settings are usable
    whisper_vad_context *vctx_ = nullptr;
    std::unique_ptr<Mono16k> resampler_;
    std::unique_ptr<speech_rule> rule_;
    std::unique_ptr<settings_rule> srule_;
    std::vector<live_event> engine_segments_, events_;
    int window_ = 512;

    std::vector<unsigned char> carry_;  // a frame cut short by the last push
    int carry_encoding_ = 0;
    std::vector<float> mono_, resampled_, partial_;
    uint64_t frames_in_ = 0, n16_ = 0, n_probs_ = 0;
    // Segments' audio: the samples from audio_base_ on.
    std::vector<float> audio_;
    uint64_t audio_base_ = 0;
    bool finished_ = false;

    std::deque<Queued> queue_;
    std::vector<std::vector<float>> handed_;  // the audio of the events last taken
};

#endif
