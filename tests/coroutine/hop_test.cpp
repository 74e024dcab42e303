// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Coroutines of a plain task type whose promise keeps a context: each sees
// its own context after every await, whether it hops between the threads of
// a pool or a thousand interleave on one thread in a random order, and every
// thread has its own back whenever no coroutine runs on it. Built under
// every compiler that offers C++20 coroutines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nimbrel/coroutine.h>
#include <nimbrel/detail/context_owner.h>
#include <nimbrel/nimbrel.h>
#include <nimbrel/scope.h>
#include <nimbrel/snapshot.h>

#include "coroutine/context_task.h"
#include "support/alloc_control.h"
#include "support/allocation_view.h"
#include "support/fresh_thread.h"

namespace {

using namespace Nimbrel;

constexpr std::uint64_t kUserKey = 1;     // taken by every coroutine's snapshot
constexpr std::uint64_t kRequestKey = 2;  // set by a guard inside, never taken

// The first wrong thing seen, from any thread.
class Findings {
public:
    void Expect(bool holds, const std::string& what) {
        if (!holds) {
            const std::lock_guard<std::mutex> lock(mutex);
            if (firstWrong.empty()) {
                firstWrong = what;
            }
        }
    }
    std::string FirstWrong() {
        const std::lock_guard<std::mutex> lock(mutex);
        return firstWrong;
    }
    // Counted by a coroutine at its last step: a thread that waits for them
    // all cannot ask a frame whether it is done while a worker resumes it.
    void CountEnd() { ++ends; }
    int Ends() const { return ends.load(); }

private:
    std::mutex mutex;
    std::string firstWrong;
    std::atomic<int> ends{0};
};

// What a thread's context shows.
std::string SeenHere() {
    return ThreadContext::Stack::Peek() + " | user=" + ThreadContext::Map::Get(kUserKey) +
           " | request=" + ThreadContext::Map::Get(kRequestKey);
}

// A thread's own context, made so that any coroutine's context shows. A key
// that a coroutine's context does not carry reads the thread's own value
// there, until a guard in the coroutine makes it the context's.
void MakeOwnContext(const std::string& name, bool withRequest = true) {
    ThreadContext::Stack::Push(name);
    ThreadContext::Map::Set(kUserKey, name + "'s user");
    if (withRequest) {
        ThreadContext::Map::Set(kRequestKey, name + "'s request");
    }
}

std::string OwnContextSeen(const std::string& name, bool withRequest = true) {
    return "[0] " + name + " | user=" + name +
           "'s user | request=" + (withRequest ? name + "'s request" : "");
}

// The context a request thread hands a coroutine: one level and a user.
HandOffSnapshot RequestContext(int request) {
    HandOffSnapshot snapshot;
    OnFreshThread([&] {
        ThreadContext::Stack::Push("request " + std::to_string(request));
        ThreadContext::Map::Set(kUserKey, "user " + std::to_string(request));
        snapshot = ContextSnapshot::CaptureToHandOff({kUserKey});
    });
    return snapshot;
}

// Suspended coroutines, resumed by whoever takes them: the threads of a pool,
// or one thread in a random order.
class Queue {
public:
    void Post(std::coroutine_handle<> handle) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            waiting.push_back(handle);
        }
        ready.notify_one();
    }
    // The next one, or, once stopped and empty, null.
    std::coroutine_handle<> Next() {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [this] { return stopping || !waiting.empty(); });
        if (waiting.empty()) {
            return nullptr;
        }
        const std::coroutine_handle<> next = waiting.front();
        waiting.pop_front();
        return next;
    }
    // Any one of those waiting, chosen by `random`, or null.
    std::coroutine_handle<> TakeAny(std::mt19937& random) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (waiting.empty()) {
            return nullptr;
        }
        std::uniform_int_distribution<std::size_t> pick(0, waiting.size() - 1);
        const auto chosen = waiting.begin() + static_cast<std::ptrdiff_t>(pick(random));
        const std::coroutine_handle<> next = *chosen;
        waiting.erase(chosen);
        return next;
    }
    void Stop() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        ready.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::coroutine_handle<>> waiting;
    bool stopping = false;
};

// Suspends and is resumed by whoever takes it from the queue.
struct Suspend {
    Queue& queue;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) { queue.Post(handle); }
    void await_resume() const noexcept {}
};

