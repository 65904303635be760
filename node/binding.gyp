# SPDX-License-Identifier: MIT
# node-gyp's build of the addon, on quelt's installed interface alone:
# quelt_core.h and libquelt-core, found by pkg-config (quelt-core.pc), or
# else by the compiler's own search paths (CPATH, LIBRARY_PATH), as for a
# quelt that was built but not installed. Outside the system's folders the
# library's folder is the addon's run path. The project's CMake builds the
# same sources with -DQUELT_BUILD_NODE=ON.
{
  "targets": [{
    "target_name": "quelt",
    "sources": ["<!@(ls src/*.cc)"],
    "include_dirs": ["<!(node -p \"require('node-addon-api').include_dir\")"],
    "defines": ["NAPI_VERSION=8", "NAPI_DISABLE_CPP_EXCEPTIONS"],
    "cflags_cc!": ["-fno-exceptions", "-fno-rtti"],
    "cflags_cc": ["-std=c++17", "-fexceptions", "-fvisibility=hidden",
                  "<!@(pkg-config --cflags quelt-core 2>/dev/null || true)"],
    "libraries": ["<!@(pkg-config --libs quelt-core 2>/dev/null || echo -lquelt-core)"],
    "ldflags": ["<!@(pkg-config --libs-only-L quelt-core 2>/dev/null | sed 's/-L/-Wl,-rpath,/g')"]
  }]
}
