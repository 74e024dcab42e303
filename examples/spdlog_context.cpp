// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Nimbrel inside a real logging framework: spdlog pattern flags that put the
// calling thread's context path and properties, and a process-wide property,
// into every log line.
//
//   %*  the thread's context path, e.g. "[0] request 7->[1] db"
//   %&  the thread's "user" property
//   %#  the process-wide "service" property
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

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

// spdlog formats on the thread that logs (the logger here is synchronous), so
// the thread context read here is the caller's.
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
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<ContextPathFlag>('*').add_flag<UserFlag>('&').add_flag<ServiceFlag>('#');
    formatter->set_pattern("%# %l [%*] user=%& %v");
    log->set_formatter(std::move(formatter));

    Nimbrel::GlobalContext::Map::Set(kServiceKey, "shop");
    log->info("starting");
    // One request after the other, so that the output reads the same each run.
    std::thread([&log] { HandleRequest(*log, 7, "alice"); }).join();
    std::thread([&log] { HandleRequest(*log, 8, "bob"); }).join();
    log->info("done");
    return 0;
}
