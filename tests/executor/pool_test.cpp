// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Tasks posted to an Asio thread_pool carry their submitter's context.
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <string>
#include <thread>
#include <vector>

#include <nimbrel/handoff.h>
#include <nimbrel/nimbrel.h>
#include <nimbrel/scope.h>

#include "executor/pool_context.h"

namespace {

using namespace Nimbrel;

// Tests that a task wrapped in Carrying sees the stack path and user property its submitter had,
// while the pool's workers keep their own. Four submitter threads post wrapped tasks and, with
// every tenth, an unwrapped check of the worker's context. What goes wrong is gathered in one
// Findings, which is declared outside the block because the workers still report to it while they
// are being joined.
TEST(AsioThreadPool, EachOfTenThousandTasksRunsInItsSubmittersContextAndWorkersKeepTheirOwn) {
    constexpr int kSubmitters = 4;
    constexpr int kTasksEach = 2500;
    Findings findings;
    {
        PoolWithOwnContexts workers(findings);
        std::vector<std::thread> submitters;
        for (int submitter = 0; submitter < kSubmitters; ++submitter) {
            submitters.emplace_back([&, submitter] {
                const ScopedThreadLevel level("submitter " + std::to_string(submitter));
                for (int task = 0; task < kTasksEach; ++task) {
                    const std::string request = std::to_string(submitter) + "." + std::to_string(task);
                    const ScopedThreadLevel requestLevel("request " + request);
                    const ScopedThreadProperty user(kUserKey, "user " + request);
                    // The task holds a copy, since this iteration's level and property may be gone
                    // before it runs. For submitter 2 and task 17 it is "[0] submitter 2->[1]
                    // request 2.17".
                    const std::string expected = ThreadContext::Stack::Peek();
                    asio::post(
                        workers.Pool(),
                        Carrying(
                            [&findings, expected, request] {
                                findings.Expect(
                                    ThreadContext::Stack::Peek() == expected &&
                                        ThreadContext::Map::Get(kUserKey) == "user " + request,
                                    "task " + request + " saw \"" + ThreadContext::Stack::Peek() + "\"");
                                // Two levels were carried over, so a push inside the task must be
                                // numbered [2].
                                const ScopedThreadLevel inside("inside");
                                findings.Expect(
                                    ThreadContext::Stack::Peek() == expected + "->[2] inside",
                                    "task " + request + " numbered \"" + ThreadContext::Stack::Peek() + "\"");
                                findings.Finished();
                            },
                            {kUserKey}));
                    if (task % 10 == 0) {
                        workers.PostOwnContextCheck();
                    }
                }
            });
        }
        for (std::thread& submitter : submitters) {
            submitter.join();
        }
        // This is 4 * (2500 + 250) = 11000 finished tasks. The wait must come before the pool is
        // stopped, as stop() may abandon tasks still queued.
        findings.WaitFor(kSubmitters * (kTasksEach + kTasksEach / 10));
    }
    // Read after the block, so that it includes the check each worker makes once the pool has
    // stopped.
    EXPECT_EQ(findings.FirstWrong(), "");
}

}  // namespace
