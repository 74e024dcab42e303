// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Built as a debug build is: a task type whose promise leaves a suspension
// point out of its PromiseContext would leave a coroutine's context behind on
// a thread, and a debug build stops there, saying which point it was.
#include <gtest/gtest.h>

#include <coroutine>
#include <exception>
#include <thread>

#include <nimbrel/coroutine.h>
#include <nimbrel/scope.h>
#include <nimbrel/snapshot.h>

#if defined(NDEBUG)
# error "built as a debug build, where the checks run"
#endif

namespace {

// Which suspension points the promise passes through its context.
struct Passes {
    bool awaits;
    bool end;
};

template <Passes kPasses>
struct Task {
    struct promise_type {
        Nimbrel::PromiseContext context;

        Task get_return_object() { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
        auto initial_suspend() noexcept { return context.Starting(std::suspend_always{}); }
        auto final_suspend() noexcept {
            if constexpr (kPasses.end) {
                return context.Finishing(std::suspend_never{});
            } else {
                return std::suspend_never{};
            }
        }
        template <class Awaitable>
        decltype(auto) await_transform(Awaitable&& awaitable) {
            if constexpr (kPasses.awaits) {
                return context.Awaiting(static_cast<Awaitable&&>(awaitable));
            } else {
                return static_cast<Awaitable&&>(awaitable);
            }
        }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

// Resumed on a thread of its own.
struct OnAnotherThread {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        std::thread([handle] { handle.resume(); }).join();
    }
    void await_resume() const noexcept {}
};

template <Passes kPasses>
Task<kPasses> HopsOnce() {
    const Nimbrel::ScopedThreadLevel level("request");
    co_await OnAnotherThread{};
}

template <Passes kPasses>
void StartAndRun() {
    HopsOnce<kPasses>().handle.resume();
}

constexpr Passes kAll{true, true};
constexpr Passes kNotTheAwaits{false, true};
constexpr Passes kNotTheEnd{true, false};

// The coroutine dies on a thread of its own, so the death test starts the
// program afresh rather than forking this one.
TEST(PromiseContextMisuse, AnAwaitNotPassedThroughStopsADebugBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(StartAndRun<kNotTheAwaits>(), "without passing through .*PromiseContext::Awaiting");
}

TEST(PromiseContextMisuse, AnEndNotPassedThroughStopsADebugBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(StartAndRun<kNotTheEnd>(), "did not pass through PromiseContext::Finishing");
}

TEST(PromiseContextMisuse, EveryPointPassedThroughRunsOn) {
    StartAndRun<kAll>();
    EXPECT_EQ(Nimbrel::ThreadContext::Stack::Peek(), "");
}

}  // namespace
