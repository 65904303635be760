# SPDX-License-Identifier: MIT
# node-gyp's build of the addon, for `npm install ./node` from a checkout on
# a machine with quelt's, FFmpeg's and soxr's development packages (the
# libraries themselves are the installed ones). The project's CMake builds
# the same addon with -DQUELT_BUILD_NODE=ON.
{
  "targets": [{
    "target_name": "quelt",
    "sources": ["src/addon.cc", "../core/decode.cc", "../core/fd.cc", "../core/headers.cc", "../core/live_events.cc", "../core/settings.cc"],
    "include_dirs": ["<!(node -p \"require('node-addon-api').include_dir\")", "../core", "../live", "../include"],
    "defines": ["NAPI_VERSION=8", "NAPI_DISABLE_CPP_EXCEPTIONS"],
    "cflags_cc!": ["-fno-exceptions", "-fno-rtti"],
    "cflags_cc": ["-std=c++17", "-fexceptions", "-fvisibility=hidden", "<!@(pkg-config --cflags libavformat libavcodec libavutil soxr whisper ggml yyjson)"],
    "libraries": ["-lquelt", "-lquelt-live", "<!@(pkg-config --libs libavformat libavcodec libavutil soxr whisper ggml yyjson)"]
  }]
}
