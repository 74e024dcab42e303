// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// A lazy task type whose promise keeps a context, as a user's own task type
// would: awaiting it starts it and resumes the awaiter when it ends, and
// Start runs it without an awaiter.
#ifndef NIMBREL_TESTS_COROUTINE_CONTEXT_TASK_H
#define NIMBREL_TESTS_COROUTINE_CONTEXT_TASK_H

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

#include <nimbrel/coroutine.h>
#include <nimbrel/snapshot.h>

template <class Result>
class ContextTask {
public:
    struct promise_type {
        Nimbrel::PromiseContext context;
        std::optional<Result> value;
        std::exception_ptr failure;
        std::coroutine_handle<> awaiter;

        // A coroutine made in another starts in that one's context; one whose
        // first parameter is a snapshot starts in it.
        promise_type() = default;
        template <class... Rest>
        explicit promise_type(const Nimbrel::HandOffSnapshot& start, const Rest&...) : context(start) {}

        ContextTask get_return_object() {
            return ContextTask(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        auto initial_suspend() noexcept { return context.Starting(std::suspend_always{}); }
        auto final_suspend() noexcept {
            struct ResumeAwaiter {
                bool await_ready() noexcept { return false; }
                std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> done) noexcept {
                    return done.promise().awaiter ? done.promise().awaiter : std::noop_coroutine();
                }
                void await_resume() noexcept {}
            };
            return context.Finishing(ResumeAwaiter{});
        }
        template <class Awaitable>
        auto await_transform(Awaitable&& awaitable) {
            return context.Awaiting(std::forward<Awaitable>(awaitable));
        }
        void return_value(Result result) { value.emplace(std::move(result)); }
        void unhandled_exception() { failure = std::current_exception(); }
    };

    explicit ContextTask(std::coroutine_handle<promise_type> made) : handle(made) {}
    ContextTask(ContextTask&& other) noexcept : handle(std::exchange(other.handle, {})) {}
    ContextTask(const ContextTask&) = delete;
    ContextTask& operator=(const ContextTask&) = delete;
    ContextTask& operator=(ContextTask&&) = delete;
    ~ContextTask() {
        if (handle) {
            handle.destroy();
        }
    }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle.promise().awaiter = awaiting;
        return handle;
    }
    Result await_resume() {
        if (handle.promise().failure) {
            std::rethrow_exception(handle.promise().failure);
        }
        return std::move(*handle.promise().value);
    }

    // Runs the task without an awaiter, up to its first suspension.
    void Start() { handle.resume(); }
    bool Done() const { return handle.done(); }

private:
    std::coroutine_handle<promise_type> handle;
};

#endif  // NIMBREL_TESTS_COROUTINE_CONTEXT_TASK_H
