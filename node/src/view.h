// SPDX-License-Identifier: MIT
// A caller's Buffer or typed array, read on the pool where it lies: the
// task that reads it holds a reference to it until it ends, and the caller
// must leave it as it is until then.
#ifndef QUELT_NODE_VIEW_H
#define QUELT_NODE_VIEW_H

#include <napi.h>

#include <cstddef>

namespace quelt_node {

struct View {
    View() = default;
    explicit View(Napi::TypedArray array);

    const void *data = nullptr;
    size_t size = 0;  // bytes
    int encoding = 0; // as samples: QUELT_CORE_F32LE for a Float32Array, else QUELT_CORE_S16LE
    Napi::Reference<Napi::Value> hold;
};

}  // namespace quelt_node

#endif
