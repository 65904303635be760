// SPDX-License-Identifier: MIT
// The detection settings' one set of ranges, checks and messages, for every
// host: each message names the setting as the host spells it.
#ifndef QUELT_CORE_SETTING_CHECKS_H
#define QUELT_CORE_SETTING_CHECKS_H

#include "expected.h"
#include "quelt_core.h"
#include "settings_rule.h"

// "threshold", "neg_threshold", ...; null for another index.
const char *setting_name(int which);

// names: NULL, or QUELT_CORE_N_SETTINGS names as the host spells them.
Status set_setting(quelt_core_settings *s, int which, double value, const char *const *names);
Status parse_setting(quelt_core_settings *s, int which, const char *text, const char *const *names);
Status check_settings(const quelt_core_settings &s, const char *const *names);

// A stream's rate and channels; names: NULL or the two as the host spells them.
Status check_format(int rate, int channels, const char *const *names);

// Headerless PCM as FFmpeg's raw demuxers name it: format, rate, channels.
Status check_raw(const char *format, int rate, int channels);

// The probability below which speech ends: the one given, or the engine's
// threshold - 0.15, at least 0.01.
float exit_threshold(const quelt_core_settings &s);

// What the settings rule takes of them.
speech_settings rule_settings(const quelt_core_settings &s);

#endif
