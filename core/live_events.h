// SPDX-License-Identifier: MIT
// A live stream's answer, {"events":[...]} or {"error":"..."}, as values:
// what every native host reads of the live library.
#ifndef QUELT_CORE_LIVE_EVENTS_H
#define QUELT_CORE_LIVE_EVENTS_H

#include <vector>

#include "expected.h"
#include "settings_rule.h"

// The events of a document (NULL: the library was out of memory), or the
// error's message. The document stays the caller's.
Expected<std::vector<live_event>> parse_events(const char *doc);

#endif
