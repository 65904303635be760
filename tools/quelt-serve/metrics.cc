// SPDX-License-Identifier: MIT
#include "metrics.h"

#include <cstdio>
#include <type_traits>

namespace {

// 17 significant digits bring a double back exactly, at the price of longer text: 0.1 prints as
// 0.10000000000000001.
std::string number(double v) {
    char text[64];
    snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// Writes the two header lines and then a sample for each key in the map's order; an empty map
// leaves the header alone.
template <class Key>
void write_counter(std::string &out, const char *name, const char *help, const char *label,
                   const std::map<Key, uint64_t> &values) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " counter\n";
    for (const auto &[key, n] : values) {
        std::string k;
        // Decided at compile time, since std::to_string takes no string and k takes no int as its
        // text.
        if constexpr (std::is_same_v<Key, int>) k = std::to_string(key);
        else k = key;
        out += std::string(name) + "{" + label + "=\"" + k + "\"} " + std::to_string(n) + "\n";
    }
}

}  // namespace

// One count more than there are bounds, for values above the last. Members are initialised in the
// order of their declaration, so bounds_ must be declared before counts_.
Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)), counts_(bounds_.size() + 1) {}

// Finds the first bound not below v, so the bounds must ascend and each includes its own value. In
// latency_, 0.25 goes to index 7, 0.3 to index 8 (bound 0.5) and 2 to index 10, past the last
// bound.
void Histogram::observe(double v) {
    std::lock_guard<std::mutex> lock(m_);
    size_t i = 0;
    while (i < bounds_.size() && v > bounds_[i]) i++;
    counts_[i]++;
    sum_ += v;
}

void Histogram::write(std::string &out, const char *name, const char *help) const {
    std::lock_guard<std::mutex> lock(m_);
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " histogram\n";
    uint64_t total = 0;
    for (size_t i = 0; i < counts_.size(); i++) {
        // Buckets are stored apart but written cumulatively, as the Prometheus format wants:
        // counts of 2, 1 and 0 come out as 2, 3 and 3. The +Inf bucket thus equals _count.
        total += counts_[i];
        const std::string le = i < bounds_.size() ? number(bounds_[i]) : "+Inf";
        out += std::string(name) + "_bucket{le=\"" + le + "\"} " + std::to_string(total) + "\n";
    }
    out += std::string(name) + "_sum " + number(sum_) + "\n";
    out += std::string(name) + "_count " + std::to_string(total) + "\n";
}

Metrics::Metrics()
    : latency_({0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1}),
      duration_({0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60}) {}

// The lock on the counters is let go before observe() takes the histogram's own, so the two are
// never held together.
void Metrics::request(int status, double seconds) {
    {
        std::lock_guard<std::mutex> lock(m_);
        requests_[status]++;
    }
    duration_.observe(seconds);
}

void Metrics::stream_opened() {
    std::lock_guard<std::mutex> lock(m_);
    open_++;
}

void Metrics::stream_outcome(const std::string &outcome) {
    std::lock_guard<std::mutex> lock(m_);
    // A first outcome of its name starts at 0. The open gauge is not touched here; stream_closed()
    // lowers it separately.
    streams_[outcome]++;
}

void Metrics::stream_closed() {
    std::lock_guard<std::mutex> lock(m_);
    open_--;
}

void Metrics::audio(double seconds) {
    std::lock_guard<std::mutex> lock(m_);
    audio_s_ += seconds;
}

void Metrics::event_latency(double seconds) { latency_.observe(seconds); }

void Metrics::reload(bool ok) {
    std::lock_guard<std::mutex> lock(m_);
    reloads_[ok ? "loaded" : "failed"]++;
}


// The counters and the gauge of open streams are read under one lock and agree with each other.
// The histograms lock themselves afterwards, so they may already include a request that the
// counters above do not. Queue length and model state are the caller's, taken before the call.
std::string Metrics::text(size_t queue_length, bool model_loaded) const {
    std::string out;
    {
        std::lock_guard<std::mutex> lock(m_);
        write_counter(out, "quelt_requests_total", "HTTP requests answered, by status code.", "code", requests_);
        write_counter(out, "quelt_streams_total", "Live streams ended or closing, by outcome.", "outcome", streams_);
        write_counter(out, "quelt_model_reloads_total", "Model reloads on SIGHUP, by outcome.", "outcome", reloads_);
        out += "# HELP quelt_streams_open Live streams open now.\n# TYPE quelt_streams_open gauge\n";
        out += "quelt_streams_open " + std::to_string(open_) + "\n";
        out += "# HELP quelt_audio_seconds_total Seconds of audio segmented.\n"
               "# TYPE quelt_audio_seconds_total counter\n";
        out += "quelt_audio_seconds_total " + number(audio_s_) + "\n";
    }
    out += "# HELP quelt_queue_length Requests waiting for a detection thread.\n# TYPE quelt_queue_length gauge\n";
    out += "quelt_queue_length " + std::to_string(queue_length) + "\n";
    out += "# HELP quelt_model_loaded Whether a model is loaded.\n# TYPE quelt_model_loaded gauge\n";
    out += std::string("quelt_model_loaded ") + (model_loaded ? "1" : "0") + "\n";
    latency_.write(out, "quelt_event_latency_seconds",
                   "From the arrival of the audio that made a live event certain to its send.");
    duration_.write(out, "quelt_request_duration_seconds", "From a request's header to its answer.");
    return out;
}
