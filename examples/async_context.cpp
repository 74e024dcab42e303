// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Context with an async logger: the line is formatted on a worker thread, so
// the caller's context is taken at the call, with the event, and the worker
// formats from that copy. The logger here is a small queue of the example's
// own; with spdlog's async loggers or any async appender the capture goes in
// the same place, before the event is queued.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nimbrel/nimbrel.h>
#include <nimbrel/scope.h>
#include <nimbrel/snapshot.h>

namespace {

constexpr std::uint64_t kUserKey = 1;

struct Event {
    Nimbrel::ContextSnapshot context;  // the caller's, taken at the call
    std::string text;
};

class AsyncLog {
public:
    AsyncLog() : worker([this] { Drain(); }) {}
    ~AsyncLog() {
        {
            const std::lock_guard<std::mutex> hold(lock);
            closing = true;
        }
        changed.notify_one();
        worker.join();
    }
    AsyncLog(const AsyncLog&) = delete;
    AsyncLog& operator=(const AsyncLog&) = delete;

    // On the caller's thread: only the capture and the queueing.
    void Info(const std::string& text) {
        Event event{Nimbrel::ContextSnapshot::Capture({kUserKey}), text};
        {
            const std::lock_guard<std::mutex> hold(lock);
            events.push_back(std::move(event));
        }
        changed.notify_one();
    }

private:
    // On the worker thread: formatting and writing.
    void Drain() {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            changed.wait(hold, [this] { return closing || !events.empty(); });
            if (events.empty()) {
                break;
            }
            const Event event = std::move(events.front());
            events.pop_front();
            std::cout << '[' << event.context.Path() << "] user=" << event.context.Property(kUserKey) << ' '
                      << event.text << '\n';
        }
        // What a formatter that read the context here would have found.
        std::cout << "read on the worker instead: [" << Nimbrel::ThreadContext::Stack::Peek()
                  << "] user=" << Nimbrel::ThreadContext::Map::Get(kUserKey) << '\n';
    }

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Event> events;
    bool closing = false;
    std::thread worker;  // last, so that it starts once the rest is built
};

void HandleRequest(AsyncLog& log, int request, const std::string& user) {
    const Nimbrel::ScopedThreadProperty userProperty(kUserKey, user);
    const Nimbrel::ScopedThreadLevel requestLevel("request " + std::to_string(request));
    log.Info("accepted");
    {
        const Nimbrel::ScopedThreadLevel dbLevel("db");
        log.Info("query done");
    }
    log.Info("sent");
}

}  // namespace

int main() {
    AsyncLog log;
    // One request after the other, so that the output reads the same each run.
    std::thread([&log] { HandleRequest(log, 7, "alice"); }).join();
    std::thread([&log] { HandleRequest(log, 8, "bob"); }).join();
    return 0;
}
