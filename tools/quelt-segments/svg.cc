// SPDX-License-Identifier: MIT
#include "svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The layout: a title line with the legend, then rows of a plot and an
// axis. Up to 30 s fill one 1200-pixel row; longer recordings get 40
// pixels a second (a 100 ms gap is 4 pixels), in rows of at most 120 s.
const int k_left = 20, k_top = 30, k_plot_h = 200, k_axis_h = 40, k_row_gap = 10;
const double k_fill_s = 30, k_px_per_s = 40, k_row_s = 120;

// Coordinates and widths to a hundredth of a pixel, which keeps the many points of a long path
// short.
std::string num(double v) {
    char text[32];
    snprintf(text, sizeof text, "%.2f", v);
    return text;
}

// Text for XML: valid UTF-8 stays, markup characters are escaped, and what
// XML cannot hold (invalid UTF-8, control characters) becomes U+FFFD.
std::string xml_text(const std::string &s) {
    std::string out;
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c < 0x80) {
            if (c == '<') out += "&lt;";
            else if (c == '>') out += "&gt;";
            else if (c == '&') out += "&amp;";
            else if (c == '"') out += "&quot;";
            else if (c < 0x20 || c == 0x7F) out += "\xEF\xBF\xBD";
            else out += (char)c;
            i++;
            continue;
        }
        // The length of a well-formed sequence starting here, or 0.
        size_t len = 0;
        uint32_t cp = 0;
        // Starting at C2 rules out overlong two-byte forms. The lead byte's payload bits start the
        // code point and each further byte adds six: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
        if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
        // The length is checked first, so that a sequence cut off by the end of the string is
        // never read past it.
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; k++) {
            ok = (p[i + k] & 0xC0) == 0x80;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        // The right shape is not enough: overlong forms, surrogates, values above 10FFFF and two
        // noncharacters are refused. E0 80 80 has the shape but decodes to 0, below the 0x800 that
        // three bytes start at.
        ok = ok && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
             !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE && cp != 0xFFFF;
        if (ok) {
            out.append(s, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so that a bad lead byte does not swallow valid text after
            // it: E2 41 becomes U+FFFD and then "A".
            i++;
        }
    }
    return out;
}

// A step between time ticks that gives about ten of them.
double tick_step(double seconds) {
    // In ascending order, so the first match is the finest step with at most 12 intervals. For 30
    // s, a step of 2 would give 15, so 5 is taken, with 6.
    static const double steps[] = {0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600};
    for (double s : steps)
        if (seconds / s <= 12) return s;
    return 7200;
}

// One style for the whole picture: minutes and seconds for a recording of
// a minute or more, else seconds.
std::string time_label(double t, bool minutes) {
    char text[32];
    if (minutes) {
        // Rounded before the split, so that 59.6 becomes 1:00 and not 0:60.
        const long s = std::lround(t);
        snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    } else {
        snprintf(text, sizeof text, "%g s", t);
    }
    return text;
}

}  // namespace

