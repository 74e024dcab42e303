// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Nimbrel inside a real logging framework: spdlog pattern flags
// (context_flags.h) that put the calling thread's context path and
// properties, and a process-wide property, into every log line.
#include <string>
#include <thread>

#include <nimbrel/nimbrel.h>
#include <nimbrel/scope.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "context_flags.h"

namespace {

using ContextFlags::kServiceKey;
using ContextFlags::kUserKey;

// The guards undo each level and the user when their block is left, on a
// return or an exception alike.
void HandleRequest(spdlog::logger& log, int request, const std::string& user) {
    const Nimbrel::ScopedThreadProperty userProperty(kUserKey, user);
    const Nimbrel::ScopedThreadLevel requestLevel("request " + std::to_string(request));
    log.info("accepted");
    {
        const Nimbrel::ScopedThreadLevel dbLevel("db");
        log.info("query done");
    }
    log.warn("slow response");
}

}  // namespace

int main() {
    auto log = spdlog::stdout_logger_st("app");
    ContextFlags::UseContextPattern(*log);

    Nimbrel::GlobalContext::Map::Set(kServiceKey, "shop");
    log->info("starting");
    // One request after the other, so that the output reads the same each run.
    std::thread([&log] { HandleRequest(*log, 7, "alice"); }).join();
    std::thread([&log] { HandleRequest(*log, 8, "bob"); }).join();
    log->info("done");
    return 0;
}
