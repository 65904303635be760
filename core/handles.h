// SPDX-License-Identifier: MIT
// The C++ hosts' hold on libquelt-core's objects: each owned by a pointer
// that closes it. Header-only, on the public interface alone.
#ifndef QUELT_CORE_HANDLES_H
#define QUELT_CORE_HANDLES_H

#include <memory>
#include <string>

#include "quelt_core.h"

namespace qc {

struct ModelCloser {
    void operator()(quelt_core_model *m) const { quelt_core_model_close(m); }
};
struct StreamCloser {
    void operator()(quelt_core_stream *s) const { quelt_core_stream_close(s); }
};
struct SourceCloser {
    void operator()(quelt_core_source *s) const { quelt_core_source_close(s); }
};

using Model = std::unique_ptr<quelt_core_model, ModelCloser>;
using Stream = std::unique_ptr<quelt_core_stream, StreamCloser>;
using Source = std::unique_ptr<quelt_core_source, SourceCloser>;

// The text of an object's failure, or "" when it has none; a null object
// is memory that ran out.
inline std::string model_error(const Model &m) {
    const char *e = m ? quelt_core_model_error(m.get()) : "out of memory";
    return e ? e : "";
}
inline std::string stream_error(const Stream &s) {
    const char *e = s ? quelt_core_stream_error(s.get()) : "out of memory";
    return e ? e : "";
}
inline std::string source_error(const Source &s) {
    const char *e = s ? quelt_core_source_error(s.get()) : "out of memory";
    return e ? e : "";
}

}  // namespace qc

#endif
