// SPDX-License-Identifier: MIT
#include "answers.h"

#include <cstring>

namespace quelt_node {

// Both units come from the same integers, so they agree: t0_ms = 1500 gives t0Ms 1500 and start
// 1.5. The cast comes before the division, which would otherwise drop the fraction.
Napi::Object segment_object(Napi::Env env, int64_t t0_ms, int64_t t1_ms) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("t0Ms", Napi::Number::New(env, (double)t0_ms));
    o.Set("t1Ms", Napi::Number::New(env, (double)t1_ms));
    o.Set("start", Napi::Number::New(env, (double)t0_ms / 1000));
    o.Set("end", Napi::Number::New(env, (double)t1_ms / 1000));
    return o;
}

Napi::Array segments_array(Napi::Env env, const std::vector<Event> &events) {
    Napi::Array out = Napi::Array::New(env);
    // Counts segments, not events, so skipped starts and probabilities leave no holes in the
    // array.
    uint32_t n = 0;
    for (const Event &e : events)
        if (e.type == QUELT_CORE_SEGMENT) out.Set(n++, segment_object(env, e.t0_ms, e.t1_ms));
    return out;
}

Napi::Array events_array(Napi::Env env, const std::vector<Event> &events, bool audio) {
    Napi::Array out = Napi::Array::New(env, events.size());
    for (uint32_t i = 0; i < events.size(); i++) {
        const Event &e = events[i];
        Napi::Object o;
        if (e.type == QUELT_CORE_START) {
            o = Napi::Object::New(env);
            o.Set("startMs", Napi::Number::New(env, (double)e.t0_ms));
        } else if (e.type == QUELT_CORE_PROBABILITY) {
            o = Napi::Object::New(env);
            o.Set("tMs", Napi::Number::New(env, (double)e.t0_ms));
            o.Set("p", Napi::Number::New(env, e.p));
        } else {
            // Every type other than a start or a probability is written as a segment.
            o = segment_object(env, e.t0_ms, e.t1_ms);
            if (audio) o.Set("audio", float_array(env, e.audio));
        }
        out.Set(i, o);
    }
    return out;
}

Napi::Float32Array float_array(Napi::Env env, const std::vector<float> &values) {
    Napi::Float32Array a = Napi::Float32Array::New(env, values.size());
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    // The array has its own copy, so the events may go afterwards.
    if (!values.empty()) memcpy(a.Data(), values.data(), values.size() * sizeof(float));
    return a;
}

}  // namespace quelt_node
