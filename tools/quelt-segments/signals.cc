// SPDX-License-Identifier: MIT
#include "signals.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace signals {
namespace {

// Fixed storage, so that the handler can read it without allocating.
struct Slot {
    std::atomic<bool> claimed{false};
    std::atomic<bool> armed{false};  // path is complete
    char path[PATH_MAX];
};
Slot g_slots[16];
std::atomic<int> g_signal{0};
std::atomic<unsigned> g_resumes{0};
int g_pipe[2] = {-1, -1};
bool g_forward = false;

void remove_temps() {
    for (Slot &s : g_slots)
        if (s.armed.load(std::memory_order_acquire)) unlink(s.path);
}

void on_signal(int sig) {
    if (!g_forward) {
        remove_temps();
        // The signal stays blocked while its own handler runs, so raise only leaves it pending.
        // The default action takes it once the handler returns, and the parent sees a death by
        // that signal.
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    // The interrupted code may be about to read errno, which write can change.
    int saved = errno;
    // Stored before the write, so that whoever wakes on the pipe already finds the number.
    g_signal.store(sig);
    char c = 1;
    if (write(g_pipe[1], &c, 1) < 0) {
        // The pipe is full: a signal is already pending there.
    }
    errno = saved;
}

void on_continue(int) { g_resumes.fetch_add(1); }

}  // namespace

void install(bool forward) {
    g_forward = forward;
    // Without a pipe nobody could be told, so a failure falls back to ending at once on a signal.
    if (forward && g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_forward = false;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if (!g_forward) return;
    struct sigaction cont = {};
    cont.sa_handler = on_continue;
    cont.sa_flags = SA_RESTART;
    sigemptyset(&cont.sa_mask);
    sigaction(SIGCONT, &cont, nullptr);
}

int register_temp(const char *path) {
    size_t n = strlen(path);
    if (n >= PATH_MAX) return -1;
    for (int i = 0; i < (int)(sizeof g_slots / sizeof *g_slots); i++) {
        bool expected = false;
        if (!g_slots[i].claimed.compare_exchange_strong(expected, true)) continue;
        memcpy(g_slots[i].path, path, n + 1);
        // Set last, with release order, so that remove_temps sees either no path or a whole one.
        g_slots[i].armed.store(true, std::memory_order_release);
        return i;
    }
    return -1;
}

void release_temp(int slot) {
    if (slot < 0) return;
    // Disarmed before it is given up: in the other order, this store could disarm a path that a
    // new owner had just registered.
    g_slots[slot].armed.store(false);
    g_slots[slot].claimed.store(false);
}

int stop_fd() { return g_pipe[0]; }

int stop_signal() { return g_signal.load(); }

unsigned resumes() { return g_resumes.load(); }

void die_of(int sig) {
    remove_temps();
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    // Were sig blocked, raise would return with it pending and the process would exit with a plain
    // status instead.
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

}  // namespace signals
