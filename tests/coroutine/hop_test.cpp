// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Coroutines of a plain task type that hop between the threads of a small
// pool: each keeps its context across every hop, under every compiler that
// offers C++20 coroutines (Asio's own coroutines need more of some).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nimbrel/coroutine.h>
#include <nimbrel/nimbrel.h>
#include <nimbrel/scope.h>
#include <nimbrel/snapshot.h>

namespace {

using namespace Nimbrel;

// Each of 200 coroutines starts from a context captured on a short-lived thread and then passes
// twenty times through one queue that four workers drain. HopAround checks its stack path and map
// value after each hop, and each worker checks its own path after each resumption. Findings meet
// in an Outcome under its mutex, and the test waits for the finished count before the pool stops.
// The tasks live outside the pool's block, so the coroutine frames outlast the workers that run
// them.
constexpr std::uint64_t kUserKey = 1;

// A lazy task that resumes its awaiter when it ends.
template <class Result>
class Task {
public:
    struct promise_type {
        std::optional<Result> value;
        std::exception_ptr failure;
        std::coroutine_handle<> awaiter;

        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        // The coroutine stays suspended at its end, which keeps the promise and its result
        // readable until ~Task destroys the frame.
        auto final_suspend() noexcept {
            struct ResumeAwaiter {
                bool await_ready() noexcept { return false; }
                std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> done) noexcept {
                    // A task begun with Start has no awaiter; resuming a null handle is undefined,
                    // so the no-op handle returns control to whoever resumed the task.
                    return done.promise().awaiter ? done.promise().awaiter : std::noop_coroutine();
                }
                void await_resume() noexcept {}
            };
            return ResumeAwaiter{};
        }
        void return_value(Result result) { value.emplace(std::move(result)); }
        void unhandled_exception() { failure = std::current_exception(); }
    };

    explicit Task(std::coroutine_handle<promise_type> started) : handle(started) {}
    // The source is left null, so only one Task destroys the frame. A growing vector moves just
    // the handle, even while a worker is running that coroutine.
    Task(Task&& other) noexcept : handle(std::exchange(other.handle, {})) {}
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    Task& operator=(Task&&) = delete;
    ~Task() {
        if (handle) {
            handle.destroy();
        }
    }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
        // Stored before the body is entered, as the task may end on another thread and
        // final_suspend reads it there.
        handle.promise().awaiter = awaiter;
        return handle;
    }
    // Moves the value out, so a task is to be awaited once.
    Result await_resume() {
        if (handle.promise().failure) {
            std::rethrow_exception(handle.promise().failure);
        }
        return std::move(*handle.promise().value);
    }

    // Starts the task without an awaiter; it ends by itself.
    void Start() { handle.resume(); }

private:
    std::coroutine_handle<promise_type> handle;
};

// Four threads, each with a context of its own, that resume what is posted;
// `intact` stays true while each has its own back after each resumption.
class Pool {
public:
    explicit Pool(std::atomic<bool>& intact) : ownIntact(intact) {
        for (int worker = 0; worker < 4; ++worker) {
            workers.emplace_back([this, worker] {
                const ScopedThreadLevel own("worker " + std::to_string(worker));
                for (std::coroutine_handle<> next; (next = Next());) {
                    next.resume();
                    // By now the coroutine has suspended or ended, so worker 2 must see exactly
                    // "[0] worker 2", with no level of the coroutine's left on top.
                    if (ThreadContext::Stack::Peek() != "[0] worker " + std::to_string(worker)) {
                        ownIntact = false;
                    }
                }
            });
        }
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Set under the mutex, so that a worker between testing the condition and going to
            // sleep cannot miss the wake-up.
            stopping = true;
        }
        ready.notify_all();
        for (std::thread& worker : workers) {
            worker.join();
        }
    }

    void Post(std::coroutine_handle<> handle) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(handle);
        }
        ready.notify_one();
    }

private:
    std::coroutine_handle<> Next() {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [this] { return stopping || !queue.empty(); });
        // Handles still queued are given out even when stopping; null, which ends the worker's
        // loop, comes only once the queue is empty.
        if (queue.empty()) {
            return nullptr;
        }
        const std::coroutine_handle<> next = queue.front();
        queue.pop_front();
        return next;
    }

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::coroutine_handle<>> queue;
    bool stopping = false;
    std::atomic<bool>& ownIntact;
    std::vector<std::thread> workers;
};

