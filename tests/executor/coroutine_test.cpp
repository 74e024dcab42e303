// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Asio coroutines spawned on a context executor: each sees its own context
// after every await of every kind, with no wrapping of its own, whether a
// thousand hop over eight threads or interleave on one; every thread has its
// own context back between pieces of work; children start in their parent's
// context and keep their changes to themselves.
#include <gtest/gtest.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nimbrel/asio.h>
#include <nimbrel/nimbrel.h>
#include <nimbrel/scope.h>
#include <nimbrel/snapshot.h>

#include "executor/pool_context.h"
#include "support/fresh_thread.h"

namespace {

using namespace Nimbrel;

constexpr std::uint64_t kRequestKey = 2;  // set by a guard inside, never taken

// Its sender and receiver may run on different threads at once.
using Channel = asio::experimental::concurrent_channel<void(asio::error_code, std::string)>;

std::string SeenHere() {
    return ThreadContext::Stack::Peek() + " | user=" + ThreadContext::Map::Get(kUserKey) +
           " | request=" + ThreadContext::Map::Get(kRequestKey);
}

// The context a request thread hands its coroutine: one level and a user.
HandOffSnapshot RequestContext(int request) {
    HandOffSnapshot snapshot;
    OnFreshThread([&] {
        ThreadContext::Stack::Push("request " + std::to_string(request));
        ThreadContext::Map::Set(kUserKey, "user " + std::to_string(request));
        snapshot = ContextSnapshot::CaptureToHandOff({kUserKey});
    });
    return snapshot;
}

// An io_context run by `threads` threads, each with a context of its own,
// which plain tasks posted between the coroutines' pieces check.
class Loop {
public:
    Loop(int threads, Findings& seen) : findings(seen), work(io.get_executor()) {
        for (int thread = 0; thread < threads; ++thread) {
            runners.emplace_back([this, thread] {
                const std::string name = "thread " + std::to_string(thread);
                ThreadContext::Stack::Push(name);
                ThreadContext::Map::Set(kUserKey, name + "'s user");
                ThreadContext::Map::Set(kRequestKey, name + "'s request");
                io.run();
                CheckOwn("after the loop stopped");
            });
        }
    }
    ~Loop() {
        work.reset();
        for (std::thread& runner : runners) {
            runner.join();
        }
    }

    asio::io_context& Io() { return io; }

    void PostOwnContextCheck() {
        asio::post(io, [this] { CheckOwn("between pieces of work"); });
    }

private:
    void CheckOwn(const char* when) {
        const std::string path = ThreadContext::Stack::Peek();
        const std::string name = path.substr(4);
        findings.Expect(
            path.rfind("[0] thread ", 0) == 0 && path.find("->") == std::string::npos &&
                SeenHere() == path + " | user=" + name + "'s user | request=" + name + "'s request",
            std::string("a thread's own context ") + when + ": " + SeenHere());
    }

    Findings& findings;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::vector<std::thread> runners;
};

// Awaited directly: runs in its caller's context as it is, and hops.
asio::awaitable<std::string> Helper(asio::io_context& io) {
    const ScopedThreadLevel level("helper");
    co_await asio::post(io, asio::use_awaitable);
    co_return SeenHere();
}

// Spawned with a context of its own, taken from its parent's.
asio::awaitable<std::string> Child(asio::io_context& io) {
    const std::string started = SeenHere();
    ThreadContext::Stack::Push("child's own level");
    ThreadContext::Map::Set(kUserKey, "child's user");
    co_await asio::post(io, asio::use_awaitable);
    co_return started;
}

// Spawned with a context of its own: sends what it sees, after a hop.
asio::awaitable<void> Sender(asio::io_context& io, Channel& channel) {
    co_await asio::post(io, asio::use_awaitable);
    co_await channel.async_send(asio::error_code(), SeenHere(), asio::use_awaitable);
}

// Awaits `hops` times, each a different kind of await, with a level and a
// property under a key its snapshot did not take guarded across each, and
// checks what it sees after every await.
asio::awaitable<void> Request(int request, int hops, Loop& loop, Findings& findings,
                              std::atomic<int>& finished) {
    asio::io_context& io = loop.Io();
    const std::string base = "[0] request " + std::to_string(request);
    const std::string user = " | user=user " + std::to_string(request);
    const std::string who = "request " + std::to_string(request);
    for (int hop = 0; hop < hops; ++hop) {
        const ScopedThreadLevel level("hop " + std::to_string(hop));
        const ScopedThreadProperty guarded(kRequestKey, "r" + std::to_string(request));
        const std::string step = base + "->[1] hop " + std::to_string(hop);
        const std::string expected = step + user + " | request=r" + std::to_string(request);
        findings.Expect(SeenHere() == expected, who + " before an await: " + SeenHere());
        switch (hop % 5) {
        case 0: co_await asio::post(io, asio::use_awaitable); break;
        case 1: {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(hop));
            co_await timer.async_wait(asio::use_awaitable);
            break;
        }
        case 2: {
            const std::string helperSaw = co_await Helper(io);
            findings.Expect(
                helperSaw == step + "->[2] helper" + user + " | request=r" + std::to_string(request),
                who + "'s helper: " + helperSaw);
            break;
        }
        case 3: {
            const std::string childStarted = co_await asio::co_spawn(
                WithContext(co_await asio::this_coro::executor), Child(io), asio::use_awaitable);
            findings.Expect(childStarted == expected, who + "'s child started with: " + childStarted);
            break;
        }
        default: {
            Channel channel(co_await asio::this_coro::executor);
            asio::co_spawn(WithContext(co_await asio::this_coro::executor), Sender(io, channel),
                           asio::detached);
            const std::string senderSaw = co_await channel.async_receive(asio::use_awaitable);
            findings.Expect(senderSaw == expected, who + "'s sender: " + senderSaw);
            break;
        }
        }
        findings.Expect(SeenHere() == expected,
                        who + " after await " + std::to_string(hop % 5) + ": " + SeenHere());
        loop.PostOwnContextCheck();
    }
    findings.Expect(SeenHere() == base + user + " | request=", who + " after every guard: " + SeenHere());
    ++finished;
}

