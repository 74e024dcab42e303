// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// A small server whose request threads hand work to a pool: each task logs
// with the context of the request that submitted it, through spdlog pattern
// flags (context_flags.h), and the pool's workers keep their own context
// between tasks.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nimbrel/handoff.h>
#include <nimbrel/nimbrel.h>
#include <nimbrel/scope.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "context_flags.h"

namespace {

using ContextFlags::kServiceKey;
using ContextFlags::kUserKey;

// Two workers and a queue. Each worker has a context of its own, "worker".
class WorkerPool {
public:
    explicit WorkerPool(spdlog::logger& log) {
        for (int worker = 0; worker < 2; ++worker) {
            workers.emplace_back([this, &log] {
                const Nimbrel::ScopedThreadLevel own("worker");
                while (std::function<void()> task = Next()) {
                    task();
                }
                log.info("stopping");
            });
        }
    }
    ~WorkerPool() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        ready.notify_all();
        for (std::thread& worker : workers) {
            worker.join();
        }
    }

    template <class Task>
    std::future<void> Post(Task task) {
        auto packaged = std::make_shared<std::packaged_task<void()>>(std::move(task));
        std::future<void> done = packaged->get_future();
        {
            const std::lock_guard<std::mutex> lock(mutex);
            queue.emplace_back([packaged] { (*packaged)(); });
        }
        ready.notify_one();
        return done;
    }

private:
    std::function<void()> Next() {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [this] { return stopping || !queue.empty(); });
        if (queue.empty()) {
            return {};
        }
        std::function<void()> task = std::move(queue.front());
        queue.pop_front();
        return task;
    }

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::vector<std::thread> workers;
};

// The task is made on the request's thread and so carries its context: its
// levels and its user.
void HandleRequest(spdlog::logger& log, WorkerPool& pool, int request, const std::string& user) {
    const Nimbrel::ScopedThreadProperty userProperty(kUserKey, user);
    const Nimbrel::ScopedThreadLevel requestLevel("request " + std::to_string(request));
    log.info("accepted");
    pool.Post(Nimbrel::Carrying(
                  [&log] {
                      const Nimbrel::ScopedThreadLevel step("load profile");
                      log.info("loading on a worker");
                  },
                  {kUserKey}))
        .wait();
    log.info("responded");
}

}  // namespace

int main() {
    auto log = spdlog::stdout_logger_mt("server");
    ContextFlags::UseContextPattern(*log);

    Nimbrel::GlobalContext::Map::Set(kServiceKey, "shop");
    log->info("starting");
    {
        WorkerPool pool(*log);
        // One request after the other, so that the output reads the same each run.
        std::thread([&] { HandleRequest(*log, pool, 7, "alice"); }).join();
        std::thread([&] { HandleRequest(*log, pool, 8, "bob"); }).join();
    }
    log->info("done");
    return 0;
}
