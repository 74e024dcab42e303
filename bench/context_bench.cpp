// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Each workload as one template, run for the library, the floor (Inline), the
// bare call into a shared object (Call) and, where they have the operation,
// log4cplus and log4cxx. Names read BM_<workload><<implementation>>;
// bench/compare.py makes the table.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <thread>

#include <log4cplus/initializer.h>

#include "counting_allocator.h"
#include "implementations.h"

namespace {

// Runs each workload as a template over an Impl type from implementations.h, whose static
// functions it calls by name, so a type needs only the functions of the workloads it is registered
// for. Setup comes first, then an AllocationCount is built just before the timed loop, so that
// what the setup allocates is not reported. The stack workloads undo their pushes, because the
// thread's record and the global stack outlive a run and a leftover level would lengthen the next
// run's paths. The map workloads leave kKey set, which later runs merely overwrite. The macros
// near the end do the registering, and main runs the result.
const std::string kText(16, 't');   // a pushed text
// Both lengths, 16 and 32, exceed the 15 characters that libstdc++ keeps inside a string object,
// so there a copy of either one allocates and shows in allocs.
const std::string kValue(32, 'v');  // a property value
constexpr std::uint64_t kKey = 42;
// No benchmark here sets this key, so a lookup misses although the map holds kKey.
constexpr std::uint64_t kAbsentKey = 43;
// Built once, "k42" for 42, so that the peers' timed calls do not include making the name.
const std::string kKeyName = KeyName(kKey);
const std::string kAbsentKeyName = KeyName(kAbsentKey);

// Reports allocations per operation, counted on each benchmark thread.
class AllocationCount {
public:
    // The count starts here, so the object belongs after the setup.
    explicit AllocationCount(benchmark::State& state) : state(state), start(ThreadAllocations()) {}
    // Writes the counter when the scope ends; kAvgIterations divides by the iterations, so 2000
    // allocations in 1000 iterations read as 2.
    ~AllocationCount() {
        state.counters["allocs"] = benchmark::Counter(static_cast<double>(ThreadAllocations() - start),
                                                      benchmark::Counter::kAvgIterations);
    }
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;

private:
    benchmark::State& state;
    std::size_t start;
};

// Adds to what the calling thread's stack already holds, so the depth is right only if the stack
// was empty.
template <class Impl>
void FillStack(int depth) {
    for (int level = 0; level < depth; ++level) {
        Impl::Push(kText);
    }
}

// A push and the pop that undoes it, on a stack of `state.range(0)` levels.
template <class Impl>
void BM_ThreadPushPop(benchmark::State& state) {
    // With Inline, level 0 is "[0] " and 16 characters, 20 in all, and each further level adds 22.
    // At depth 3 the top path has 64 characters and the timed push builds one of 86.
    FillStack<Impl>(static_cast<int>(state.range(0)));
    {
        // The inner block ends the count before ClearStack runs.
        const AllocationCount count(state);
        for (auto _ : state) {
            Impl::Push(kText);
            benchmark::DoNotOptimize(Impl::Pop());
        }
    }
    Impl::ClearStack();
}

// Reading leaves the stack as it is, so each iteration copies the same four-level path.
template <class Impl>
void BM_ThreadPeek(benchmark::State& state) {
    FillStack<Impl>(4);
    {
        const AllocationCount count(state);
        for (auto _ : state) {
            benchmark::DoNotOptimize(Impl::Peek());
        }
    }
    Impl::ClearStack();
}

// The first Set, outside the count, creates the entry, so the timed ones replace a value and never
// insert.
template <class Impl>
void BM_ThreadSetExisting(benchmark::State& state) {
    Impl::Set(kKey, kKeyName, kValue);
    const AllocationCount count(state);
    for (auto _ : state) {
        Impl::Set(kKey, kKeyName, kValue);
    }
}

template <class Impl>
void BM_ThreadGetPresent(benchmark::State& state) {
    Impl::Set(kKey, kKeyName, kValue);
    const AllocationCount count(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Impl::Get(kKey, kKeyName));
    }
}

template <class Impl>
void BM_ThreadGetAbsent(benchmark::State& state) {
    Impl::Set(kKey, kKeyName, kValue);
    const AllocationCount count(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Impl::Get(kAbsentKey, kAbsentKeyName));
    }
}

// The getter is a template argument, so the call is direct and not through a pointer read at run
// time. The Get before the loop makes a lazily created buffer, which keeps its allocation out of
// the count.
template <class Impl, char* (*Get)()>
void BM_Buffer(benchmark::State& state) {
    Get();
    const AllocationCount count(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Get());
    }
}

template <class Impl>
void BM_GlobalGet(benchmark::State& state) {
    // One thread sets the value for all. The others cannot read too early, since the library holds
    // every thread at the start of the loop until all have arrived.
    if (state.thread_index() == 0) {
        Impl::GlobalSet(kKey, kValue);
    }
    const AllocationCount count(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Impl::GlobalGet(kKey));
    }
}

template <class Impl>
void BM_GlobalSet(benchmark::State& state) {
    const AllocationCount count(state);
    for (auto _ : state) {
        Impl::GlobalSet(kKey, kValue);
    }
}

