// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// A tour of the library: per-thread nested context and properties, the
// process-wide context that every thread shares, the scratch buffers, and
// the scope guards that undo a level or a property when a block is left.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nimbrel/nimbrel.h>
#include <nimbrel/scope.h>

namespace {

using namespace Nimbrel;

constexpr std::uint64_t kRequestId = 1;  // a thread property
constexpr std::uint64_t kService = 1;    // a process-wide property

std::mutex outputLock;

void Print(const std::string& who, const std::string& what) {
    const std::lock_guard<std::mutex> lock(outputLock);
    std::cout << "  " << who << ": " << what << '\n';
}

// What a logging framework would do for one log line: take the thread's
// context path and properties, and format into the thread's own buffer.
void LogLine(const std::string& who, const char* message) {
    char* line = ThreadContext::TLSMessage::Get();
    std::snprintf(line, static_cast<std::size_t>(ThreadContext::TLSMessage::Size()),
                  "[%s] [%s] request=%s %s", GlobalContext::Map::Get(kService).c_str(),
                  ThreadContext::Stack::Peek().c_str(), ThreadContext::Map::Get(kRequestId).c_str(), message);
    Print(who, line);
}

void Worker(int id) {
    const std::string who = "worker " + std::to_string(id);
    const ScopedThreadProperty request(kRequestId, std::to_string(100 + id));
    const ScopedThreadLevel handling("handle request");
    LogLine(who, "started");
    {
        const ScopedThreadLevel query("query db");
        LogLine(who, "running a query");
    }
    ThreadContext::Stack::Push("render");
    LogLine(who, "rendering");
    const std::string finished = ThreadContext::Stack::Pop();
    Print(who, "left \"" + finished + "\"");
}

}  // namespace

int main() {
    std::cout << "Process-wide properties and context, shared by every thread:\n";
    GlobalContext::Map::Set(kService, "billing");
    GlobalContext::Stack::Push("startup");
    GlobalContext::Stack::Push("load config");
    Print("main", "global stack top is \"" + GlobalContext::Stack::Peek() + "\"");
    GlobalContext::Stack::Pop();
    GlobalContext::Stack::Pop();

    std::cout << "\nThree threads, each with a nested context of its own:\n";
    std::vector<std::thread> workers;
    for (int id = 1; id <= 3; ++id) {
        workers.emplace_back(Worker, id);
    }
    for (std::thread& worker : workers) {
        worker.join();
    }

    std::cout << "\nThe main thread saw none of it:\n";
    Print("main", "thread stack top is \"" + ThreadContext::Stack::Peek() + "\", request is \"" +
                      ThreadContext::Map::Get(kRequestId) + "\"");

    std::cout << "\nScratch buffers of the main thread:\n";
    Print("main", "message " + std::to_string(ThreadContext::TLSMessage::Size()) + " bytes, layout " +
                      std::to_string(ThreadContext::TLSLayout::Size()) + " bytes, internal " +
                      std::to_string(ThreadContext::TLSInternal::Size()) + " bytes");
    char* layout = ThreadContext::TLSLayout::Get();
    std::snprintf(layout, static_cast<std::size_t>(ThreadContext::TLSLayout::Size()), "%s", "%d %p %m");
    Print("main", std::string("layout buffer after a new Get reads \"") + ThreadContext::TLSLayout::Get() +
                      "\" (reset on every Get)");
    return 0;
}
