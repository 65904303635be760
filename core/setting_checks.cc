// SPDX-License-Identifier: MIT
#include "setting_checks.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "text.h"

namespace {

// Checks detection settings and audio formats and words the refusals. A single setting comes in as
// a number through set_setting or as text through parse_setting, which parses it and passes it on;
// check_settings tests a whole struct, with the one rule that spans two settings. The limits sit
// in in_range and their wording in range_text, so a change to one needs the same change in the
// other. This table is read by setting index, so its order must follow the QUELT_CORE_ indices.
const char *const k_names[QUELT_CORE_N_SETTINGS] = {"threshold",     "neg_threshold", "min_silence_ms",
                                                     "min_speech_ms", "pad_ms",        "max_speech_s"};

}  // namespace

const char *setting_name(int which) { return which >= 0 && which < QUELT_CORE_N_SETTINGS ? k_names[which] : nullptr; }

namespace {

// A null table, or a null entry in it, falls back to the built-in name. which must already be a
// valid index, as nothing here checks it.
std::string name_of(int which, const char *const *names) {
    const char *n = names && names[which] ? names[which] : k_names[which];
    return shown(n);
}

// What each setting takes, as its messages say it.
std::string range_text(int which) {
    switch (which) {
        case QUELT_CORE_THRESHOLD: return "takes a probability above 0 and below 1";
        case QUELT_CORE_NEG_THRESHOLD: return "takes a probability above 0 and below 1 (0: the threshold - 0.15)";
        case QUELT_CORE_PAD_MS: return "takes whole milliseconds from 0 to 10000";
        case QUELT_CORE_MAX_SPEECH_S: return "takes seconds from 1 to 3600 (0 for no limit)";
        default: return "takes whole milliseconds from 0 to 60000";
    }
}

// NaN fails these comparisons, so it is refused for every setting. Comparing with floor refuses
// fractions: 250 passes as milliseconds, 250.5 does not.
bool in_range(int which, double v) {
    switch (which) {
        case QUELT_CORE_THRESHOLD: return v > 0 && v < 1;
        // Zero is let in here, unlike for the threshold, because exit_threshold takes it as a
        // request to derive the value.
        case QUELT_CORE_NEG_THRESHOLD: return v >= 0 && v < 1;
        case QUELT_CORE_PAD_MS: return v >= 0 && v <= 10000 && v == std::floor(v);
        case QUELT_CORE_MAX_SPEECH_S: return v == 0 || (v >= 1 && v <= 3600);
        default: return v >= 0 && v <= 60000 && v == std::floor(v);
    }
}

Error refused(int which, const char *const *names, const std::string &value) {
    return Error{name_of(which, names) + " " + range_text(which) + ", not " + value};
}

}  // namespace

// Checks one value on its own. Threshold and neg_threshold are not compared here, so they can be
// set in either order; check_settings compares them afterwards.
Status set_setting(quelt_core_settings *s, int which, double v, const char *const *names) {
    if (which < 0 || which >= QUELT_CORE_N_SETTINGS) return Error{"no setting of index " + std::to_string(which)};
    // The two probabilities are stored as float, so they must also pass once rounded:
    // 0.99999999999 is below 1 as a double but becomes 1.0f, which check_settings would refuse.
    if (!in_range(which, v) || (which <= QUELT_CORE_NEG_THRESHOLD && !in_range(which, (float)v)))
        return refused(which, names, number_text(v));
    switch (which) {
        case QUELT_CORE_THRESHOLD: s->threshold = (float)v; break;
        case QUELT_CORE_NEG_THRESHOLD: s->neg_threshold = (float)v; break;
        // The cast loses nothing: in_range has let through only whole numbers that fit.
        case QUELT_CORE_MIN_SILENCE_MS: s->min_silence_ms = (int32_t)v; break;
        case QUELT_CORE_MIN_SPEECH_MS: s->min_speech_ms = (int32_t)v; break;
        case QUELT_CORE_PAD_MS: s->pad_ms = (int32_t)v; break;
        case QUELT_CORE_MAX_SPEECH_S: s->max_speech_s = v; break;
    }
    return {};
}

