// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#ifndef NIMBREL_TESTS_FRESH_THREAD_H
#define NIMBREL_TESTS_FRESH_THREAD_H

#include <nimbrel/nimbrel.h>

#include <thread>
#include <utility>

// Frees the records of threads that have ended. Where a thread end may
// overlap an unload, it only sets its record aside, and the next thread that
// reads without a record of its own frees it.
inline void FreeEndedThreadsRecords() {
    std::thread([] { Nimbrel::ThreadContext::Stack::Peek(); }).join();
}

// Runs `body` on a new thread, which starts without any context, waits for
// it to end, and frees its context.
template <class Body>
void OnFreshThread(Body&& body) {
    std::thread(std::forward<Body>(body)).join();
    FreeEndedThreadsRecords();
}

#endif  // NIMBREL_TESTS_FRESH_THREAD_H
