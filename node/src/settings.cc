// SPDX-License-Identifier: MIT
#include "settings.h"

namespace quelt_node {

namespace {

// Turns an options object into the core's settings. The index in this table is the setting's
// number in the core, so the order must match the core's; the same names serve as the keys looked
// up and as the names in error messages.
const char *const k_names[QUELT_CORE_N_SETTINGS] = {"threshold",   "negThreshold", "minSilenceMs",
                                                    "minSpeechMs", "padMs",        "maxSpeechS"};

}  // namespace

Napi::Array setting_names(Napi::Env env) {
    Napi::Array names = Napi::Array::New(env, QUELT_CORE_N_SETTINGS);
    for (uint32_t i = 0; i < QUELT_CORE_N_SETTINGS; i++) names.Set(i, k_names[i]);
    return names;
}

std::string settings_of(Napi::Value options, quelt_core_settings *out) {
    quelt_core_settings_default(out);
    if (!options.IsObject()) return "";
    Napi::Object o = options.As<Napi::Object>();
    char message[256];
    for (int i = 0; i < QUELT_CORE_N_SETTINGS; i++) {
        Napi::Value v = o.Get(k_names[i]);
        // Keeps the default already in out. A null is not undefined, so it is refused as not a
        // number.
        if (v.IsUndefined()) continue;
        if (!v.IsNumber()) return std::string(k_names[i]) + " must be a number";
        if (quelt_core_settings_set(out, i, v.As<Napi::Number>().DoubleValue(), k_names, message, sizeof message) != 0)
            return message;
    }
    if (quelt_core_settings_check(out, k_names, message, sizeof message) != 0) return message;
    return "";
}

}  // namespace quelt_node
