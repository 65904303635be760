// SPDX-License-Identifier: MIT
#include "events.h"

#include <cstring>

#include "documents.h"

// Turns a stream's events into JSON text, one object per message. event_message picks the form by
// the event's type and, for a segment that carries samples, runs their raw bytes through base64;
// error_event leaves the quoting of its free text to json_string. Nothing is kept between calls.
std::string base64(std::string_view bytes) {
    static const char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each group of three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (uint32_t)b[i] << 16 | (uint32_t)b[i + 1] << 8 | b[i + 2];
        out += k_alphabet[v >> 18];
        out += k_alphabet[v >> 12 & 63];
        out += k_alphabet[v >> 6 & 63];
        out += k_alphabet[v & 63];
    }
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        // One or two bytes are left and the missing ones count as zero: a lone 77 gives v =
        // 0x4D0000, indices 19 and 16, so "TQ==". Two bytes fill three characters and one '='.
        const uint32_t v = (uint32_t)b[i] << 16 | (two ? (uint32_t)b[i + 1] << 8 : 0);
        out += k_alphabet[v >> 18];
        out += k_alphabet[v >> 12 & 63];
        out += two ? k_alphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::string event_message(const quelt_core_event &e) {
    switch (e.type) {
        case QUELT_CORE_START: return "{\"type\":\"start\",\"start_ms\":" + std::to_string(e.t0_ms) + "}";
        case QUELT_CORE_SEGMENT: {
            std::string m = "{\"type\":\"segment\",\"t0_ms\":" + std::to_string(e.t0_ms) +
                            ",\"t1_ms\":" + std::to_string(e.t1_ms);
            // x86-64 holds floats little-endian: the samples' bytes are the wire's.
            if (e.audio)
                m += ",\"audio\":\"" +
                     base64(std::string_view(reinterpret_cast<const char *>(e.audio), e.n_audio * sizeof(float))) + "\"";
            return m + "}";
        }
        case QUELT_CORE_PROBABILITY:
            return "{\"type\":\"probability\",\"t_ms\":" + std::to_string(e.t0_ms) + ",\"p\":" + probability_text(e.p) +
                   "}";
        // An event of another type gives an empty string, not a JSON object.
        default: return "";
    }
}

std::string error_event(const std::string &message) {
    return "{\"type\":\"error\",\"error\":" + json_string(message) + "}";
}
