// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// For the real-time programs: keeping the process to one CPU, where a
// real-time thread that spins holds every other thread off, and the median
// of a run's timings, which a few preempted cycles do not move.
#ifndef NIMBREL_TESTS_ONE_CPU_H
#define NIMBREL_TESTS_ONE_CPU_H

#include <sched.h>

#include <algorithm>
#include <vector>

// Keeps the calling thread, and the threads it starts from now on, to the
// first CPU it may run on; false where the system refuses.
inline bool KeepToOneCpu() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return false;
    }
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) {
        ++cpu;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
}

template <class Duration>
Duration Median(std::vector<Duration> timings) {
    std::sort(timings.begin(), timings.end());
    return timings[timings.size() / 2];
}

#endif  // NIMBREL_TESTS_ONE_CPU_H
