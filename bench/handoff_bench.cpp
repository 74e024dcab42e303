// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Handing a thread's context to a worker: the caller's stack of 3 levels and
// 2 properties taken, put on the worker, and the worker's own given back. One
// thread plays both sides, so the worker's own context is as large as the
// caller's. The peers' nearest equivalent is a cloned NDC stack that the
// worker inherits, and the MDC entries copied by hand.
//
// And what an async logger takes with each event: the path and 2 properties,
// beside the one Peek and two Gets that it amounts to.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <log4cplus/mdc.h>
#include <log4cplus/ndc.h>
#include <log4cxx/mdc.h>
#include <log4cxx/ndc.h>
#include <nimbrel/handoff.h>
#include <nimbrel/nimbrel.h>
#include <nimbrel/snapshot.h>

#include "counting_allocator.h"

namespace {

constexpr std::uint64_t kUserKey = 1;
constexpr std::uint64_t kTenantKey = 2;
const std::string kUserName = "k1";
const std::string kTenantName = "k2";
const std::string kLevels[] = {"request 7f3a9c", "handler", "db query"};
const std::string kUser(24, 'u');
const std::string kTenant(24, 't');

struct Library {
    static void MakeContext() {
        for (const std::string& level : kLevels) {
            Nimbrel::ThreadContext::Stack::Push(level);
        }
        Nimbrel::ThreadContext::Map::Set(kUserKey, kUser);
        Nimbrel::ThreadContext::Map::Set(kTenantKey, kTenant);
    }
    static void ClearContext() {
        Nimbrel::ThreadContext::Stack::Clear();
        Nimbrel::ThreadContext::Map::Clear();
    }
    static void HandOff() {
        const auto snapshot = Nimbrel::ContextSnapshot::CaptureToHandOff({kUserKey, kTenantKey});
        const Nimbrel::AdoptedContext adopted(snapshot);
        benchmark::DoNotOptimize(&adopted);
    }
};

// Capture, inherit on the worker, and give back the worker's own the same way.
template <class Stack>
void PeerHandOff(Stack (*clone)(), void (*inherit)(Stack), std::string (*get)(const std::string&),
                 void (*put)(const std::string&, const std::string&)) {
    Stack callers = clone();
    const std::string user = get(kUserName);
    const std::string tenant = get(kTenantName);

    Stack own = clone();
    const std::string ownUser = get(kUserName);
    const std::string ownTenant = get(kTenantName);
    inherit(std::move(callers));
    put(kUserName, user);
    put(kTenantName, tenant);

    inherit(std::move(own));
    put(kUserName, ownUser);
    put(kTenantName, ownTenant);
}

struct Log4cplus {
    static void MakeContext() {
        for (const std::string& level : kLevels) {
            log4cplus::getNDC().push(level);
        }
        log4cplus::getMDC().put(kUserName, kUser);
        log4cplus::getMDC().put(kTenantName, kTenant);
    }
    static void ClearContext() {
        log4cplus::getNDC().clear();
        log4cplus::getMDC().clear();
    }
    static void HandOff() {
        using Stack = log4cplus::DiagnosticContextStack;
        PeerHandOff<Stack>(
            [] { return log4cplus::getNDC().cloneStack(); },
            [](Stack stack) { log4cplus::getNDC().inherit(stack); },
            [](const std::string& key) {
                std::string value;
                log4cplus::getMDC().get(&value, key);
                return value;
            },
            [](const std::string& key, const std::string& value) { log4cplus::getMDC().put(key, value); });
    }
};

struct Log4cxx {
    static void MakeContext() {
        for (const std::string& level : kLevels) {
            log4cxx::NDC::push(level);
        }
        log4cxx::MDC::put(kUserName, kUser);
        log4cxx::MDC::put(kTenantName, kTenant);
    }
    static void ClearContext() {
        log4cxx::NDC::clear();
        log4cxx::MDC::clear();
    }
    // inherit takes the cloned stack over and frees it.
    static void HandOff() {
        using Stack = log4cxx::NDC::Stack*;
        PeerHandOff<Stack>(
            [] { return log4cxx::NDC::cloneStack(); }, [](Stack stack) { log4cxx::NDC::inherit(stack); },
            [](const std::string& key) { return log4cxx::MDC::get(key); },
            [](const std::string& key, const std::string& value) { log4cxx::MDC::put(key, value); });
    }
};

template <class Impl>
void BM_HandOff(benchmark::State& state) {
    Impl::MakeContext();
    const std::size_t start = ThreadAllocations();
    for (auto _ : state) {
        Impl::HandOff();
    }
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(ThreadAllocations() - start),
                                                  benchmark::Counter::kAvgIterations);
    Impl::ClearContext();
}

// What an async logger takes with an event.
void BM_EventCapture(benchmark::State& state) {
    Library::MakeContext();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Nimbrel::ContextSnapshot::Capture({kUserKey, kTenantKey}));
    }
    Library::ClearContext();
}

// The reads that it amounts to, each result kept as the snapshot keeps it.
void BM_EventReads(benchmark::State& state) {
    Library::MakeContext();
    for (auto _ : state) {
        std::string path = Nimbrel::ThreadContext::Stack::Peek();
        std::string user = Nimbrel::ThreadContext::Map::Get(kUserKey);
        std::string tenant = Nimbrel::ThreadContext::Map::Get(kTenantKey);
        benchmark::DoNotOptimize(path);
        benchmark::DoNotOptimize(user);
        benchmark::DoNotOptimize(tenant);
    }
    Library::ClearContext();
}

}  // namespace

BENCHMARK_TEMPLATE(BM_HandOff, Library)->Name("BM_HandOff<Library>");
BENCHMARK_TEMPLATE(BM_HandOff, Log4cplus)->Name("BM_HandOff<Log4cplus>");
BENCHMARK_TEMPLATE(BM_HandOff, Log4cxx)->Name("BM_HandOff<Log4cxx>");
BENCHMARK(BM_EventCapture)->Name("BM_EventCapture<Library>");
BENCHMARK(BM_EventReads)->Name("BM_EventReads<Library>");
