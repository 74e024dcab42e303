// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Coroutines on an Asio thread_pool whose context follows them from thread to
// thread, and a guard that ends on another thread than it began on.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include <nimbrel/coroutine.h>
#include <nimbrel/nimbrel.h>
#include <nimbrel/scope.h>
#include <nimbrel/snapshot.h>

#include "executor/pool_context.h"

namespace {

using namespace Nimbrel;

constexpr int kHops = 20;

// The context a coroutine is started with, as a request thread has it.
ContextSnapshot RequestContext(int coroutine) {
    ContextSnapshot snapshot;
    std::thread([&] {
        ThreadContext::Stack::Push("coroutine " + std::to_string(coroutine));
        ThreadContext::Map::Set(kUserKey, "user " + std::to_string(coroutine));
        snapshot = ContextSnapshot::CaptureToHandOff({kUserKey});
    }).join();
    return snapshot;
}

asio::awaitable<void> HopAround(int coroutine, ContextSnapshot start, PoolWithOwnContexts& workers,
                                Findings& findings, std::atomic<int>& threadChanges) {
    CoroutineContext context(std::move(start));
    const std::string base = "[0] coroutine " + std::to_string(coroutine);
    const std::string user = "user " + std::to_string(coroutine);
    auto expect = [&](const std::string& path, const char* where) {
        findings.Expect(ThreadContext::Stack::Peek() == path && ThreadContext::Map::Get(kUserKey) == user,
                        "coroutine " + std::to_string(coroutine) + " " + where + " saw \"" +
                            ThreadContext::Stack::Peek() + "\", wanted \"" + path + "\"");
    };
    for (int hop = 0; hop < kHops; ++hop) {
        const std::string step = base + "->[1] hop " + std::to_string(hop);
        const ScopedThreadLevel level("hop " + std::to_string(hop));
        expect(step, "before the hop");
        const std::thread::id before = std::this_thread::get_id();
        co_await context.Across(asio::post(workers.Pool(), asio::use_awaitable));
        threadChanges += std::this_thread::get_id() != before ? 1 : 0;
        expect(step, "after the hop");
        workers.PostOwnContextCheck();
    }
    expect(base, "after every hop's level");
    findings.Finished();
}

TEST(AsioCoroutines, EachOfAThousandKeepsItsContextAcrossTwentyHopsAndWorkersKeepTheirOwn) {
    constexpr int kCoroutines = 1000;
    Findings findings;
    std::atomic<int> threadChanges{0};
    {
        PoolWithOwnContexts workers(findings);
        for (int coroutine = 0; coroutine < kCoroutines; ++coroutine) {
            asio::co_spawn(workers.Pool(),
                           HopAround(coroutine, RequestContext(coroutine), workers, findings, threadChanges),
                           asio::detached);
        }
        findings.WaitFor(kCoroutines * (1 + kHops));
    }
    EXPECT_EQ(findings.FirstWrong(), "");
    EXPECT_GT(threadChanges.load(), 0) << "no coroutine ever resumed on another thread";
}

// Without a coroutine context, a level is the thread's: the guard that made it
// and ends after the coroutine moved leaves the new thread's stack alone, and
// the thread it was made on keeps the level.
asio::awaitable<void> EndAGuardElsewhere(asio::thread_pool& pool, std::string& endedOn,
                                         std::string& afterGuard) {
    {
        const ScopedThreadLevel level("made before the move");
        const std::thread::id madeOn = std::this_thread::get_id();
        while (std::this_thread::get_id() == madeOn) {
            co_await asio::post(pool, asio::use_awaitable);
        }
        endedOn = ThreadContext::Stack::Peek();
    }
    afterGuard = ThreadContext::Stack::Peek();
}

TEST(AsioCoroutines, AGuardEndedOnAnotherThreadLeavesThatThreadsStackAlone) {
    Findings findings;
    std::string endedOn = "not run";
    std::string afterGuard;
    {
        PoolWithOwnContexts workers(findings);
        asio::co_spawn(workers.Pool(), EndAGuardElsewhere(workers.Pool(), endedOn, afterGuard),
                       [&](std::exception_ptr) { findings.Finished(); });
        findings.WaitFor(1);
    }
    EXPECT_EQ(afterGuard, endedOn);
    EXPECT_EQ(endedOn.rfind("[0] worker ", 0), 0U) << endedOn;
    EXPECT_NE(findings.FirstWrong().find("->[1] made before the move"), std::string::npos)
        << "the worker it was made on: " << findings.FirstWrong();
}

}  // namespace