struct LoopCase {
    const char* name;
    int threads;
    int coroutines;
    int hops;
};

void PrintTo(const LoopCase& value, std::ostream* out) { *out << value.name; }

class AsioCoroutines : public testing::TestWithParam<LoopCase> {};

TEST_P(AsioCoroutines, EachSeesItsOwnContextAfterEveryAwaitAndThreadsKeepTheirOwn) {
    Findings findings;
    std::atomic<int> finished{0};
    {
        Loop loop(GetParam().threads, findings);
        for (int request = 0; request < GetParam().coroutines; ++request) {
            asio::co_spawn(WithContext(loop.Io().get_executor(), RequestContext(request)),
                           Request(request, GetParam().hops, loop, findings, finished), asio::detached);
        }
    }
    EXPECT_EQ(findings.FirstWrong(), "");
    EXPECT_EQ(finished.load(), GetParam().coroutines);
}

INSTANTIATE_TEST_SUITE_P(Loops, AsioCoroutines,
                         testing::Values(LoopCase{"AThousandOverEightThreads", 8, 1000, 10},
                                         LoopCase{"AThousandInterleavedOnOneThread", 1, 1000, 10}),
                         [](const testing::TestParamInfo<LoopCase>& info) { return info.param.name; });

// A new user's first program: one await that no wrapping covers, then
// unrelated tasks on the same pool. Each task sees its worker's own context.
asio::awaitable<void> ForgetsNothing(asio::thread_pool& pool) {
    const ScopedThreadLevel level("db");
    co_await asio::post(pool, asio::use_awaitable);
}

TEST(AsioCoroutines, LaterTasksOnThePoolNeverSeeACoroutinesContext) {
    Findings findings;
    {
        PoolWithOwnContexts workers(findings);
        std::atomic<bool> ended{false};
        asio::co_spawn(WithContext(workers.Pool().get_executor(), RequestContext(42)),
                       ForgetsNothing(workers.Pool()), [&](std::exception_ptr) { ended = true; });
        while (!ended) {
            std::this_thread::yield();
        }
        for (int task = 0; task < 200; ++task) {
            workers.PostOwnContextCheck();
        }
        findings.WaitFor(200);
    }
    EXPECT_EQ(findings.FirstWrong(), "");
}

// Work dispatched from inside a coroutine runs there and then, nested in
// the coroutine's piece: work of another context sees that context, and the
// coroutine has its own back after it; work of the coroutine's own context
// is part of the piece and sees the context as the piece has it.
asio::awaitable<std::string> DispatchesWork(asio::io_context& io, std::string& otherSaw,
                                            std::string& ownSaw) {
    auto other = WithContext(io.get_executor(), RequestContext(2));
    asio::dispatch(other, [&otherSaw] { otherSaw = SeenHere(); });
    const ScopedThreadLevel level("this piece");
    asio::dispatch(co_await asio::this_coro::executor, [&ownSaw] { ownSaw = SeenHere(); });
    co_return (otherSaw.empty() || ownSaw.empty() ? "dispatched work did not run inline; " : "") + SeenHere();
}

