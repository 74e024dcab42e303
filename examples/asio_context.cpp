// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Asio coroutines that each log in their own request's context, through
// spdlog pattern flags (context_flags.h), with no wrapping at any await:
//
//   - a single-threaded io_context serving three sessions whose coroutines
//     interleave, each suspending at every step;
//   - a request on a thread_pool, whose coroutine moves between the pool's
//     threads, awaits a helper coroutine and starts a child that keeps a
//     context of its own.
//
// Each coroutine is spawned on an executor bound to its context, made by
// Nimbrel::WithContext; the threads that run them have their own context
// back between pieces of work.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <exception>
#include <string>

#include <nimbrel/asio.h>
#include <nimbrel/nimbrel.h>
#include <nimbrel/scope.h>
#include <nimbrel/snapshot.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "context_flags.h"

namespace {

using ContextFlags::kServiceKey;
using ContextFlags::kUserKey;

// The context a request starts in: its level and its user, taken on the
// thread that accepted it.
Nimbrel::HandOffSnapshot Accepted(const std::string& request, const std::string& user) {
    const Nimbrel::ScopedThreadLevel level(request);
    const Nimbrel::ScopedThreadProperty userProperty(kUserKey, user);
    return Nimbrel::ContextSnapshot::CaptureToHandOff({kUserKey});
}

asio::awaitable<void> Session(spdlog::logger& log, int steps) {
    for (int step = 1; step <= steps; ++step) {
        const Nimbrel::ScopedThreadLevel level("step " + std::to_string(step));
        log.info("reading");
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        log.info("answered");
    }
}

// Awaited directly: part of its caller's coroutine, in its caller's context.
asio::awaitable<std::string> LoadProfile(spdlog::logger& log, asio::thread_pool& pool) {
    const Nimbrel::ScopedThreadLevel level("load profile");
    co_await asio::post(pool, asio::use_awaitable);
    log.info("profile loaded");
    co_return "gold";
}

// Started from the request, in the request's context as it was then; what it
// changes stays its own.
asio::awaitable<void> Audit(spdlog::logger& log, asio::thread_pool& pool) {
    const Nimbrel::ScopedThreadProperty auditor(kUserKey, "auditor");
    co_await asio::post(pool, asio::use_awaitable);
    log.info("audit written");
}

asio::awaitable<void> Request(spdlog::logger& log, asio::thread_pool& pool) {
    log.info("accepted");
    const std::string tier = co_await LoadProfile(log, pool);
    const Nimbrel::ScopedThreadLevel level("charge " + tier);
    co_await asio::co_spawn(Nimbrel::WithContext(co_await asio::this_coro::executor), Audit(log, pool),
                            asio::use_awaitable);
    log.info("charged");
}

// The loop's sessions, then the pool's request.
void Serve() {
    auto log = spdlog::stdout_logger_mt("server");
    ContextFlags::UseContextPattern(*log);
    Nimbrel::GlobalContext::Map::Set(kServiceKey, "shop");

    {
        asio::io_context io(1);
        const char* users[] = {"alice", "bob", "carol"};
        for (int session = 0; session < 3; ++session) {
            asio::co_spawn(
                Nimbrel::WithContext(io.get_executor(),
                                     Accepted("session " + std::to_string(session + 1), users[session])),
                Session(*log, 2), asio::detached);
        }
        // The loop's thread has a context of its own, back between pieces.
        const Nimbrel::ScopedThreadLevel own("event loop");
        io.run();
        log->info("sessions served");
    }

    asio::thread_pool pool(4);
    asio::co_spawn(Nimbrel::WithContext(pool.get_executor(), Accepted("request 7", "dave")),
                   Request(*log, pool), asio::detached);
    pool.join();
    log->info("done");
}

}  // namespace

int main() {
    try {
        Serve();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "asio_context: %s\n", failure.what());
        return 1;
    }
    return 0;
}
