// SPDX-License-Identifier: MIT
// The settings of a case in settings_cases.json.
#ifndef QUELT_TESTS_SETTINGS_CASES_H
#define QUELT_TESTS_SETTINGS_CASES_H

#include <yyjson.h>

#include "settings.h"

// Reads three settings as whole milliseconds and the speech limit as a number that may have a
// fraction; a missing key gives 0, not the default of Settings.
inline Settings settings_of(yyjson_val *set) {
    Settings s;
    s.min_silence_ms = yyjson_get_sint(yyjson_obj_get(set, "min_silence_ms"));
    s.min_speech_ms = yyjson_get_sint(yyjson_obj_get(set, "min_speech_ms"));
    s.pad_ms = yyjson_get_sint(yyjson_obj_get(set, "pad_ms"));
    s.max_speech_s = yyjson_get_num(yyjson_obj_get(set, "max_speech_s"));
    return s;
}

#endif