std::string svg_picture(const std::string &name, const std::vector<Segment> &segments,
                        const std::vector<float> &probabilities, float threshold, double audio_s) {
    // The picture spans whichever ends last: the audio, the 32 ms windows or the final segment.
    // The segments must be in time order for back() to be the latest.
    double seconds = std::max(audio_s, (double)probabilities.size() * 0.032);
    if (!segments.empty()) seconds = std::max(seconds, (double)segments.back().t1_ms / 1000.0);
    // An empty recording still gets a plot, and the scale below does not divide by zero.
    if (seconds <= 0) seconds = 1;
    // The two scales meet at 30 s, where 1200 / 30 is 40. A 10 s recording gets 120 pixels a
    // second.
    const double px_per_s = seconds <= k_fill_s ? 1200.0 / seconds : k_px_per_s;
    const double row_s = seconds <= k_fill_s ? seconds : k_row_s;
    // The small subtraction keeps a rounding error from adding an empty row. 250 s is 2.08 rows,
    // so three.
    const int rows = std::max(1, (int)std::ceil(seconds / row_s - 1e-9));
    const int plot_w = (int)std::ceil(std::min(seconds, row_s) * px_per_s);
    const int row_pitch = k_plot_h + k_axis_h + k_row_gap;
    const bool minutes = seconds >= 60;
    const int width = plot_w + 2 * k_left, height = k_top + rows * row_pitch;
    // A probability of 1 reaches 90 % of the plot's height.
    const double full = k_plot_h * 0.9;

    std::string out;
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" +
           std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + " " + std::to_string(height) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    out += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    // The name is appended separately, so its length cannot cut this buffer's text short.
    char title[128];
    snprintf(title, sizeof title, ": %zu speech segments in %.1f s", segments.size(), audio_s);
    out += "<text x=\"" + std::to_string(k_left) + "\" y=\"18\">" + xml_text(name) + title + "</text>\n";
    char threshold_text[32];
    snprintf(threshold_text, sizeof threshold_text, "threshold %g", threshold);
    const int legend_x = width - k_left - 290;
    out += "<g font-size=\"11\"><rect x=\"" + std::to_string(legend_x) + "\" y=\"8\" width=\"12\" height=\"12\" fill=\"#f6b26b\"/>"
           "<text x=\"" + std::to_string(legend_x + 16) + "\" y=\"18\">speech</text>"
           "<rect x=\"" + std::to_string(legend_x + 70) + "\" y=\"13\" width=\"12\" height=\"2\" fill=\"#2b5d8a\"/>"
           "<text x=\"" + std::to_string(legend_x + 86) + "\" y=\"18\">probability</text>"
           "<rect x=\"" + std::to_string(legend_x + 170) + "\" y=\"13\" width=\"12\" height=\"2\" fill=\"#cc0000\"/>"
           "<text x=\"" + std::to_string(legend_x + 186) + "\" y=\"18\">" + threshold_text + "</text></g>\n";

    for (int r = 0; r < rows; r++) {
        // The last row ends with the recording: of 250 s, row 2 covers 240 to 250 and is 400
        // pixels wide.
        const double r0 = r * row_s, r1 = std::min(seconds, (r + 1) * row_s);
        const int top = k_top + r * row_pitch;
        const double base = top + k_plot_h;
        const int row_w = (int)std::ceil((r1 - r0) * px_per_s);
        auto x_of = [&](double t) { return k_left + (t - r0) * px_per_s; };
        out += "<rect x=\"" + std::to_string(k_left) + "\" y=\"" + std::to_string(top) + "\" width=\"" +
               std::to_string(row_w) + "\" height=\"" + std::to_string(k_plot_h) + "\" fill=\"#f4f4f4\"/>\n";
        // The speech, shaded the plot's full height.
        out += "<g fill=\"#f6b26b\">\n";
        for (const Segment &s : segments) {
            // Cut to this row, so a segment from 118 to 123 s is drawn to 120 in one row and from
            // 120 in the next.
            double t0 = std::max(r0, s.t0_ms / 1000.0), t1 = std::min(r1, s.t1_ms / 1000.0);
            // A segment that merely touches the row's edge is skipped, but one with no length of
            // its own is kept and drawn at the minimum width.
            if (t1 < t0 || (t1 == t0 && s.t1_ms != s.t0_ms)) continue;
            double w = std::max(0.5, (t1 - t0) * px_per_s);
            out += "<rect x=\"" + num(x_of(t0)) + "\" y=\"" + std::to_string(top) + "\" width=\"" + num(w) +
                   "\" height=\"" + std::to_string(k_plot_h) + "\"/>\n";
        }
        out += "</g>\n";
        // The threshold, then each window's probability at the window's middle.
        const double ty = base - std::clamp((double)threshold, 0.0, 1.0) * full;
        out += "<line x1=\"" + std::to_string(k_left) + "\" y1=\"" + num(ty) + "\" x2=\"" + std::to_string(k_left + row_w) +
               "\" y2=\"" + num(ty) + "\" stroke=\"#cc0000\" stroke-dasharray=\"6 4\"/>\n";
        // Rounded outwards, so that a window across a row break is in both rows. The limits to the
        // vector's size leave an empty range where the audio outlasts the probabilities.
        const size_t from = std::min(probabilities.size(), (size_t)std::floor(r0 / 0.032));
        const size_t to = std::min(probabilities.size(), (size_t)std::ceil(r1 / 0.032));
        if (to > from) {
            std::string d;
            for (size_t i = from; i < to; i++) {
                // The first window's point is at 0.016 s. A window running past the row's end is
                // held at its edge.
                const double t = std::min(r1, (double)i * 0.032 + 0.016);
                // A NaN would pass through clamp and put text that is no number into the path.
                const float p = std::isfinite(probabilities[i]) ? probabilities[i] : 0.0f;
                d += (d.empty() ? "M" : "L") + num(x_of(t)) + " " + num(base - std::clamp((double)p, 0.0, 1.0) * full);
            }
            out += "<path fill=\"none\" stroke=\"#2b5d8a\" stroke-width=\"1.5\" d=\"" + d + "\"/>\n";
        }
        // The time axis, in the recording's own time.
        const double step = tick_step(r1 - r0), axis = top + k_plot_h;
        out += "<g stroke=\"#333333\"><line x1=\"" + std::to_string(k_left) + "\" y1=\"" + num(axis) + "\" x2=\"" +
               std::to_string(k_left + row_w) + "\" y2=\"" + num(axis) + "\"/>\n";
        // Collected for a group of their own, since the tick group's stroke would be inherited and
        // outline the letters.
        std::string labels;
        // The tolerance keeps ticks that fall on the row's edges despite rounding. From 120 to 240
        // s with a step of 10, k runs from 12 to 24, so a tick at a row break appears in both
        // rows.
        const long first = (long)std::ceil(r0 / step - 1e-9), last = (long)std::floor(r1 / step + 1e-9);
        for (long k = std::max(first, 0L); k <= last; k++) {
            const double t = (double)k * step;  // from the index: no drift, no -0
            out += "<line x1=\"" + num(x_of(t)) + "\" y1=\"" + num(axis) + "\" x2=\"" + num(x_of(t)) + "\" y2=\"" +
                   num(axis + 5) + "\"/>\n";
            labels += "<text x=\"" + num(x_of(t)) + "\" y=\"" + num(axis + 18) + "\">" + time_label(t, minutes) +
                      "</text>\n";
        }
        out += "</g>\n<g text-anchor=\"middle\">\n" + labels + "</g>\n";
    }
    return out + "</svg>\n";
}