Status parse_setting(quelt_core_settings *s, int which, const char *text, const char *const *names) {
    if (which < 0 || which >= QUELT_CORE_N_SETTINGS) return Error{"no setting of index " + std::to_string(which)};
    if (!text) text = "";
    // A plain decimal number: no spaces, no hexadecimal, no nan or inf.
    bool plain = *text != '\0';
    for (const char *p = text; *p; p++)
        if (!strchr("0123456789+-.eE", *p)) plain = false;
    char *end = nullptr;
    const double v = plain ? strtod(text, &end) : 0;
    // end is read only for plain text, where strtod has set it. Characters left over refuse input
    // such as "1e5e" or "--5", and an overflow such as "1e999" comes back infinite and is refused
    // too.
    if (!plain || *end || !std::isfinite(v)) return refused(which, names, "'" + shown(text) + "'");
    return set_setting(s, which, v, names);
}

Status check_settings(const quelt_core_settings &s, const char *const *names) {
    const double values[QUELT_CORE_N_SETTINGS] = {s.threshold,     s.neg_threshold, (double)s.min_silence_ms,
                                                  (double)s.min_speech_ms, (double)s.pad_ms, s.max_speech_s};
    for (int i = 0; i < QUELT_CORE_N_SETTINGS; i++)
        if (!in_range(i, values[i]))
            return refused(i, names, i <= QUELT_CORE_NEG_THRESHOLD ? float_text((float)values[i]) : number_text(values[i]));
    // Equal values pass, and so does a neg_threshold of 0, since the threshold is above 0 by now.
    if (s.neg_threshold > s.threshold)
        return Error{name_of(QUELT_CORE_NEG_THRESHOLD, names) + " " + float_text(s.neg_threshold) + " is above " +
                     name_of(QUELT_CORE_THRESHOLD, names) + " " + float_text(s.threshold) +
                     ": speech ends below it, so it cannot be higher"};
    return {};
}

Status check_format(int rate, int channels, const char *const *names) {
    // names is indexed differently here: 0 is the rate and 1 the channels.
    auto name = [&](int i, const char *fallback) { return shown(names && names[i] ? names[i] : fallback); };
    if (rate < 1000 || rate > 768000)
        return Error{name(0, "sample_rate") + " must be from 1000 to 768000 Hz, not " + std::to_string(rate)};
    if (channels < 1 || channels > 1024)
        return Error{name(1, "channels") + " must be from 1 to 1024, not " + std::to_string(channels)};
    return {};
}

Status check_raw(const char *format, int rate, int channels) {
    static const char *const formats[] = {"s16le", "s24le", "s32le", "f32le", "f64le", "u8"};
    bool known = false;
    for (const char *f : formats) known = known || (format && strcmp(format, f) == 0);
    // A null format matches nothing, so it is refused and shown as "(none)".
    if (!known || rate < 1000 || rate > 768000 || channels < 1 || channels > 64)
        return Error{"headerless PCM is s16le, s24le, s32le, f32le, f64le or u8, at 1000 to 768000 Hz, with 1 to 64 "
                     "channels; not " + shown(format ? format : "(none)") + " at " + std::to_string(rate) + " Hz with " +
                     std::to_string(channels)};
    return {};
}

float exit_threshold(const quelt_core_settings &s) {
    if (s.neg_threshold > 0) return s.neg_threshold;
    const float derived = s.threshold - 0.15f;  // as the engine computes it
    // A threshold of 0.5 gives 0.35; one of 0.1 gives -0.05, which is raised to 0.01. A
    // neg_threshold that was given is returned as it is, without this floor.
    return derived < 0.01f ? 0.01f : derived;
}

// The two thresholds are left out because they act on probabilities, before there are segments for
// these settings to shape.
speech_settings rule_settings(const quelt_core_settings &s) {
    speech_settings r;
    r.min_silence_ms = s.min_silence_ms;
    r.min_speech_ms = s.min_speech_ms;
    r.pad_ms = s.pad_ms;
    r.max_speech_s = s.max_speech_s;
    return r;
}
