// SPDX-License-Identifier: MIT
// One line per request or stream on standard error, where systemd's
// journal takes it: failures always, successes only when asked.
#ifndef QUELT_SERVE_LOGGING_H
#define QUELT_SERVE_LOGGING_H

#include <string>

void set_log_successes(bool on);
bool log_successes();

// "quelt-serve: TEXT", in one write so that threads' lines never mix.
void log_line(const std::string &text);
// A request's or stream's line: failures always, successes when asked.
void log_outcome(bool success, const std::string &text);

#endif