// Four threads with contexts of their own, which check that they have them
// back after each coroutine they resume.
class Pool {
public:
    Pool(Queue& work, Findings& seen) : queue(work), findings(seen) {
        for (int worker = 0; worker < 4; ++worker) {
            workers.emplace_back([this, worker] {
                const std::string name = "worker " + std::to_string(worker);
                MakeOwnContext(name);
                for (std::coroutine_handle<> next; (next = queue.Next());) {
                    next.resume();
                    findings.Expect(SeenHere() == OwnContextSeen(name),
                                    name + " after a resumption: " + SeenHere());
                }
            });
        }
    }
    ~Pool() {
        queue.Stop();
        for (std::thread& worker : workers) {
            worker.join();
        }
    }

private:
    Queue& queue;
    Findings& findings;
    std::vector<std::thread> workers;
};

// Awaits `hops` suspensions, with a level and a property under a key its
// snapshot did not take guarded across each, and checks what it sees after
// every one of them.
ContextTask<int> CheckEveryStep(const HandOffSnapshot&, int request, Queue& queue, Findings& findings,
                                int hops) {
    const std::string base = "[0] request " + std::to_string(request);
    const std::string user = " | user=user " + std::to_string(request);
    const std::string who = "request " + std::to_string(request);
    findings.Expect(
        ThreadContext::Stack::Peek() + " | user=" + ThreadContext::Map::Get(kUserKey) == base + user,
        who + " at its start: " + SeenHere());
    int threadChanges = 0;
    for (int hop = 0; hop < hops; ++hop) {
        const ScopedThreadLevel level("hop " + std::to_string(hop));
        const ScopedThreadProperty guarded(kRequestKey, "r" + std::to_string(request));
        const std::string expected =
            base + "->[1] hop " + std::to_string(hop) + user + " | request=r" + std::to_string(request);
        findings.Expect(SeenHere() == expected, who + " before an await: " + SeenHere());
        // The thread's number, which a compiler cannot take as the same before
        // and after the suspension, as it may take pthread_self().
        const std::uintptr_t before = Detail::ThisThreadNumber();
        co_await Suspend{queue};
        threadChanges += Detail::ThisThreadNumber() != before ? 1 : 0;
        findings.Expect(SeenHere() == expected, who + " after an await: " + SeenHere());
    }
    findings.Expect(SeenHere() == base + user + " | request=", who + " after every guard: " + SeenHere());
    findings.CountEnd();
    co_return threadChanges;
}

TEST(Coroutines, EachKeepsItsContextAcrossHopsBetweenThreadsAndWorkersKeepTheirOwn) {
    constexpr int kCoroutines = 200;
    Findings findings;
    Queue queue;
    std::vector<ContextTask<int>> tasks;
    {
        const Pool pool(queue, findings);
        for (int request = 0; request < kCoroutines; ++request) {
            tasks.push_back(CheckEveryStep(RequestContext(request), request, queue, findings, 20));
        }
        for (ContextTask<int>& task : tasks) {
            task.Start();
        }
        while (findings.Ends() < kCoroutines) {
            std::this_thread::yield();
        }
    }
    EXPECT_EQ(findings.FirstWrong(), "");
    int threadChanges = 0;
    for (ContextTask<int>& task : tasks) {
        threadChanges += task.await_resume();
    }
    EXPECT_GT(threadChanges, 0) << "no coroutine ever resumed on another thread";
}

// A single-threaded event loop: a thousand coroutines, each resumed in a
// random order among the others, each suspended at a different point.
TEST(Coroutines, AThousandInterleavedOnOneThreadInAnyOrderEachSeeTheirOwn) {
    constexpr int kCoroutines = 1000;
    Findings findings;
    Queue queue;
    OnFreshThread([&] {
        MakeOwnContext("loop");
        std::vector<ContextTask<int>> tasks;
        for (int request = 0; request < kCoroutines; ++request) {
            tasks.push_back(
                CheckEveryStep(RequestContext(request), request, queue, findings, 1 + request % 7));
            tasks.back().Start();
            findings.Expect(SeenHere() == OwnContextSeen("loop"),
                            "the loop's own after a start: " + SeenHere());
        }
        std::mt19937 random(20270101);
        for (std::coroutine_handle<> next; (next = queue.TakeAny(random));) {
            next.resume();
            findings.Expect(SeenHere() == OwnContextSeen("loop"),
                            "the loop's own after a resumption: " + SeenHere());
        }
        for (const ContextTask<int>& task : tasks) {
            findings.Expect(task.Done(), "a coroutine did not end");
        }
    });
    EXPECT_EQ(findings.FirstWrong(), "");
}

