// SPDX-License-Identifier: MIT
// SIGINT and SIGTERM: temporary files are removed, and a parent of workers
// hears of the signal through a descriptor so that it can end them first.
#ifndef QUELT_SEGMENTS_SIGNALS_H
#define QUELT_SEGMENTS_SIGNALS_H

namespace signals {

// Installs the handlers. Without forwarding, a signal removes the
// registered temporary files and ends the process at once, by the signal.
// With it, the signal is only noted: stop_fd() becomes readable.
void install(bool forward);

// A temporary file to remove should a signal end the process; the slot to
// release once it has been renamed or removed, or -1 when all are taken.
int register_temp(const char *path);
void release_temp(int slot);

// Readable once SIGINT or SIGTERM has arrived (forwarding only).
int stop_fd();
// The signal that arrived, or 0.
int stop_signal();

// How many times the process has been continued after a stop (forwarding
// only): a parent's clocks ran on meanwhile, though its workers stood still
// with it.
unsigned resumes();

// Removes the temporary files and ends the process by sig, as its default
// action would.
[[noreturn]] void die_of(int sig);

}  // namespace signals

#endif
