// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Handing a thread's context to a worker: the caller's stack of 4 levels and
// 4 properties taken, put on the worker, and the worker's own given back. One
// thread plays both sides, so the worker's own context is as large as the
// caller's. The peers' nearest equivalent is a cloned NDC stack that the
// worker inherits, and the MDC entries copied by hand.
//
// A coroutine's resumption with its context: put on the thread that resumes
// it, and taken off again, with the thread's own given back, when it
// suspends; beside an adoption of the same context, the same coroutine
// without a context (Inline), and the peers' nearest equivalent, a hand-off
// that also takes the coroutine's context back.
//
// And what an async logger takes with each event: the path and 2 properties,
// beside the one Peek and two Gets that it amounts to.
#include <benchmark/benchmark.h>

#include <coroutine>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <log4cplus/mdc.h>
#include <log4cplus/ndc.h>
#include <log4cxx/mdc.h>
#include <log4cxx/ndc.h>
#include <nimbrel/coroutine.h>
#include <nimbrel/handoff.h>
#include <nimbrel/nimbrel.h>
#include <nimbrel/snapshot.h>

#include "counting_allocator.h"

namespace {

constexpr std::uint64_t kKeys[] = {1, 2, 3, 4};
const std::string kKeyNames[] = {"k1", "k2", "k3", "k4"};
const std::string kLevels[] = {"request 7f3a9c", "handler", "db query", "retry 2"};
const std::string kValue(24, 'v');

// Kept between pieces, as a thread's own.
const std::string& ValueOf(std::size_t key) {
    static const std::string values[] = {kValue + "1", kValue + "2", kValue + "3", kValue + "4"};
    return values[key];
}

// A coroutine that suspends at each await until it is resumed again, and
// never ends; with or without a context in its promise.
template <bool kWithContext>
class Resumable {
public:
    struct promise_type;
    using Handle = std::coroutine_handle<promise_type>;

    struct NoContext {
        template <class Awaiter>
        Awaiter Starting(Awaiter awaiter) noexcept {
            return awaiter;
        }
        template <class Awaitable>
        Awaitable&& Awaiting(Awaitable&& awaitable) noexcept {
            return static_cast<Awaitable&&>(awaitable);
        }
        template <class Awaiter>
        Awaiter Finishing(Awaiter awaiter) noexcept {
            return awaiter;
        }
    };

    struct promise_type {
        std::conditional_t<kWithContext, Nimbrel::PromiseContext, NoContext> context;

        Resumable get_return_object() { return Resumable(Handle::from_promise(*this)); }
        auto initial_suspend() noexcept { return context.Starting(std::suspend_always{}); }
        auto final_suspend() noexcept { return context.Finishing(std::suspend_always{}); }
        template <class Awaitable>
        decltype(auto) await_transform(Awaitable&& awaitable) {
            return context.Awaiting(static_cast<Awaitable&&>(awaitable));
        }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };

    explicit Resumable(Handle made) : handle(made) {}
    Resumable(const Resumable&) = delete;
    Resumable& operator=(const Resumable&) = delete;
    ~Resumable() { handle.destroy(); }

    void Resume() { handle.resume(); }

private:
    Handle handle;
};

template <bool kWithContext>
Resumable<kWithContext> SuspendsForever() {
    for (;;) {
        co_await std::suspend_always{};
    }
}

struct Library {
    static void MakeContext() {
        for (const std::string& level : kLevels) {
            Nimbrel::ThreadContext::Stack::Push(level);
        }
        for (std::size_t key = 0; key < 4; ++key) {
            Nimbrel::ThreadContext::Map::Set(kKeys[key], ValueOf(key));
        }
    }
    static void ClearContext() {
        Nimbrel::ThreadContext::Stack::Clear();
        Nimbrel::ThreadContext::Map::Clear();
    }
    static void HandOff() {
        const auto snapshot = Nimbrel::ContextSnapshot::CaptureToHandOff(kKeys);
        const Nimbrel::AdoptedContext adopted(snapshot);
        benchmark::DoNotOptimize(&adopted);
    }
};

// Capture, inherit on the worker, and give back the worker's own the same way.
template <class Stack>
void PeerHandOff(Stack (*clone)(), void (*inherit)(Stack), std::string (*get)(const std::string&),
                 void (*put)(const std::string&, const std::string&)) {
    Stack callers = clone();
    std::vector<std::string> values;
    for (const std::string& key : kKeyNames) {
        values.push_back(get(key));
    }

    Stack own = clone();
    std::vector<std::string> ownValues;
    for (const std::string& key : kKeyNames) {
        ownValues.push_back(get(key));
    }
    inherit(std::move(callers));
    for (std::size_t key = 0; key < 4; ++key) {
        put(kKeyNames[key], values[key]);
    }

    inherit(std::move(own));
    for (std::size_t key = 0; key < 4; ++key) {
        put(kKeyNames[key], ownValues[key]);
    }
}

// A resumption: the thread's own kept and the coroutine's put on; at the
// suspension the coroutine's kept and the thread's own put back.
template <class Stack>
void PeerResumption(Stack& coroutines, std::vector<std::string>& coroutineValues, Stack (*clone)(),
                    void (*inherit)(Stack), std::string (*get)(const std::string&),
                    void (*put)(const std::string&, const std::string&)) {
    Stack own = clone();
    std::vector<std::string> ownValues;
    for (const std::string& key : kKeyNames) {
        ownValues.push_back(get(key));
    }
    inherit(std::move(coroutines));
    for (std::size_t key = 0; key < 4; ++key) {
        put(kKeyNames[key], coroutineValues[key]);
    }

    coroutines = clone();
    for (std::size_t key = 0; key < 4; ++key) {
        coroutineValues[key] = get(kKeyNames[key]);
    }
    inherit(std::move(own));
    for (std::size_t key = 0; key < 4; ++key) {
        put(kKeyNames[key], ownValues[key]);
    }
}

struct Log4cplus {
    static void MakeContext() {
        for (const std::string& level : kLevels) {
            log4cplus::getNDC().push(level);
        }
        for (std::size_t key = 0; key < 4; ++key) {
            log4cplus::getMDC().put(kKeyNames[key], ValueOf(key));
        }
    }
    static void ClearContext() {
        log4cplus::getNDC().clear();
        log4cplus::getMDC().clear();
    }
    using Stack = log4cplus::DiagnosticContextStack;
    static Stack Clone() { return log4cplus::getNDC().cloneStack(); }
    static void Inherit(Stack stack) { log4cplus::getNDC().inherit(stack); }
    static std::string Get(const std::string& key) {
        std::string value;
        log4cplus::getMDC().get(&value, key);
        return value;
    }
    static void Put(const std::string& key, const std::string& value) { log4cplus::getMDC().put(key, value); }

