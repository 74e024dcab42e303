// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// A second library whose thread-end code (a pthread key destructor of its
// own) calls this library on an ending thread after this library's own
// thread end has run there, as a logger's flush at thread exit may, and
// arms itself again each time, so that it runs in every later round of key
// destructors the C library makes.
#ifndef NIMBREL_TESTS_LATE_THREAD_END_H
#define NIMBREL_TESTS_LATE_THREAD_END_H

#include <string>

// Plain data: it is kept in a thread-local that must outlive the thread's
// thread-local destructors, which run before the key destructors.
struct LateThreadEndSeen {
    int rounds = 0;              // rounds in which the late code called the library
    char top[64] = "";           // the thread stack's top, as the late code first found it
    char property[64] = "";      // thread property 1, as it first found it
    char kept[64] = "";          // thread property 1 just after a round's own Set, where not ""
    bool buffersUsable = false;  // every buffer was there, writable to its end, in every round
};

// Arms the late code on the calling thread; it runs when the thread ends.
__attribute__((visibility("default"))) void ArmLateThreadEnd();

// What the late code found, on the thread that ended last.
__attribute__((visibility("default"))) LateThreadEndSeen LastLateThreadEnd();

// Arms, on the calling thread, late code that in each round fills its late
// scratch buffers with a byte of its own, lets other threads run, and checks
// that every byte is still its own.
__attribute__((visibility("default"))) void ArmLateBufferCheck();

// Of the checks made so far, how many there were and how many found a byte
// of another thread's.
struct LateBufferChecks {
    long made = 0;
    long foreign = 0;
};
__attribute__((visibility("default"))) LateBufferChecks LateBufferChecksMade();

// The rounds of key destructors in which the late code calls the library.
__attribute__((visibility("default"))) int LateThreadEndRounds();

#endif  // NIMBREL_TESTS_LATE_THREAD_END_H