// Made inside a running coroutine, a child starts in its parent's context as
// it is then; what the child changes is its own, also across its awaits.
ContextTask<std::string> Child(Queue& queue) {
    const std::string started = SeenHere();
    ThreadContext::Stack::Push("child's own level");
    ThreadContext::Map::Set(kUserKey, "child's user");
    co_await Suspend{queue};
    co_return started + " / then " + SeenHere();
}

ContextTask<std::string> Parent(const HandOffSnapshot&, Queue& queue) {
    const ScopedThreadLevel level("parent step");
    ContextTask<std::string> child = Child(queue);
    ThreadContext::Map::Set(kUserKey, "parent changed after making the child");
    const std::string childSaw = co_await std::move(child);
    co_return childSaw + " / parent after: " + SeenHere();
}

TEST(Coroutines, AChildStartsInItsParentsContextAndKeepsItsChangesToItself) {
    Queue queue;
    std::string seen;
    OnFreshThread([&] {
        MakeOwnContext("loop", false);
        ContextTask<std::string> parent = Parent(RequestContext(7), queue);
        parent.Start();
        std::mt19937 random(1);
        for (std::coroutine_handle<> next; (next = queue.TakeAny(random));) {
            next.resume();
        }
        seen = parent.await_resume();
        EXPECT_EQ(SeenHere(), OwnContextSeen("loop", false));
    });
    EXPECT_EQ(seen,
              "[0] request 7->[1] parent step | user=user 7 | request="
              " / then [0] request 7->[1] parent step->[2] child's own level | user=child's user | request="
              " / parent after: [0] request 7->[1] parent step | user=parent changed after making the child"
              " | request=");
}

// One coroutine resumed by another while that one runs, as an event loop
// resumes a reader from inside a writer: each sees its own, and the first
// has its own back once the second suspends.
ContextTask<int> Inner(const HandOffSnapshot&, Queue& queue, std::string& seenInside) {
    co_await Suspend{queue};
    seenInside = SeenHere();
    co_await Suspend{queue};
    co_return 0;
}

ContextTask<int> Outer(const HandOffSnapshot&, Queue& queue, std::string& seenAfter) {
    const std::coroutine_handle<> inner = queue.Next();
    inner.resume();
    seenAfter = SeenHere();
    co_return 0;
}

TEST(Coroutines, OneResumedInsideAnothersRunSeesItsOwnAndGivesTheOtherBack) {
    Queue queue;
    std::string seenInside;
    std::string seenAfter;
    OnFreshThread([&] {
        MakeOwnContext("loop", false);
        ContextTask<int> inner = Inner(RequestContext(1), queue, seenInside);
        inner.Start();
        ContextTask<int> outer = Outer(RequestContext(2), queue, seenAfter);
        outer.Start();
        EXPECT_EQ(SeenHere(), OwnContextSeen("loop", false));
        queue.Next().resume();
        EXPECT_TRUE(inner.Done());
        EXPECT_TRUE(outer.Done());
    });
    EXPECT_EQ(seenInside, "[0] request 1 | user=user 1 | request=");
    EXPECT_EQ(seenAfter, "[0] request 2 | user=user 2 | request=");
}

// A guard on a key the context did not carry makes the key the context's;
// where memory runs out on the way, the guard throws, and the thread still
// gets its own value back once the coroutine suspends.
ContextTask<int> GuardOnAnUntakenKey(const HandOffSnapshot&, Queue& queue, int failAfter, bool& threw) {
    {
        const AllocControl::FailAfter failure(failAfter);
        try {
            const ScopedThreadProperty guarded(kRequestKey, std::string(100, 'g'));
        } catch (const std::bad_alloc&) {
            threw = true;
        }
    }
    co_await Suspend{queue};
    co_return 0;
}

TEST(Coroutines, AGuardThatCannotGetMemoryLeavesTheThreadsOwnValue) {
    NIMBREL_REQUIRE_ALLOCATION_VIEW();
    for (int failAfter = 0;; ++failAfter) {
        bool threw = false;
        Queue queue;
        OnFreshThread([&] {
            MakeOwnContext("loop");
            ContextTask<int> task = GuardOnAnUntakenKey(RequestContext(3), queue, failAfter, threw);
            task.Start();
            EXPECT_EQ(SeenHere(), OwnContextSeen("loop")) << "at failure point " << failAfter;
            queue.Next().resume();
            EXPECT_EQ(SeenHere(), OwnContextSeen("loop")) << "at failure point " << failAfter;
        });
        if (!threw) {
            break;
        }
    }
}

}  // namespace
