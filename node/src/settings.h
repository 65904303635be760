// SPDX-License-Identifier: MIT
// Detection settings from an options object, by the core's checks with the
// options' own names.
#ifndef QUELT_NODE_SETTINGS_H
#define QUELT_NODE_SETTINGS_H

#include <napi.h>

#include <string>

#include <quelt_core.h>

namespace quelt_node {

// The options that are settings, in the core's order.
Napi::Array setting_names(Napi::Env env);

// The settings that options give (the defaults for those it leaves out),
// each checked, then all together: "" or the core's message. index.js has
// made sure that each one given is a number.
std::string settings_of(Napi::Value options, quelt_core_settings *out);

}  // namespace quelt_node

#endif
