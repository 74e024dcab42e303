// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// What a reader's own program around a snippet of the docs would have: the
// library's headers, and a request, a queue of events, a pool and a logger.
#ifndef NIMBREL_TESTS_SNIPPETS_PRELUDE_H
#define NIMBREL_TESTS_SNIPPETS_PRELUDE_H

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include <nimbrel/asio.h>
#include <nimbrel/coroutine.h>
#include <nimbrel/handoff.h>
#include <nimbrel/nimbrel.h>
#include <nimbrel/scope.h>
#include <nimbrel/snapshot.h>

namespace Snippets {

constexpr std::uint64_t kUserKey = 1;

struct Request {
    std::string id;
};

struct Event {
    Nimbrel::ContextSnapshot context;
    std::string text;
};

struct EventQueue {
    void push(Event event);
};

struct Logger {
    void info(const char* text);
};

extern Request request;
extern EventQueue queue;
extern std::vector<std::uint64_t> configuredKeys;
extern std::string text;
extern asio::thread_pool pool;
extern Logger log;

}  // namespace Snippets

#endif  // NIMBREL_TESTS_SNIPPETS_PRELUDE_H
