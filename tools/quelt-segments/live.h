// SPDX-License-Identifier: MIT
// --live: one stream decoded frame by frame as it arrives, through the live
// companion, and each event written as a JSONL line the moment it is known.
#ifndef QUELT_SEGMENTS_LIVE_H
#define QUELT_SEGMENTS_LIVE_H

#include "options.h"

// The exit status: 0 when the stream ended (or SIGINT ended it), 1 for a
// stream that could not be read to its end or output that could not be
// written, 2 for a model that fails to load. out_closed: the reader of
// standard output went away.
int run_live(const Options &o, bool *out_closed);

#endif
