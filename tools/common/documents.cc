// SPDX-License-Identifier: MIT
#include "documents.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <yyjson.h>

namespace {

// Builds the JSON text for strings, errors, segment lists and probabilities. Strings pass through
// a yyjson document for escaping, while numbers are formatted directly and joined by hand.
struct MutDocFree {
    void operator()(yyjson_mut_doc *d) const { yyjson_mut_doc_free(d); }
};
using MutDoc = std::unique_ptr<yyjson_mut_doc, MutDocFree>;

}  // namespace

std::string json_string(std::string_view bytes) {
    MutDoc doc(yyjson_mut_doc_new(nullptr));
    if (!doc) return "\"\"";
    yyjson_mut_val *v = yyjson_mut_strncpy(doc.get(), bytes.data(), bytes.size());
    yyjson_mut_doc_set_root(doc.get(), v);
    size_t len = 0;
    char *text = v ? yyjson_mut_write(doc.get(), YYJSON_WRITE_ESCAPE_UNICODE | YYJSON_WRITE_ALLOW_INVALID_UNICODE, &len)
                   : nullptr;
    if (!text) return "\"\"";
    std::string out(text, len);
    // With no allocator given, yyjson takes this text from malloc, apart from the document, so it
    // needs its own free.
    free(text);
    return out;
}

std::string error_document(const std::string &message) { return "{\"error\":" + json_string(message) + "}"; }

std::string segments_document(const std::vector<Segment> &segments) {
    std::string out = "{\"segments\":[";
    for (size_t i = 0; i < segments.size(); i++) {
        char item[96];
        // Two 64-bit numbers of at most 20 characters each and 20 of fixed text stay well within
        // 96 bytes.
        snprintf(item, sizeof item, "%s{\"t0_ms\":%" PRId64 ",\"t1_ms\":%" PRId64 "}", i ? "," : "",
                 segments[i].t0_ms, segments[i].t1_ms);
        out += item;
    }
    return out + "]}";
}

std::string probability_text(float p) {
    if (!std::isfinite(p)) return "null";
    char item[32];
    // %.4g counts significant digits, not decimals, so the rounding comes first: 0.012346 would
    // print as 0.01235, but gives 0.0123.
    snprintf(item, sizeof item, "%.4g", std::round(p * 1e4) / 1e4);
    return item;
}

std::string probability_list(const std::vector<float> &p) {
    std::string out = "[";
    out.reserve(p.size() * 7 + 2);
    for (size_t i = 0; i < p.size(); i++) {
        if (i) out += ',';
        out += probability_text(p[i]);
    }
    return out + "]";
}
