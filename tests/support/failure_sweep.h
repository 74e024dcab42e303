// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#ifndef NIMBREL_TESTS_FAILURE_SWEEP_H
#define NIMBREL_TESTS_FAILURE_SWEEP_H

#include <gtest/gtest.h>

#include <new>

#include "support/alloc_control.h"
#include "support/fresh_thread.h"

// Fails the first allocation that `call` makes, then, from the same starting
// state, the second, and so on, until the call succeeds. Each try runs on a
// new thread: `setUp` makes the state, `check` looks at what a failure left,
// `tearDown` undoes what the try left of the global context. When a thread
// has ended, nothing that its failed call made may be left (for calls that
// change only the thread's context). Returns the number of failure points.
template <class SetUp, class Call, class Check, class TearDown>
int SweepAllocationFailures(SetUp setUp, Call call, Check check, TearDown tearDown, bool threadOnly) {
    for (int skip = 0;; ++skip) {
        bool triggered = false;
        const long before = AllocControl::LiveBlocks();
        OnFreshThread([&] {
            setUp();
            bool threw = false;
            {
                const AllocControl::FailAfter failure(skip);
                try {
                    call();
                } catch (const std::bad_alloc&) {
                    threw = true;
                }
                triggered = failure.Triggered();
            }
            EXPECT_EQ(threw, triggered) << "at failure point " << skip;
            if (triggered) {
                check();
            }
            tearDown();
        });
        if (threadOnly) {
            EXPECT_EQ(AllocControl::LiveBlocks(), before) << "left behind at failure point " << skip;
        }
        if (!triggered) {
            return skip;
        }
    }
}

#endif  // NIMBREL_TESTS_FAILURE_SWEEP_H
