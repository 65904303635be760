// SPDX-License-Identifier: MIT
// What the server counts, written in Prometheus' text format for
// GET /metrics. Every member may be called from any thread.
#ifndef QUELT_SERVE_METRICS_H
#define QUELT_SERVE_METRICS_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class Histogram {
  public:
    explicit Histogram(std::vector<double> bounds);
    void observe(double v);
    void write(std::string &out, const char *name, const char *help) const;

  private:
    mutable std::mutex m_;
    std::vector<double> bounds_;
    std::vector<uint64_t> counts_;  // a bucket a bound, then +Inf
    double sum_ = 0;
};

class Metrics {
  public:
    Metrics();

    // A request answered with status after seconds.
    void request(int status, double seconds);
    void stream_opened();
    // outcome: finished, client_closed, drained, idle, dropped, invalid,
    // failed; counted when it is decided, which may be before the close.
    void stream_outcome(const std::string &outcome);
    void stream_closed();
    void audio(double seconds);
    // From the audio that made an event certain arriving to the event's send.
    void event_latency(double seconds);
    void reload(bool ok);

    std::string text(size_t queue_length, bool model_loaded) const;

  private:
    mutable std::mutex m_;
    std::map<int, uint64_t> requests_;
    std::map<std::string, uint64_t> streams_;
    std::map<std::string, uint64_t> reloads_;
    int open_ = 0;
    double audio_s_ = 0;
    Histogram latency_, duration_;
};

#endif
