// SPDX-License-Identifier: MIT
#include "formats.h"

#include <cinttypes>
#include <cstdio>
#include <memory>

#include <yyjson.h>

namespace {

// Turns segment lists, and the JSON documents that hold them, into output text: stream headers and
// entries, label files, and small lookups into the documents. The functions keep no state between
// calls. JSON is parsed with yyjson into a Doc, which frees the tree on scope exit, so values are
// copied out before a function returns.
struct DocFree {
    void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
};
using Doc = std::unique_ptr<yyjson_doc, DocFree>;

// Quotes a field only when it holds a comma, quote, CR or LF, and doubles inner quotes: a"b
// becomes "a""b".
std::string csv_field(const std::string &s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string format_ms(const char *fmt, int64_t ms) {
    char text[64];
    snprintf(text, sizeof text, fmt, (double)ms / 1000.0);
    return text;
}

std::string srt_time(int64_t ms) {
    // A negative time would give negative remainders, so it counts as zero. 3661005 ms becomes
    // 01:01:01,005.
    if (ms < 0) ms = 0;
    char text[64];
    snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 ",%03" PRId64, ms / 3600000, ms / 60000 % 60,
             ms / 1000 % 60, ms % 1000);
    return text;
}

}  // namespace

bool is_error_document(const std::string &doc) { return doc.compare(0, 8, "{\"error\"") == 0; }

// Invalid JSON, a root that is not an object, a missing key and a non-string value all give
// nullopt, since the yyjson getters accept null. Passing the length keeps embedded NULs.
std::optional<std::string> string_member(const std::string &json, const char *key) {
    Doc d(yyjson_read(json.data(), json.size(), YYJSON_READ_ALLOW_INVALID_UNICODE));
    yyjson_val *v = d ? yyjson_obj_get(yyjson_doc_get_root(d.get()), key) : nullptr;
    if (!yyjson_is_str(v)) return std::nullopt;
    return std::string(yyjson_get_str(v), yyjson_get_len(v));
}

std::string error_message(const std::string &doc) { return string_member(doc, "error").value_or(doc); }

std::optional<std::vector<Segment>> parse_segments(const std::string &doc) {
    Doc d(yyjson_read(doc.data(), doc.size(), 0));
    yyjson_val *list = d ? yyjson_obj_get(yyjson_doc_get_root(d.get()), "segments") : nullptr;
    // An empty array still gives an engaged, empty vector, so callers can tell an empty list from
    // a missing one.
    if (!yyjson_is_arr(list)) return std::nullopt;
    std::vector<Segment> out;
    size_t i, max;
    yyjson_val *seg;
    yyjson_arr_foreach(list, i, max, seg) {
        out.push_back({yyjson_get_sint(yyjson_obj_get(seg, "t0_ms")), yyjson_get_sint(yyjson_obj_get(seg, "t1_ms"))});
    }
    return out;
}

std::string probabilities_document(const std::vector<float> &p) {
    return "{\"window_ms\":32,\"probabilities\":" + probability_list(p) + "}";
}

std::string stream_header(Format f) { return f == Format::csv ? "file,t0_ms,t1_ms\r\n" : ""; }

std::string stream_entry(Format f, const std::string &name, const std::string &file_id, const std::string &doc) {
    switch (f) {
        case Format::json: return doc + "\n";
        // Dropping the document's opening brace joins its members to the new object, so doc must
        // start with a brace and have at least one member.
        case Format::jsonl:
        case Format::probs:
            // The document's own members, after the name.
            return "{\"file\":" + json_string(name) + "," + doc.substr(1) + "\n";
        case Format::csv:
        case Format::rttm: {
            std::optional<std::vector<Segment>> segs = parse_segments(doc);
            std::string out;
            if (!segs) return out;
            for (const Segment &s : *segs) {
                if (f == Format::csv) {
                    out += csv_field(name) + "," + std::to_string(s.t0_ms) + "," + std::to_string(s.t1_ms) + "\r\n";
                } else {
                    // RTTM takes a start and a duration, not an end: 1500 to 4000 ms prints 1.500
                    // and 2.500.
                    out += "SPEAKER " + file_id + " 1 " + format_ms("%.3f", s.t0_ms) + " " +
                           format_ms("%.3f", s.t1_ms - s.t0_ms) + " <NA> <NA> speech <NA> <NA>\n";
                }
            }
            return out;
        }
        default: return "";
    }
}

std::string labels_text(Format f, const std::vector<Segment> &segments) {
    std::string out;
    for (size_t i = 0; i < segments.size(); i++) {
        const Segment &s = segments[i];
        if (f == Format::audacity) {
            out += format_ms("%.6f", s.t0_ms) + "\t" + format_ms("%.6f", s.t1_ms) + "\tspeech\n";
        } else if (f == Format::srt) {
            // SRT cues count from 1 and end with a blank line.
            out += std::to_string(i + 1) + "\n" + srt_time(s.t0_ms) + " --> " + srt_time(s.t1_ms) + "\nspeech\n\n";
        }
    }
    return out;
}

const char *file_extension(Format f) {
    return f == Format::audacity ? ".txt" : f == Format::srt ? ".srt" : f == Format::svg ? ".svg" : "";
}
