// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#ifndef NIMBREL_TESTS_FRESH_THREAD_H
#define NIMBREL_TESTS_FRESH_THREAD_H

#include <thread>
#include <utility>

// Runs `body` on a new thread, which starts without any context, and waits
// for it to end (and so for its context to be freed).
template <class Body>
void OnFreshThread(Body&& body) {
    std::thread(std::forward<Body>(body)).join();
}

#endif  // NIMBREL_TESTS_FRESH_THREAD_H
