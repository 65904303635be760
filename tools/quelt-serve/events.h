// SPDX-License-Identifier: MIT
// A live stream's events as the text messages a client gets, one JSON
// object each: {"type":"start",...}, {"type":"segment",...} with the
// segment's samples in base64 when asked, {"type":"probability",...}.
#ifndef QUELT_SERVE_EVENTS_H
#define QUELT_SERVE_EVENTS_H

#include <string>
#include <string_view>

#include "quelt_core.h"

std::string event_message(const quelt_core_event &e);

// {"type":"error","error":"..."}: why a stream ends before its end.
std::string error_event(const std::string &message);

std::string base64(std::string_view bytes);

#endif