    static void HandOff() { PeerHandOff<Stack>(Clone, Inherit, Get, Put); }
    static void Resumption(Stack& coroutines, std::vector<std::string>& values) {
        PeerResumption<Stack>(coroutines, values, Clone, Inherit, Get, Put);
    }
};

struct Log4cxx {
    static void MakeContext() {
        for (const std::string& level : kLevels) {
            log4cxx::NDC::push(level);
        }
        for (std::size_t key = 0; key < 4; ++key) {
            log4cxx::MDC::put(kKeyNames[key], ValueOf(key));
        }
    }
    static void ClearContext() {
        log4cxx::NDC::clear();
        log4cxx::MDC::clear();
    }
    // inherit takes the cloned stack over and frees it.
    using Stack = log4cxx::NDC::Stack*;
    static Stack Clone() { return log4cxx::NDC::cloneStack(); }
    static void Inherit(Stack stack) { log4cxx::NDC::inherit(stack); }
    static std::string Get(const std::string& key) { return log4cxx::MDC::get(key); }
    static void Put(const std::string& key, const std::string& value) { log4cxx::MDC::put(key, value); }

    static void HandOff() { PeerHandOff<Stack>(Clone, Inherit, Get, Put); }
    static void Resumption(Stack& coroutines, std::vector<std::string>& values) {
        PeerResumption<Stack>(coroutines, values, Clone, Inherit, Get, Put);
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

// An adoption of a context taken before, and the thread's own given back.
void BM_Adoption(benchmark::State& state) {
    Library::MakeContext();
    const auto snapshot = Nimbrel::ContextSnapshot::CaptureToHandOff(kKeys);
    const std::size_t start = ThreadAllocations();
    for (auto _ : state) {
        const Nimbrel::AdoptedContext adopted(snapshot);
        benchmark::DoNotOptimize(&adopted);
    }
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(ThreadAllocations() - start),
                                                  benchmark::Counter::kAvgIterations);
    Library::ClearContext();
}

// A resumption and the suspension that follows, the coroutine's context as
// large as the thread's own.
template <bool kWithContext>
void CoroutineResumptions(benchmark::State& state) {
    Library::MakeContext();
    Resumable<kWithContext> coroutine = SuspendsForever<kWithContext>();
    coroutine.Resume();
    const std::size_t start = ThreadAllocations();
    for (auto _ : state) {
        coroutine.Resume();
    }
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(ThreadAllocations() - start),
                                                  benchmark::Counter::kAvgIterations);
    Library::ClearContext();
}

template <class Peer>
void PeerCoroutineResumptions(benchmark::State& state) {
    Peer::MakeContext();
    typename Peer::Stack coroutines = Peer::Clone();
    std::vector<std::string> values;
    for (const std::string& key : kKeyNames) {
        values.push_back(Peer::Get(key));
    }
    const std::size_t start = ThreadAllocations();
    for (auto _ : state) {
        Peer::Resumption(coroutines, values);
    }
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(ThreadAllocations() - start),
                                                  benchmark::Counter::kAvgIterations);
    Peer::Inherit(std::move(coroutines));
    Peer::ClearContext();
}

// What an async logger takes with an event.
void BM_EventCapture(benchmark::State& state) {
    Library::MakeContext();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Nimbrel::ContextSnapshot::Capture({kKeys[0], kKeys[1]}));
    }
    Library::ClearContext();
}

// The reads that it amounts to, each result kept as the snapshot keeps it.
void BM_EventReads(benchmark::State& state) {
    Library::MakeContext();
    for (auto _ : state) {
        std::string path = Nimbrel::ThreadContext::Stack::Peek();
        std::string user = Nimbrel::ThreadContext::Map::Get(kKeys[0]);
        std::string tenant = Nimbrel::ThreadContext::Map::Get(kKeys[1]);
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
BENCHMARK(BM_Adoption)->Name("BM_Adoption<Library>");
BENCHMARK_TEMPLATE(CoroutineResumptions, true)->Name("BM_CoroutineResumption<Library>");
BENCHMARK_TEMPLATE(CoroutineResumptions, false)->Name("BM_CoroutineResumption<Inline>");
BENCHMARK_TEMPLATE(PeerCoroutineResumptions, Log4cplus)->Name("BM_CoroutineResumption<Log4cplus>");
BENCHMARK_TEMPLATE(PeerCoroutineResumptions, Log4cxx)->Name("BM_CoroutineResumption<Log4cxx>");
BENCHMARK(BM_EventCapture)->Name("BM_EventCapture<Library>");
BENCHMARK(BM_EventReads)->Name("BM_EventReads<Library>");
