// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// An Asio thread_pool whose eight threads each have a context of their own,
// and what the tasks that run on them found wrong.
#ifndef NIMBREL_TESTS_EXECUTOR_POOL_CONTEXT_H
#define NIMBREL_TESTS_EXECUTOR_POOL_CONTEXT_H

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nimbrel/nimbrel.h>

constexpr std::uint64_t kUserKey = 1;

// The first wrong thing a task saw, and how many tasks have finished.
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
    void Finished() {
        const std::lock_guard<std::mutex> lock(mutex);
        ++finished;
        changed.notify_all();
    }
    void WaitFor(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return finished >= count; });
    }
    std::string FirstWrong() {
        const std::lock_guard<std::mutex> lock(mutex);
        return firstWrong;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int finished = 0;
    std::string firstWrong;
};

// Each worker pushes "worker <n>" and sets its user before it joins the
// pool, and checks both once the pool has stopped.
class PoolWithOwnContexts {
public:
    static constexpr int kWorkers = 8;

    explicit PoolWithOwnContexts(Findings& seen) : findings(seen) {
        for (int worker = 0; worker < kWorkers; ++worker) {
            workers.emplace_back([this, worker] {
                Nimbrel::ThreadContext::Stack::Push("worker " + std::to_string(worker));
                Nimbrel::ThreadContext::Map::Set(kUserKey, "worker user " + std::to_string(worker));
                pool.attach();
                CheckWorkersOwn("after the pool stopped");
            });
        }
    }
    ~PoolWithOwnContexts() {
        pool.stop();
        for (std::thread& worker : workers) {
            worker.join();
        }
    }

    // A task that checks the context of the worker it runs on is its own.
    void PostOwnContextCheck() {
        asio::post(pool, [this] {
            CheckWorkersOwn("between tasks");
            findings.Finished();
        });
    }

    asio::thread_pool& Pool() { return pool; }

private:
    void CheckWorkersOwn(const char* when) {
        const std::string path = Nimbrel::ThreadContext::Stack::Peek();
        const bool isAWorkersOwn =
            path.rfind("[0] worker ", 0) == 0 && path.find("->") == std::string::npos &&
            Nimbrel::ThreadContext::Map::Get(kUserKey) == "worker user " + path.substr(11);
        findings.Expect(isAWorkersOwn, std::string("a worker's own context ") + when + ": \"" + path + "\"");
    }

    Findings& findings;
    asio::thread_pool pool{0};
    std::vector<std::thread> workers;
};

#endif  // NIMBREL_TESTS_EXECUTOR_POOL_CONTEXT_H
