// SPDX-License-Identifier: MIT
#include "text.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The length of the valid UTF-8 sequence at p (n bytes left), or 0.
size_t sequence_length(const unsigned char *p, size_t n) {
    const unsigned char c = p[0];
    size_t len;
    unsigned min;
    if (c < 0x80) return 1;
    // C0 and C1 could only begin overlong forms, and F5 and above only code points past U+10FFFF,
    // so neither is a lead byte.
    if (c >= 0xC2 && c <= 0xDF) len = 2, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, min = 0x10000;
    else return 0;
    if (n < len) return 0;
    // The mask keeps the lead byte's payload: 5, 4 or 3 bits for lengths 2, 3 and 4. E2 82 AC
    // gives 2, then 0x82, then 0x20AC.
    unsigned code = c & (0x3F >> (len - 1));
    for (size_t i = 1; i < len; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        code = code << 6 | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if (code < min || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
    return len;
}

}  // namespace

std::string shown(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size();) {
        size_t len = sequence_length(p + i, text.size() - i);
        // Only one byte is escaped before the scan resumes, so E2 82 41 becomes \xE2\x82A and the
        // valid A survives.
        if (len == 0) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02X", p[i]);
            out += hex;
            i++;
        } else {
            out.append(text, i, len);
            i += len;
        }
    }
    return out;
}

size_t utf8_cut(const char *text, size_t n) {
    // Back over continuation bytes to the start of the last character; keep
    // it only if it is whole.
    size_t start = n;
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80 && n - start < 3) start--;
    if (start == 0) return n;
    const auto lead = static_cast<unsigned char>(text[start - 1]);
    if (lead < 0x80) return n;
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // The lead byte sits at start - 1. For 61 E2 82 with n = 3, E2 needs three bytes but has two,
    // so the cut falls at 1.
    return n - (start - 1) >= need ? n : start - 1;
}

void copy_message(const std::string &text, char *buf, size_t size) {
    if (!buf || size == 0) return;
    // A text as long as the buffer is cut too, since the NUL needs a byte.
    size_t n = text.size() < size ? text.size() : size - 1;
    if (n < text.size()) n = utf8_cut(text.data(), n);
    text.copy(buf, n);
    buf[n] = '\0';
}

std::string number_text(double v) {
    char text[40];
    // Seventeen significant digits identify any finite double; 0.1 stops at 15. NaN never compares
    // equal and keeps the last text.
    for (int digits = 15; digits <= 17; digits++) {
        snprintf(text, sizeof text, "%.*g", digits, v);
        if (strtod(text, nullptr) == v) break;
    }
    return text;
}

std::string float_text(float v) {
    char text[40];
    for (int digits = 6; digits <= 9; digits++) {
        snprintf(text, sizeof text, "%.*g", digits, (double)v);
        // Parsing as a double would reject "0.1" for 0.1f, whose exact value differs from the
        // double 0.1.
        if (strtof(text, nullptr) == v) break;
    }
    return text;
}
