// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// spdlog pattern flags that put the library's context into a log line, and a
// logger whose pattern uses them:
//
//   %*  the thread's context path, e.g. "[0] request 7->[1] db"
//   %&  the thread's "user" property
//   %#  the process-wide "service" property
//
// spdlog formats on the thread that logs (the loggers here are synchronous),
// so the thread context read here is the caller's.
#ifndef NIMBREL_EXAMPLES_CONTEXT_FLAGS_H
#define NIMBREL_EXAMPLES_CONTEXT_FLAGS_H

#include <cstdint>
#include <memory>
#include <string>

#include <nimbrel/nimbrel.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

namespace ContextFlags {

constexpr std::uint64_t kUserKey = 1;     // thread property
constexpr std::uint64_t kServiceKey = 1;  // process-wide property

inline void Append(const std::string& text, spdlog::memory_buf_t& dest) {
    dest.append(text.data(), text.data() + text.size());
}

class ContextPath : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
        Append(Nimbrel::ThreadContext::Stack::Peek(), dest);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ContextPath>(); }
};

class User : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
        Append(Nimbrel::ThreadContext::Map::Get(kUserKey), dest);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<User>(); }
};

class Service : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
        Append(Nimbrel::GlobalContext::Map::Get(kServiceKey), dest);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<Service>(); }
};

// Lines read "<service> <level> [<path>] user=<user> <text>".
inline void UseContextPattern(spdlog::logger& log) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<ContextPath>('*').add_flag<User>('&').add_flag<Service>('#');
    formatter->set_pattern("%# %l [%*] user=%& %v");
    log.set_formatter(std::move(formatter));
}

}  // namespace ContextFlags

#endif  // NIMBREL_EXAMPLES_CONTEXT_FLAGS_H