// With several threads a pop may take another thread's level. Each pop follows a push of its own
// thread, so the stack is never empty then and holds at most one level per thread.
template <class Impl>
void BM_GlobalPushPop(benchmark::State& state) {
    const AllocationCount count(state);
    for (auto _ : state) {
        Impl::GlobalPush(kText);
        benchmark::DoNotOptimize(Impl::GlobalPop());
    }
}

template <class Impl>
void BM_GlobalPeek(benchmark::State& state) {
    if (state.thread_index() == 0) {
        Impl::GlobalPush(kText);
    }
    {
        const AllocationCount count(state);
        for (auto _ : state) {
            benchmark::DoNotOptimize(Impl::GlobalPeek());
        }
    }
    // The loop's end waits for all threads too, so no peek is still running when the level is
    // removed.
    if (state.thread_index() == 0) {
        Impl::GlobalPop();
    }
}

// A thread that starts, makes its record and ends.
template <class Impl>
void BM_ThreadLifecycle(benchmark::State& state) {
    for (auto _ : state) {
        std::thread([] {
            Impl::Push(kText);
            // Must run on the new thread itself, because the record is found through a
            // thread-local pointer; Inline would otherwise leak one record per iteration.
            Impl::EndThread();
        }).join();
    }
}

// Adds no argument, so the benchmark runs once; it fills the macro's second parameter where there
// are no depths.
void SingleRun(benchmark::internal::Benchmark*) {}

// Depth 3 is the usual case; 1, 10 and 100 show the cost growing with the path.
void StackDepths(benchmark::internal::Benchmark* benchmark) { benchmark->Arg(3)->Arg(1)->Arg(10)->Arg(100); }

#define NIMBREL_THREAD_BENCH(name, arguments)           \
 BENCHMARK_TEMPLATE(name, Library)->Apply(arguments);   \
 BENCHMARK_TEMPLATE(name, Inline)->Apply(arguments);    \
 BENCHMARK_TEMPLATE(name, Call)->Apply(arguments);      \
 BENCHMARK_TEMPLATE(name, Log4cplus)->Apply(arguments); \
 BENCHMARK_TEMPLATE(name, Log4cxx)->Apply(arguments)

NIMBREL_THREAD_BENCH(BM_ThreadPushPop, StackDepths);
NIMBREL_THREAD_BENCH(BM_ThreadPeek, SingleRun);
NIMBREL_THREAD_BENCH(BM_ThreadSetExisting, SingleRun);
NIMBREL_THREAD_BENCH(BM_ThreadGetPresent, SingleRun);
NIMBREL_THREAD_BENCH(BM_ThreadGetAbsent, SingleRun);

// Named by hand, since all three getters share BM_Buffer and the default name would not tell them
// apart clearly.
BENCHMARK_TEMPLATE(BM_Buffer, Library, &Library::Message)->Name("BM_MessageGet<Library>");
BENCHMARK_TEMPLATE(BM_Buffer, Inline, &Inline::Message)->Name("BM_MessageGet<Inline>");
BENCHMARK_TEMPLATE(BM_Buffer, Call, &Call::Message)->Name("BM_MessageGet<Call>");
BENCHMARK_TEMPLATE(BM_Buffer, Library, &Library::Layout)->Name("BM_LayoutGet<Library>");
BENCHMARK_TEMPLATE(BM_Buffer, Inline, &Inline::Layout)->Name("BM_LayoutGet<Inline>");
BENCHMARK_TEMPLATE(BM_Buffer, Call, &Call::Layout)->Name("BM_LayoutGet<Call>");
BENCHMARK_TEMPLATE(BM_Buffer, Library, &Library::Internal)->Name("BM_InternalGet<Library>");
BENCHMARK_TEMPLATE(BM_Buffer, Inline, &Inline::Internal)->Name("BM_InternalGet<Inline>");
BENCHMARK_TEMPLATE(BM_Buffer, Call, &Call::Internal)->Name("BM_InternalGet<Call>");

// Runs with 1, 2, 4 and 8 threads. Real time is used because a thread asleep on a lock spends no
// CPU time.
#define NIMBREL_GLOBAL_BENCH(name)                                    \
 BENCHMARK_TEMPLATE(name, Library)->ThreadRange(1, 8)->UseRealTime(); \
 BENCHMARK_TEMPLATE(name, Inline)->ThreadRange(1, 8)->UseRealTime();  \
 BENCHMARK_TEMPLATE(name, Call)->ThreadRange(1, 8)->UseRealTime()

NIMBREL_GLOBAL_BENCH(BM_GlobalGet);
NIMBREL_GLOBAL_BENCH(BM_GlobalSet);
NIMBREL_GLOBAL_BENCH(BM_GlobalPushPop);
NIMBREL_GLOBAL_BENCH(BM_GlobalPeek);

// The work is on another thread, so the CPU time of the measuring thread would miss it.
BENCHMARK_TEMPLATE(BM_ThreadLifecycle, Library)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ThreadLifecycle, Inline)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Must exist before the first log4cplus call and outlive the last, so it spans the whole run.
    const log4cplus::Initializer log4cplusReady;
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows; anything left is reported and ends the run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