TEST(AsioCoroutines, WorkDispatchedInsideACoroutineRunsInItsOwnContextThere) {
    asio::io_context io;
    std::string otherSaw;
    std::string ownSaw;
    std::string coroutineSaw;
    OnFreshThread([&] {
        ThreadContext::Stack::Push("loop");
        asio::co_spawn(WithContext(io.get_executor(), RequestContext(1)),
                       DispatchesWork(io, otherSaw, ownSaw),
                       [&](std::exception_ptr, std::string seen) { coroutineSaw = seen; });
        io.run();
        EXPECT_EQ(SeenHere(), "[0] loop | user= | request=");
    });
    EXPECT_EQ(otherSaw, "[0] request 2 | user=user 2 | request=");
    EXPECT_EQ(ownSaw, "[0] request 1->[1] this piece | user=user 1 | request=");
    EXPECT_EQ(coroutineSaw, "[0] request 1->[1] this piece | user=user 1 | request=");
}

// A child's pieces run in the child's context alone: they never wait for a
// piece of the parent's, even though the child's executor was made from the
// parent's. The child waits inside a piece for the parent's next piece.
asio::awaitable<void> WaitsForItsParent(asio::io_context& io, std::atomic<bool>& parentMovedOn,
                                        bool& waited) {
    co_await asio::post(io, asio::use_awaitable);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!parentMovedOn && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::yield();
    }
    waited = parentMovedOn;
}

asio::awaitable<void> MovesOnWhileItsChildWaits(asio::io_context& io, std::atomic<bool>& parentMovedOn,
                                                bool& waited) {
    asio::co_spawn(WithContext(co_await asio::this_coro::executor),
                   WaitsForItsParent(io, parentMovedOn, waited), asio::detached);
    for (int hop = 0; hop < 3; ++hop) {
        co_await asio::post(io, asio::use_awaitable);
    }
    parentMovedOn = true;
}

TEST(AsioCoroutines, AChildsPiecesNeverWaitForItsParents) {
    Findings findings;
    std::atomic<bool> parentMovedOn{false};
    bool waited = false;
    {
        Loop loop(4, findings);
        asio::co_spawn(WithContext(loop.Io().get_executor(), RequestContext(1)),
                       MovesOnWhileItsChildWaits(loop.Io(), parentMovedOn, waited), asio::detached);
    }
    EXPECT_TRUE(waited) << "the parent did not move on while its child's piece ran";
}

// On a strand, each coroutine keeps its own context: the context executor
// wraps the strand, so the strand runs work of many contexts in turn.
asio::awaitable<void> OnTheStrand(int request, asio::io_context& io, Findings& findings) {
    const std::string expected =
        "[0] request " + std::to_string(request) + " | user=user " + std::to_string(request);
    for (int hop = 0; hop < 5; ++hop) {
        co_await asio::post(io, asio::use_awaitable);
        findings.Expect(
            ThreadContext::Stack::Peek() + " | user=" + ThreadContext::Map::Get(kUserKey) == expected,
            "on the strand: " + SeenHere());
    }
}

TEST(AsioCoroutines, CoroutinesSharingAStrandEachKeepTheirOwnContext) {
    Findings findings;
    {
        Loop loop(4, findings);
        auto strand = asio::make_strand(loop.Io());
        for (int request = 0; request < 100; ++request) {
            asio::co_spawn(WithContext(strand, RequestContext(request)),
                           OnTheStrand(request, loop.Io(), findings), asio::detached);
        }
    }
    EXPECT_EQ(findings.FirstWrong(), "");
}

// An exception out of a coroutine reaches its completion handler, and the
// thread has its own context back.
asio::awaitable<void> Throws(asio::io_context& io) {
    const ScopedThreadLevel level("about to throw");
    co_await asio::post(io, asio::use_awaitable);
    throw std::runtime_error("from the coroutine");
}

TEST(AsioCoroutines, AnExceptionLeavesTheThreadWithItsOwnContext) {
    asio::io_context io;
    std::string caught;
    std::string seenInHandler;
    OnFreshThread([&] {
        ThreadContext::Stack::Push("loop");
        asio::co_spawn(WithContext(io.get_executor(), RequestContext(5)), Throws(io),
                       [&](std::exception_ptr failure) {
                           seenInHandler = ThreadContext::Stack::Peek();
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::runtime_error& error) {
                               caught = error.what();
                           }
                       });
        io.run();
        EXPECT_EQ(ThreadContext::Stack::Peek(), "[0] loop");
    });
    EXPECT_EQ(caught, "from the coroutine");
    EXPECT_EQ(seenInHandler, "[0] request 5") << "the handler runs on the coroutine's executor";
}

}  // namespace