// Resumes its awaiter on one of the pool's threads; gives the thread's number.
Task<std::thread::id> Hop(Pool& pool) {
    struct OntoThePool {
        Pool& pool;
        bool await_ready() const noexcept { return false; }
        // Once posted, the coroutine may already be running on a worker, so nothing here touches
        // the awaiter after Post.
        void await_suspend(std::coroutine_handle<> handle) { pool.Post(handle); }
        void await_resume() const noexcept {}
    };
    co_await OntoThePool{pool};
    co_return std::this_thread::get_id();
}

struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    int finished = 0;
    int hopsToAnotherThread = 0;
    std::string firstWrong;
};

// The snapshot is taken by value into the frame; the pool and outcome are references and must
// outlive the coroutine.
Task<int> HopAround(int coroutine, ContextSnapshot start, Pool& pool, Outcome& outcome) {
    CoroutineContext context(std::move(start));
    const std::string base = "[0] coroutine " + std::to_string(coroutine);
    const std::string user = "user " + std::to_string(coroutine);
    std::string wrong;
    int hops = 0;
    for (int hop = 0; hop < 20 && wrong.empty(); ++hop) {
        const ScopedThreadLevel level("hop " + std::to_string(hop));
        // Coroutine 7 at hop 3 expects "[0] coroutine 7->[1] hop 3": the previous hop's level has
        // ended, so the number is 1 each time.
        const std::string expected = base + "->[1] hop " + std::to_string(hop);
        const std::thread::id before = std::this_thread::get_id();
        const std::thread::id after = co_await context.Across(Hop(pool));
        // The first hop leaves the test's thread for a worker and so counts; a later one may land
        // on the same worker again.
        hops += after != before ? 1 : 0;
        if (ThreadContext::Stack::Peek() != expected || ThreadContext::Map::Get(kUserKey) != user) {
            wrong =
                "coroutine " + std::to_string(coroutine) + " saw \"" + ThreadContext::Stack::Peek() + "\"";
        }
    }
    if (wrong.empty() && ThreadContext::Stack::Peek() != base) {
        wrong =
            "coroutine " + std::to_string(coroutine) + " ended with \"" + ThreadContext::Stack::Peek() + "\"";
    }
    {
        std::lock_guard<std::mutex> lock(outcome.mutex);
        if (outcome.firstWrong.empty()) {
            outcome.firstWrong = wrong;
        }
        outcome.hopsToAnotherThread += hops;
        ++outcome.finished;
    }
    // The waiter may go on before this call, but the outcome still exists: the pool's destructor
    // joins the workers first.
    outcome.changed.notify_all();
    co_return hops;
}

TEST(Coroutines, EachKeepsItsContextAcrossHopsBetweenThreadsAndWorkersKeepTheirOwn) {
    constexpr int kCoroutines = 200;
    Outcome outcome;
    std::atomic<bool> ownIntact{true};
    std::vector<Task<int>> tasks;  // ended by the time the pool has stopped
    {
        Pool pool(ownIntact);
        for (int coroutine = 0; coroutine < kCoroutines; ++coroutine) {
            ContextSnapshot start;
            // Joined at once, so `start` needs no lock, and the levels pushed here never reach the
            // test thread's own stack.
            std::thread([&start, coroutine] {
                ThreadContext::Stack::Push("coroutine " + std::to_string(coroutine));
                ThreadContext::Map::Set(kUserKey, "user " + std::to_string(coroutine));
                start = ContextSnapshot::CaptureToHandOff({kUserKey});
            }).join();
            tasks.push_back(HopAround(coroutine, std::move(start), pool, outcome));
            // Runs the coroutine on this thread up to its first post.
            tasks.back().Start();
        }
        std::unique_lock<std::mutex> lock(outcome.mutex);
        // A coroutine counts itself shortly before its end; joining the workers lets it reach its
        // final suspension before its frame is destroyed.
        outcome.changed.wait(lock, [&outcome] { return outcome.finished == kCoroutines; });
    }
    EXPECT_TRUE(ownIntact.load()) << "a worker's own context was not given back";
    EXPECT_EQ(outcome.firstWrong, "");
    EXPECT_GT(outcome.hopsToAnotherThread, 0);
}

}  // namespace
