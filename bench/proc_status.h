// SPDX-License-Identifier: MIT
// A field of /proc/self/status in kB (VmRSS:, VmHWM:), or -1.
#ifndef QUELT_BENCH_PROC_STATUS_H
#define QUELT_BENCH_PROC_STATUS_H

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

inline long status_kb(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return atol(line.c_str() + strlen(field));
    return -1;
}

#endif
