// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// A small server whose request threads hand work to a pool: each task logs
// with the context of the request that submitted it, through spdlog pattern
// flags, and the pool's workers keep their own context between tasks.
//
//   %*  the thread's context path
//   %&  the thread's "user" property
//   %#  the process-wide "service" property
#include <condition_variable>
#include <cstdint>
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
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace {

constexpr std::uint64_t kUserKey = 1;     // thread property
constexpr std::uint64_t kServiceKey = 1;  // process-wide property

void Append(const std::string& text, spdlog::memory_buf_t& dest) {
    dest.append(text.data(), text.data() + text.size());
}

class ContextPathFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
        Append(Nimbrel::ThreadContext::Stack::Peek(), dest);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<ContextPathFlag>();
    }
};

class UserFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
        Append(Nimbrel::ThreadContext::Map::Get(kUserKey), dest);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UserFlag>(); }
};

class ServiceFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
        Append(Nimbrel::GlobalContext::Map::Get(kServiceKey), dest);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ServiceFlag>(); }
};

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
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<ContextPathFlag>('*').add_flag<UserFlag>('&').add_flag<ServiceFlag>('#');
    formatter->set_pattern("%# %l [%*] user=%& %v");
    log->set_formatter(std::move(formatter));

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
