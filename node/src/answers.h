// SPDX-License-Identifier: MIT
// What JavaScript gets back: segments, a stream's events and sample arrays.
#ifndef QUELT_NODE_ANSWERS_H
#define QUELT_NODE_ANSWERS_H

#include <napi.h>

#include <vector>

#include "core.h"

namespace quelt_node {

// {t0Ms, t1Ms, start, end}: milliseconds, and seconds.
Napi::Object segment_object(Napi::Env env, int64_t t0_ms, int64_t t1_ms);

// The segments among events.
Napi::Array segments_array(Napi::Env env, const std::vector<Event> &events);

// Each event as index.js emits it: {startMs}, a segment (with its samples
// as audio when asked), or {tMs, p}.
Napi::Array events_array(Napi::Env env, const std::vector<Event> &events, bool audio);

Napi::Float32Array float_array(Napi::Env env, const std::vector<float> &values);

}  // namespace quelt_node

#endif
