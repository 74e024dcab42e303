#ifndef NIMBREL_TESTS_FAILURE_SWEEP_H
#define NIMBREL_TESTS_FAILURE_SWEEP_H

#include <gtest/gtest.h>

#include <new>

#include "support/alloc_control.h"

// Fails the first allocation that `operation` makes on this thread, then the
// second, and so on, until it succeeds; after each failure, `check` looks at
// the state left behind. Returns how many failure points were exercised.
template <class Operation, class Check>
int SweepAllocationFailures(Operation operation, Check check) {
    for (int skip = 0;; ++skip) {
        bool threw = false;
        bool triggered = false;
        {
            const AllocControl::FailAfter failure(skip);
            try {
                operation();
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            triggered = failure.Triggered();
        }
        EXPECT_EQ(threw, triggered) << "at failure point " << skip;
        if (!triggered) {
            return skip;
        }
        check();
    }
}

#endif  // NIMBREL_TESTS_FAILURE_SWEEP_H
