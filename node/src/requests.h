// SPDX-License-Identifier: MIT
// One-shot requests on the process's model: segments(), probabilities()
// and decode(), each on the pool with an engine context of its own.
#ifndef QUELT_NODE_REQUESTS_H
#define QUELT_NODE_REQUESTS_H

#include <napi.h>

namespace quelt_node {

// (source, sampleRate, channels, settings): source is a path, a Buffer or
// Uint8Array of a file's bytes, or an Int16Array or Float32Array of
// interleaved samples at sampleRate with channels; index.js has checked
// the arguments' types.
Napi::Value segments(const Napi::CallbackInfo &info);
Napi::Value probabilities(const Napi::CallbackInfo &info);
// (source): the recording as the engine takes it, {samples, seconds}.
Napi::Value decode(const Napi::CallbackInfo &info);

}  // namespace quelt_node

#endif
