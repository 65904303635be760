// SPDX-License-Identifier: MIT
#include "logging.h"

#include <atomic>

#include <unistd.h>

namespace {

std::atomic<bool> g_successes{false};

}  // namespace

void set_log_successes(bool on) { g_successes = on; }
bool log_successes() { return g_successes; }

void log_line(const std::string &text) {
    std::string line = "quelt-serve: " + text + "\n";
    // Lines are short: one write of less than a pipe's buffer is never cut
    // into another's, and a journal that is gone costs nothing.
    ssize_t n = write(STDERR_FILENO, line.data(), line.size());
    (void)n;
}

void log_outcome(bool success, const std::string &text) {
    if (!success || log_successes()) log_line(text);
}
