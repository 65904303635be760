// SPDX-License-Identifier: MIT
// The CPUs this process may use: its affinity mask, capped by the tightest
// cgroup v2 cpu.max quota. The library sizes the engine's threads by it and
// quelt-segments its workers, so both count alike.
#ifndef QUELT_USABLE_CPUS_H
#define QUELT_USABLE_CPUS_H

#include <climits>
#include <cstdio>
#include <cstring>

#include <sched.h>
#include <unistd.h>

// The usable CPUs from the affinity mask's count and a quota's (0: none);
// 0 when neither is known.
inline int usable_cpus(int n_affinity, int n_quota) {
    if (n_affinity <= 0) return n_quota > 0 ? n_quota : 0;
    return n_quota > 0 && n_quota < n_affinity ? n_quota : n_affinity;
}

// The CPUs a cgroup v2 cpu.max text allows ("QUOTA PERIOD", rounded up), or
// 0 for "max" and for anything unreadable.
inline int cpu_max_cpus(const char *text) {
    long long quota, period;
    if (sscanf(text, "%lld %lld", &quota, &period) != 2 || quota <= 0 || period <= 0) return 0;
    long long n = (quota + period - 1) / period;
    return n > INT_MAX ? INT_MAX : (int)n;
}

// The tightest cpu.max quota from this process's cgroup up to the root.
inline int cgroup_quota_cpus() {
    FILE *f = fopen("/proc/self/cgroup", "re");
    if (!f) return 0;
    char line[4096], dir[4200] = "";
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "0::", 3) == 0) {
            line[strcspn(line, "\n")] = '\0';
            snprintf(dir, sizeof dir, "/sys/fs/cgroup%s", line + 3);
        }
    fclose(f);
    int best = 0;
    while (dir[0]) {
        char path[4300], text[64];
        snprintf(path, sizeof path, "%s/cpu.max", dir);
        FILE *q = fopen(path, "re");
        if (q) {
            if (fgets(text, sizeof text, q)) {
                int n = cpu_max_cpus(text);
                if (n > 0 && (best == 0 || n < best)) best = n;
            }
            fclose(q);
        }
        if (strcmp(dir, "/sys/fs/cgroup") == 0) break;
        char *slash = strrchr(dir, '/');
        if (!slash) break;
        *slash = '\0';
    }
    return best;
}

// This process's usable CPUs; 0 when they cannot be counted.
inline int process_usable_cpus() {
    cpu_set_t set;
    int n_affinity = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                                 : (int)sysconf(_SC_NPROCESSORS_ONLN);
    return usable_cpus(n_affinity, cgroup_quota_cpus());
}

#endif
