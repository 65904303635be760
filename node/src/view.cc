// SPDX-License-Identifier: MIT
#include "view.h"

#include <quelt_core.h>

namespace quelt_node {

// Points into the caller's memory without a copy, adding the byte offset because an array may
// start partway into its ArrayBuffer.
View::View(Napi::TypedArray array)
    : data(static_cast<const char *>(array.ArrayBuffer().Data()) + array.ByteOffset()),
      size(array.ByteLength()),
      encoding(array.TypedArrayType() == napi_float32_array ? QUELT_CORE_F32LE : QUELT_CORE_S16LE),
      hold(Napi::Persistent(Napi::Value(array))) {}

}  // namespace quelt_node
