// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Loading, unloading and reloading the library at run time, with threads that
// hold context across the unload.
#include <gtest/gtest.h>

#if defined(NIMBREL_HELD_BEFORE_COUNT_LIBRARY)
# include <pthread.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/alloc_control.h"
#include "support/heap_view.h"
#include "support/held_copy.h"
#include "support/library_loader.h"
#include "support/process_handles.h"
#include "support/test_gate.h"

#if defined(_WIN32)
# include <windows.h>
#endif

namespace {

const std::string kLibrary = NIMBREL_LIBRARY_PATH;
// Whether an unload frees the records of threads still running itself. The
// Windows loader tells an unload from the process's end; on Linux the
// library cannot, and other threads may go on calling at the end, so the
// next load of the same build frees them, once the unloaded copy is gone.
#if defined(_WIN32)
constexpr bool kUnloadFreesRunningThreadsRecords = true;
#else
constexpr bool kUnloadFreesRunningThreadsRecords = false;
#endif

// Loads and unloads the library at `path` once, on a thread without context:
// a load frees what an earlier load of the same build left to it.
void LoadAndUnload(const std::string& path) {
    std::thread([&path] { LoadedLibrary(path).Unload(); }).join();
}
const std::string kLongText(100, 't');      // beyond the small-string buffer
constexpr std::size_t kBufferSize = 16384;  // of the message and internal buffers

// A one-shot signal between threads.
class Signal {
public:
    void Raise() {
        const std::lock_guard<std::mutex> lock(mutex);
        raised = true;
        changed.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return raised; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool raised = false;
};

// Runs `count` threads alive together: each calls `body` with its number,
// and none ends before all have.
template <class Body>
void RunTogether(std::size_t count, const Body& body) {
    std::atomic<std::size_t> ready{0};
    Signal allReady;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            body(i);
            ++ready;
            allReady.Wait();
        });
    }
    while (ready.load() < count) {
        std::this_thread::yield();
    }
    allReady.Raise();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// Whether this program sees the allocations of the loaded library.
bool SeesAllocations(const LibraryApi& api) {
    std::size_t seen = 0;
    std::thread([&api, &seen] {
        const std::size_t before = AllocControl::ThreadAllocations();
        api.messageGet();
        seen = AllocControl::ThreadAllocations() - before;
    }).join();
    return seen != 0;
}

// Uses every kind of thread context, keeping all that it allocates.
void UseThreadContext(const LibraryApi& api) {
    api.threadStackPush(kLongText);
    api.threadMapSet(1, kLongText);
    api.messageGet();
    api.layoutGet();
    api.internalGet();
}

TEST(Lifecycle, ReloadingGivesFreshState) {
    {
        LoadedLibrary library(kLibrary);
        const LibraryApi& api = library.Api();
        api.threadStackPush("a");
        api.threadMapSet(1, "thread");
        api.globalMapSet(1, "global");
        api.globalStackPush("g");
        library.Unload();
        EXPECT_FALSE(LoadedLibrary::IsLoaded(kLibrary));
    }
    LoadedLibrary library(kLibrary);
    const LibraryApi& api = library.Api();
    EXPECT_EQ(api.threadStackPeek(), "");
    EXPECT_EQ(api.threadMapGet(1), "");
    EXPECT_EQ(api.globalMapGet(1), "");
    EXPECT_EQ(api.globalStackPeek(), "");
    api.threadStackPush("b");
    EXPECT_EQ(api.threadStackPop(), "[0] b");
}

// The late scratch pool is 4 MiB of address space in zero-filled memory,
// built at compile time: loading writes none of it, so that the library's
// writable memory stays small.
TEST(Lifecycle, ABareLoadWritesNoneOfTheLateScratchPool) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer writes around every global of the library as it loads";
#endif
    LoadedLibrary library(kLibrary);
    const long resident = LibraryResidentKilobytes(kLibrary);
    if (resident < 0) {
        GTEST_SKIP() << "this platform does not tell a library's resident memory";
    }
    std::cout << "a bare load: " << resident << " KiB of the library's writable memory resident\n";
    EXPECT_LE(resident, 64);
}

TEST(Lifecycle, UnloadFreesTheUnloadingThreadsRecordAndBothStores) {
    const long before = AllocControl::LiveBlocks();
    LoadedLibrary library(kLibrary);
    const LibraryApi& api = library.Api();
    if (!SeesAllocations(api)) {
        GTEST_SKIP() << "the library's allocations do not reach this program's allocator";
    }
    UseThreadContext(api);
    api.globalMapSet(2, kLongText);
    api.globalStackPush(kLongText);
    library.Unload();
    EXPECT_EQ(AllocControl::LiveBlocks(), before);
}

// Threads that hold records when the library unloads: their records are
// freed where the platform tells an unload from the process's end, and kept
// otherwise (nothing can reach them any more); they end cleanly afterwards.
// The unloading thread's own record is freed. One of the threads was running
// before the load.
TEST(Lifecycle, RecordsOfOtherThreadsAreFreedOrKeptAndTheirThreadsEndCleanly) {
    constexpr int kHolders = 3;
    Signal loaded;
    Signal unloaded;
    std::atomic<int> ready{0};
    std::atomic<long> madeByHolders{0};
    const LibraryApi* api = nullptr;

    auto holder = [&] {
        loaded.Wait();
        const std::size_t start = AllocControl::ThreadAllocations();
        UseThreadContext(*api);
        madeByHolders += static_cast<long>(AllocControl::ThreadAllocations() - start);
        ++ready;
        unloaded.Wait();
    };
    std::vector<std::thread> holders;
    holders.reserve(kHolders);
    const long before = AllocControl::LiveBlocks();
    const long buffersBefore = HeapBlocksOfSize(kBufferSize);
    holders.emplace_back(holder);  // started before the load
    LoadedLibrary library(kLibrary);
    api = &library.Api();
    const bool seesAllocations = SeesAllocations(*api);
    for (int i = 1; i < kHolders; ++i) {
        holders.emplace_back(holder);
    }
    loaded.Raise();
    while (ready.load() < kHolders) {
        std::this_thread::yield();
    }
    UseThreadContext(*api);
    library.Unload();
    EXPECT_FALSE(LoadedLibrary::IsLoaded(kLibrary));
    if (buffersBefore != -1) {
        // Each holder's message and internal buffers, if kept; ours are gone.
        EXPECT_EQ(HeapBlocksOfSize(kBufferSize),
                  buffersBefore + (kUnloadFreesRunningThreadsRecords ? 0 : 2 * kHolders));
    }
    unloaded.Raise();
    for (std::thread& thread : holders) {
        thread.join();
    }
    if (seesAllocations) {
        EXPECT_GT(madeByHolders.load(), 0);
        EXPECT_EQ(AllocControl::LiveBlocks() - before,
                  kUnloadFreesRunningThreadsRecords ? 0 : madeByHolders.load());
    }
    LoadAndUnload(kLibrary);
    if (seesAllocations) {
        EXPECT_EQ(AllocControl::LiveBlocks() - before, 0) << "once the next load has freed what was left";
    }
}

#if defined(NIMBREL_OTHER_BUILD_LIBRARY)
// The records of threads still running at an unload are freed by a later
// load of the same build alone: another build may lay records out otherwise,
// and leaves them kept, not freed.
TEST(Lifecycle, ALoadOfAnotherBuildLeavesTheRecordsOfAnEarlierLoadKept) {
    Signal used;
    Signal unloaded;
    std::atomic<long> made{0};
    const long before = AllocControl::LiveBlocks();
    auto library = std::make_unique<LoadedLibrary>(kLibrary);
    const LibraryApi& api = library->Api();
    const bool seesAllocations = SeesAllocations(api);
    std::thread holder([&] {
        const std::size_t start = AllocControl::ThreadAllocations();
        UseThreadContext(api);
        made = static_cast<long>(AllocControl::ThreadAllocations() - start);
        used.Raise();
        unloaded.Wait();
    });
    used.Wait();
    library.reset();
    unloaded.Raise();
    holder.join();
    LoadAndUnload(NIMBREL_OTHER_BUILD_LIBRARY);
    if (seesAllocations) {
        EXPECT_GT(made.load(), 0);
        EXPECT_EQ(AllocControl::LiveBlocks() - before, made.load()) << "after a load of another build";
    }
    LoadAndUnload(kLibrary);
    if (seesAllocations) {
        EXPECT_EQ(AllocControl::LiveBlocks() - before, 0) << "after a load of the same build";
    }
}
#endif

TEST(Lifecycle, UnloadOnAThreadThatNeverUsedTheLibrary) {
    LoadedLibrary library(kLibrary);
    const LibraryApi& api = library.Api();
    api.threadStackPush("kept across the unload");
    std::thread([&library] { library.Unload(); }).join();
    EXPECT_FALSE(LoadedLibrary::IsLoaded(kLibrary));

    // This thread's old record is out of reach of the reloaded library.
    LoadedLibrary reloaded(kLibrary);
    EXPECT_EQ(reloaded.Api().threadStackPeek(), "");
}

TEST(Lifecycle, TheEntryPointAnswersEveryEventWithSuccess) {
    LoadedLibrary library(kLibrary);
    if (library.DeliverLoaderEvent(4) == -1) {
        GTEST_SKIP() << "no loader entry point on this platform";
    }
    for (const std::uint32_t reason : {2u, 4u, 5u, 99u, 0x80000000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(library.DeliverLoaderEvent(reason), 1) << "reason " << reason;
    }
    const LibraryApi& api = library.Api();
    std::thread([&library, &api] {
        api.threadStackPush("a");
        EXPECT_EQ(library.DeliverLoaderEvent(3), 1);  // thread detach: the record goes
        EXPECT_EQ(api.threadStackPeek(), "");
        EXPECT_EQ(library.DeliverLoaderEvent(3), 1);  // and again, with no record
    }).join();
}

// Threads that go on running after a thread detach delivered to them make
// late calls, each of them given a late set by its system id. All alive at
// once, eight more than the pool has sets: the pool's sets go one to each
// thread and the threads beyond share the spare, which they find only by
// asking the system after every holder, live ones all. Those questions leave
// no handle open.
TEST(Lifecycle, LiveThreadsPastTheirDetachHoldTheirOwnLateSetsAndAskingAfterThemLeavesNoHandle) {
    LoadedLibrary library(kLibrary);
    if (library.DeliverLoaderEvent(4) == -1) {
        GTEST_SKIP() << "no loader entry point on this platform";
    }
    const LibraryApi& api = library.Api();
    constexpr int kLateSets = 128;
    constexpr std::size_t kThreads = kLateSets + 8;
    std::vector<char*> buffers(kThreads, nullptr);
    // The handles that a round of threads leaves open, with or without the
    // late calls: the threads' own leave a few under Wine.
    auto handlesLeftBy = [&](bool lateCalls) {
        const long before = OpenHandleCount();
        RunTogether(kThreads, [&](std::size_t i) {
            if (lateCalls) {
                api.threadStackPush("before its detach");
                library.DeliverLoaderEvent(3);
                buffers[i] = api.messageGet();
            }
        });
        return OpenHandleCount() - before;
    };
    const long withoutLateCalls = handlesLeftBy(false);
    const long withLateCalls = handlesLeftBy(true);
    std::sort(buffers.begin(), buffers.end());
    EXPECT_EQ(std::unique(buffers.begin(), buffers.end()) - buffers.begin(), kLateSets + 1)
        << "the pool's sets and the spare, each for threads that are alive";
    EXPECT_LE(withLateCalls - withoutLateCalls, 0)
        << "handles left open; " << withoutLateCalls << " without the late calls";
}

#if defined(_WIN32)
// Every set held by a thread that has gone past its detach and ended, and
// their ids given to threads that live on and make no late call: the late
// threads that come next still get a set each, and none shares the spare.
// Windows gives ids again at once; Wine only after some thousands of threads.
TEST(Lifecycle, GoneLateHoldersWhoseIdsCameBackLeaveTheirSetsToTheNextLateThreads) {
    LoadedLibrary library(kLibrary);
    ASSERT_NE(library.DeliverLoaderEvent(4), -1);
    const LibraryApi& api = library.Api();
    constexpr std::size_t kLateSets = 128;
    // `count` threads past their detach, alive together: their ids and late
    // buffers.
    auto lateThreadsTogether = [&](std::size_t count) {
        std::vector<DWORD> ids(count);
        std::vector<char*> buffers(count);
        RunTogether(count, [&](std::size_t i) {
            ids[i] = GetCurrentThreadId();
            api.threadStackPush("before its detach");
            library.DeliverLoaderEvent(3);
            buffers[i] = api.messageGet();
        });
        return std::make_pair(ids, buffers);
    };
    const std::vector<DWORD> goneIds = lateThreadsTogether(kLateSets).first;
    Signal livingMayEnd;
    std::vector<std::thread> living;
    std::size_t reused = 0;
    int started = 0;
    for (; started < 4096 && reused < kLateSets; ++started) {
        std::atomic<DWORD> id{0};
        living.emplace_back([&] {
            id = GetCurrentThreadId();
            livingMayEnd.Wait();
        });
        while (id.load() == 0) {
            std::this_thread::yield();
        }
        reused += static_cast<std::size_t>(std::count(goneIds.begin(), goneIds.end(), id.load()));
        // Wine gives ids again only once it has many free, and the oldest
        // first: each thread that ends here frees one more.
        std::thread([] {}).join();
    }
    std::vector<char*> buffers = lateThreadsTogether(kLateSets / 2).second;
    livingMayEnd.Raise();
    for (std::thread& thread : living) {
        thread.join();
    }
    if (reused < kLateSets) {
        GTEST_SKIP() << "the system gave " << reused << " of the " << kLateSets << " ids again in " << started
                     << " new threads";
    }
    std::sort(buffers.begin(), buffers.end());
    EXPECT_EQ(static_cast<std::size_t>(std::unique(buffers.begin(), buffers.end()) - buffers.begin()),
              kLateSets / 2)
        << "late threads shared the spare while the pool had sets free";
}
#endif

#if defined(NIMBREL_LATE_DETACH_LIBRARY)
// Another DLL's thread detach that runs after the library's on every ending
// thread, whether the thread used the library or never did: its calls are
// late calls, and over many thread ends nothing is left behind.
class LaterThreadDetachOfAnotherDll : public ::testing::TestWithParam<bool> {};

TEST_P(LaterThreadDetachOfAnotherDll, MakesLateCallsAndLeavesNothing) {
    const bool threadsUseTheLibrary = GetParam();
    void* const lateDetach = OpenLibrary(NIMBREL_LATE_DETACH_LIBRARY);  // loaded first, detached last
    ASSERT_NE(lateDetach, nullptr);
    const auto callAtThreadDetach =
        reinterpret_cast<void (*)(const LibraryApi*)>(FindSymbol(lateDetach, "CallAtThreadDetach"));
    const auto detachesThatCalled =
        reinterpret_cast<long (*)()>(FindSymbol(lateDetach, "DetachesThatCalled"));
    const auto changesKept = reinterpret_cast<long (*)()>(FindSymbol(lateDetach, "ChangesKeptAfterDetach"));
    const auto distinctLateBuffers =
        reinterpret_cast<int (*)()>(FindSymbol(lateDetach, "DistinctLateBuffers"));
    ASSERT_TRUE(callAtThreadDetach != nullptr && detachesThatCalled != nullptr && changesKept != nullptr &&
                distinctLateBuffers != nullptr);
    constexpr int kWarmThreadEnds = 32;  // the heap's own first growth
    constexpr int kThreadEnds = 1000;
    const long detachesBefore = detachesThatCalled();
    const long keptBefore = changesKept();
    {
        LoadedLibrary library(kLibrary);
        const LibraryApi& api = library.Api();
        callAtThreadDetach(&api);
        // What the heap grows by over `count` thread ends.
        auto heapGrowth = [&api, threadsUseTheLibrary](int count) {
            const long before = HeapBytesInUse();
            for (int i = 0; i < count; ++i) {
                std::thread([&api, threadsUseTheLibrary] {
                    if (threadsUseTheLibrary) {
                        UseThreadContext(api);
                    }
                }).join();
            }
            return HeapBytesInUse() - before;
        };
        heapGrowth(kWarmThreadEnds);
        const long withLateCalls = heapGrowth(kThreadEnds);
        // Each late thread, ending after the one before, is handed the set of
        // the one that has gone: one set serves them all, and neither another
        // set nor the spare is ever needed.
        EXPECT_EQ(distinctLateBuffers(), 1) << "late buffers, over " << kThreadEnds << " thread ends";
        callAtThreadDetach(nullptr);
        // Wine keeps a little of every thread that ended, whatever it ran.
        const long withoutLateCalls = heapGrowth(kThreadEnds);
        EXPECT_EQ(detachesThatCalled() - detachesBefore, kWarmThreadEnds + kThreadEnds);
        EXPECT_EQ(changesKept() - keptBefore, 0)
            << "threads whose changes after the library's detach took hold";
        EXPECT_LT(withLateCalls - withoutLateCalls, 64 * 1024)
            << "bytes, over " << kThreadEnds << " thread ends; " << withoutLateCalls
            << " without the late calls";
    }
    CloseLibrary(lateDetach);
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, LaterThreadDetachOfAnotherDll, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OnThreadsThatUsedTheLibrary" : "OnThreadsThatNeverUsedIt";
                         });
#endif

// At the end of the process the loader delivers process detach with a
// reserved pointer, after stopping the other threads wherever they stood,
// perhaps holding the runtime's locks or inside the heap. The DLL, runtime
// code included, then does nothing. Delivered by hand here, it leaves the
// library working and its state as it was: the unload still runs the whole
// teardown, which the runtime's DLL code passes on to the library only while
// its own state of the DLL is intact.
TEST(Lifecycle, ProcessTerminationLeavesTheDllAsItWas) {
    const long before = AllocControl::LiveBlocks();
    LoadedLibrary library(kLibrary);
    if (library.DeliverLoaderEvent(4) == -1) {
        GTEST_SKIP() << "no loader entry point on this platform";
    }
    const LibraryApi& api = library.Api();
    const bool counted = SeesAllocations(api);
    api.globalMapSet(1, kLongText);
    api.threadMapSet(1, kLongText);
    EXPECT_EQ(library.DeliverLoaderEvent(0, true), 1);
    EXPECT_EQ(api.globalMapGet(1), kLongText);
    EXPECT_EQ(api.threadMapGet(1), kLongText);
    library.Unload();
    if (counted) {
        EXPECT_EQ(AllocControl::LiveBlocks(), before) << "blocks the unload left behind";
    }
}

// Seen through the heap, which also holds what the library allocates where
// this program's operator new does not see it.
TEST(Lifecycle, AnEndingThreadsDetachFreesItsBuffers) {
    LoadedLibrary library(kLibrary);
    const LibraryApi& api = library.Api();
    const long before = HeapBlocksOfSize(kBufferSize);
    if (before == -1) {
        GTEST_SKIP() << "this platform's heap cannot be listed";
    }
    std::thread([&api, before] {
        api.messageGet();
        api.internalGet();
        EXPECT_EQ(HeapBlocksOfSize(kBufferSize), before + 2);
    }).join();
    EXPECT_EQ(HeapBlocksOfSize(kBufferSize), before);
}

std::size_t FreeIndex(const std::vector<AllocControl::TraceEvent>& trace, const void* block) {
    for (std::size_t i = 0; i < trace.size(); ++i) {
        if (!trace[i].allocation && trace[i].block == block) {
            return i;
        }
    }
    return trace.size();
}

TEST(Lifecycle, StoresAreBuiltMapFirstAndTornDownAfterTheThreadRecord) {
    using MapContainer = std::map<std::uint64_t, std::string>;
    using StackContainer = std::deque<std::pair<std::string, std::string>>;

    AllocControl::StartTrace();
    std::vector<AllocControl::TraceEvent> loadTrace;
    std::vector<AllocControl::TraceEvent> unloadTrace;
    std::vector<const void*> recordBlocks;
    {
        LoadedLibrary library(kLibrary);
        loadTrace = AllocControl::StopTrace();
        if (!SeesAllocations(library.Api())) {
            GTEST_SKIP() << "the library's allocations do not reach this program's allocator";
        }
        AllocControl::StartTrace();
        library.Api().threadStackPush("record");
        // Making it may also free the records of threads that ended before.
        for (const AllocControl::TraceEvent& event : AllocControl::StopTrace()) {
            if (event.allocation) {
                recordBlocks.push_back(event.block);
            }
        }
        AllocControl::StartTrace();
    }
    unloadTrace = AllocControl::StopTrace();

    auto firstOfSize = [&loadTrace](std::size_t size) {
        return std::find_if(loadTrace.begin(), loadTrace.end(), [size](const AllocControl::TraceEvent& e) {
            return e.allocation && e.size == size;
        });
    };
    const auto mapContainer = firstOfSize(sizeof(MapContainer));
    const auto stackContainer = firstOfSize(sizeof(StackContainer));
    ASSERT_NE(mapContainer, loadTrace.end());
    ASSERT_NE(stackContainer, loadTrace.end());
    EXPECT_LT(mapContainer, stackContainer);

    const std::size_t mapFreed = FreeIndex(unloadTrace, mapContainer->block);
    const std::size_t stackFreed = FreeIndex(unloadTrace, stackContainer->block);
    ASSERT_LT(mapFreed, unloadTrace.size());
    ASSERT_LT(stackFreed, unloadTrace.size());
    EXPECT_LT(stackFreed, mapFreed);
    ASSERT_FALSE(recordBlocks.empty());
    for (const void* block : recordBlocks) {
        EXPECT_LT(FreeIndex(unloadTrace, block), stackFreed);
    }
}

TEST(Lifecycle, TeardownWaitsForAGlobalOperationInProgress) {
    const std::string value = HeldCopy::MakeValue();
    LoadedLibrary library(kLibrary);
    const LibraryApi& api = library.Api();
    HeldCopy hold(value);
    std::thread setter([&api, &value] { api.globalMapSet(3, value); });
    hold.WaitUntilHeld();

    std::atomic<bool> unloaded{false};
    std::thread unloader([&library, &unloaded] {
        library.Unload();
        unloaded = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(unloaded.load());
    hold.Release();
    setter.join();
    unloader.join();
    EXPECT_TRUE(unloaded.load());
    EXPECT_FALSE(LoadedLibrary::IsLoaded(kLibrary));
}

TEST(Lifecycle, LoadUnloadCyclesGiveBackEverySlot) {
    const int before = FreeSlotCount();
    for (int cycle = 0; cycle < 100; ++cycle) {
        LoadedLibrary library(kLibrary);
        UseThreadContext(library.Api());
    }
    EXPECT_EQ(FreeSlotCount(), before);
}

#if defined(__SANITIZE_THREAD__)
constexpr const char* kNotSeenByThreadSanitizer =
    "ThreadSanitizer does not watch the thread-end entry's count (its own state of an ending thread may be "
    "gone by the last round of key destructors), so it cannot see the unload wait for a thread end, and "
    "takes the next load's writes to the same addresses for races";
#endif

// The unload waits for thread ends already running on other threads, which
// still run the library's code while they free large records.
TEST(Lifecycle, UnloadWhileThreadsEnd) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << kNotSeenByThreadSanitizer;
#endif
    constexpr int kEndingThreads = 32;
    constexpr std::uint64_t kProperties = 2000;
    for (int run = 0; run < NIMBREL_ENDING_RUNS; ++run) {
        LoadedLibrary library(kLibrary);
        const LibraryApi& api = library.Api();
        Signal end;
        std::atomic<int> filled{0};
        std::vector<std::thread> ending;
        for (int i = 0; i < kEndingThreads; ++i) {
            ending.emplace_back([&api, &end, &filled] {
                for (std::uint64_t key = 0; key < kProperties; ++key) {
                    api.threadMapSet(key, "a property of an ending thread");
                }
                ++filled;
                end.Wait();
            });
        }
        while (filled.load() < kEndingThreads) {
            std::this_thread::yield();
        }
        end.Raise();
        library.Unload();
        for (std::thread& thread : ending) {
            thread.join();
        }
    }
    EXPECT_FALSE(LoadedLibrary::IsLoaded(kLibrary));
}

#if defined(NIMBREL_HELD_BEFORE_COUNT_LIBRARY)
// A build whose every thread end is held up at one point for far longer
// than an unload takes.
struct HeldThreadEnd {
    const char* name;
    const char* library;
};

std::ostream& operator<<(std::ostream& out, const HeldThreadEnd& held) { return out << held.name; }

std::atomic<int> threadEndsBegun{0};
void CountThreadEndBegun(void*) { ++threadEndsBegun; }

// Threads that each make a record of ten long properties, then end when
// told. Each end's beginning is counted by the key `endBegun`, made before
// any load's key, so that its destructor runs first. No heap block of its
// own, so that the blocks left after a run are the records' alone.
class EndingThreads {
public:
    static constexpr int kCount = 4;

    // Starts the threads, and returns once each has made its record.
    EndingThreads(const LibraryApi& api, pthread_key_t endBegun) {
        threadEndsBegun = 0;
        for (std::thread& thread : threads) {
            thread = std::thread([this, &api, endBegun] {
                const std::size_t start = AllocControl::ThreadAllocations();
                for (std::uint64_t key = 0; key < 10; ++key) {
                    api.threadMapSet(key, kLongText);
                }
                made += static_cast<long>(AllocControl::ThreadAllocations() - start);
                pthread_setspecific(endBegun, &filled);
                ++filled;
                end.Wait();
            });
        }
        while (filled.load() < kCount) {
            std::this_thread::yield();
        }
    }

    // Lets them end, and returns once each end has begun.
    void End() {
        end.Raise();
        while (threadEndsBegun.load() < kCount) {
            std::this_thread::yield();
        }
    }

    void Join() {
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

    // How many whole records are left of the blocks `left`; a part of one
    // fails the test.
    long WholeRecords(long left) const {
        const long perRecord = made.load() / kCount;
        EXPECT_GT(perRecord, 0);
        EXPECT_EQ(made.load() % kCount, 0) << "the threads made records of different sizes";
        EXPECT_TRUE(perRecord > 0 && left % perRecord == 0)
            << left << " blocks left: a record was freed in part";
        EXPECT_TRUE(left >= 0 && left <= made.load()) << left << " blocks left of " << made.load();
        return perRecord > 0 ? left / perRecord : 0;
    }

private:
    std::array<std::thread, kCount> threads;
    Signal end;
    std::atomic<int> filled{0};
    std::atomic<long> made{0};
};

class UnloadWhileThreadEndsAreHeld : public ::testing::TestWithParam<HeldThreadEnd> {};

// Threads end, each held up somewhere on its way through the library's
// thread end, while the library unloads: the process goes on, and each
// record is freed whole (its end reached the library before the unload
// stopped thread ends, and the unload waited for it) or kept whole (it came
// later). Without the exact wait, or with the thread-end entry unloaded with
// the library, a held thread runs unmapped code and the process dies.
TEST_P(UnloadWhileThreadEndsAreHeld, NothingRunsUnmappedCodeAndEachRecordIsFreedOrKeptWhole) {
# if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << kNotSeenByThreadSanitizer;
# endif
    constexpr int kRuns = 20;
    pthread_key_t endBegun;
    ASSERT_EQ(pthread_key_create(&endBegun, &CountThreadEndBegun), 0);
    // The first load also loads the thread-end entry, for good.
    LoadedLibrary(GetParam().library).Unload();
    long kept = 0;
    const long atStart = AllocControl::LiveBlocks();
    for (int run = 0; run < kRuns; ++run) {
        LoadAndUnload(GetParam().library);  // frees what the run before left
        const long before = AllocControl::LiveBlocks();
        LoadedLibrary library(GetParam().library);
        EndingThreads ending(library.Api(), endBegun);
        ending.End();
        // Most thread ends reach the point where they are held meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        library.Unload();
        ending.Join();
        kept += ending.WholeRecords(AllocControl::LiveBlocks() - before);
    }
    LoadAndUnload(GetParam().library);
    pthread_key_delete(endBegun);
    EXPECT_FALSE(LoadedLibrary::IsLoaded(GetParam().library));
    EXPECT_EQ(AllocControl::LiveBlocks(), atStart) << "left once the next load has freed what was kept";
    const long all = kRuns * EndingThreads::kCount;
    std::cout << all - kept << " records freed at their unload, " << kept << " by the next load, of " << all
              << "\n";
}

}  // namespace

// The test build that holds thread ends inside the library keeps them at
// this gate while it is closed.
extern "C" __attribute__((visibility("default"))) TestGate NimbrelTestThreadEndGate;
TestGate NimbrelTestThreadEndGate;

namespace {

// Thread ends that reached the library before an unload, held there while it
// waits for them, leave nothing behind: the unload frees each record whole.
// A thread end that did nothing once the library is closing, or an unload
// that withdrew the slot before it stopped thread ends, would keep them.
TEST(Lifecycle, AnUnloadFreesTheRecordsOfTheThreadEndsItWaitedFor) {
# if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << kNotSeenByThreadSanitizer;
# endif
    const std::string path = NIMBREL_HELD_IN_THREAD_END_LIBRARY;
    constexpr int kRuns = 20;
    TestGate& gate = NimbrelTestThreadEndGate;
    pthread_key_t endBegun;
    ASSERT_EQ(pthread_key_create(&endBegun, &CountThreadEndBegun), 0);
    LoadedLibrary(path).Unload();
    long kept = 0;
    for (int run = 0; run < kRuns; ++run) {
        const long before = AllocControl::LiveBlocks();
        LoadedLibrary library(path);
        gate.closed = 1;
        EndingThreads ending(library.Api(), endBegun);
        ending.End();
        while (gate.held.load() < EndingThreads::kCount) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        std::thread unloading([&library] { library.Unload(); });
        // The unload is mostly waiting by now; where it is not, the thread
        // ends finish first, and it frees their records all the same.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        gate.closed = 0;
        unloading.join();
        ending.Join();
        kept += ending.WholeRecords(AllocControl::LiveBlocks() - before);
    }
    pthread_key_delete(endBegun);
    EXPECT_EQ(kept, 0) << "records of thread ends that the unload waited for";
}

// A thread end held up before it reached the library, across an unload and
// the next load, comes to the earlier load's place in the thread-end entry,
// which is closed: the later load, in a place of its own, never sees it, and
// frees the earlier load's records whole, as that copy is gone, while its
// own records and list are untouched. A later load in the same place would
// be given a record it has just freed. The test build's gate holds every end
// before its count until the later load is in place.
TEST(Lifecycle, AThreadEndHeldUpAcrossAReloadLeavesTheNewLoadAlone) {
# if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << kNotSeenByThreadSanitizer;
# endif
    const std::string path = NIMBREL_HELD_BEFORE_COUNT_LIBRARY;
    constexpr int kRuns = 20;
    pthread_key_t endBegun;
    ASSERT_EQ(pthread_key_create(&endBegun, &CountThreadEndBegun), 0);
    using CloseGate = void (*)(int);
    using HeldAtGate = int (*)();
    CloseGate closeGate = nullptr;
    HeldAtGate heldAtGate = nullptr;
    {
        // The first load also loads the thread-end entry, for good.
        LoadedLibrary first(path);
        closeGate = reinterpret_cast<CloseGate>(first.Symbol("NimbrelTestCloseGate"));
        heldAtGate = reinterpret_cast<HeldAtGate>(first.Symbol("NimbrelTestHeldAtGate"));
    }
    ASSERT_TRUE(closeGate != nullptr && heldAtGate != nullptr);
    long kept = 0;
    for (int run = 0; run < kRuns; ++run) {
        const long before = AllocControl::LiveBlocks();
        auto earlier = std::make_unique<LoadedLibrary>(path);
        closeGate(1);
        EndingThreads ending(earlier->Api(), endBegun);
        ending.End();
        while (heldAtGate() < EndingThreads::kCount) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        earlier->Unload();
        {
            LoadedLibrary later(path);
            later.Api().threadMapSet(1, kLongText);
            closeGate(0);
            ending.Join();
            EXPECT_EQ(later.Api().threadMapGet(1), kLongText);
            std::thread([&later] { later.Api().threadStackPush(kLongText); }).join();
        }
        earlier.reset();
        kept += ending.WholeRecords(AllocControl::LiveBlocks() - before);
    }
    pthread_key_delete(endBegun);
    EXPECT_EQ(kept, 0) << "of the records of the held thread ends, which the later load frees";
}

// Copies of the library under other paths load beside each other, each
// taking one of the thread-end entry's places, up to its limit; the next
// works for the global context and refuses to store thread context, with a
// message that says why.
TEST(Lifecycle, SixtyFourCopiesLoadAtOnceAndTheNextSaysWhyItKeepsNoThreadContext) {
    constexpr int kCopies = 64;
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("nimbrel-copies-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    // The thread-end entry is found beside the library.
    const std::filesystem::path entry = "libnimbrel-thread-end.so.1";
    std::filesystem::copy_file(std::filesystem::path(kLibrary).parent_path() / entry, directory / entry);
    std::vector<std::unique_ptr<LoadedLibrary>> copies;
    for (int i = 0; i <= kCopies; ++i) {
        const std::filesystem::path copy = directory / ("libnimbrel-copy-" + std::to_string(i) + ".so");
        std::filesystem::copy_file(kLibrary, copy);
        copies.push_back(std::make_unique<LoadedLibrary>(copy.string()));
    }
    for (int i = 0; i < kCopies; ++i) {
        const LibraryApi& api = copies[static_cast<std::size_t>(i)]->Api();
        api.threadMapSet(1, "copy " + std::to_string(i));
        EXPECT_EQ(api.threadMapGet(1), "copy " + std::to_string(i));
    }
    const LibraryApi& beyond = copies.back()->Api();
    try {
        beyond.threadMapSet(1, "beyond the limit");
        ADD_FAILURE() << "a copy beyond the limit kept thread context";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::resource_unavailable_try_again);
        EXPECT_NE(std::string(error.what()).find("at most 64 copies"), std::string::npos) << error.what();
    }
    EXPECT_EQ(beyond.threadMapGet(1), "");
    beyond.globalMapSet(1, "global");
    EXPECT_EQ(beyond.globalMapGet(1), "global");
    copies.clear();
    std::filesystem::remove_all(directory);
}

// A load whose place in the thread-end entry finds no key left gives the
// place back: more such loads than there are places, and a load once keys
// are free again keeps thread context.
TEST(Lifecycle, LoadsThatFindNoKeyLeftGiveTheirThreadEndPlaceBack) {
    std::vector<pthread_key_t> taken;
    pthread_key_t key;
    while (pthread_key_create(&key, nullptr) == 0) {
        taken.push_back(key);
    }
    for (int load = 0; load <= 64; ++load) {
        LoadedLibrary library(kLibrary);
        EXPECT_THROW(library.Api().threadMapSet(1, "no key left"), std::system_error) << "load " << load;
    }
    for (const pthread_key_t held : taken) {
        pthread_key_delete(held);
    }
    LoadedLibrary library(kLibrary);
    library.Api().threadMapSet(1, "a key again");
    EXPECT_EQ(library.Api().threadMapGet(1), "a key again");
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, UnloadWhileThreadEndsAreHeld,
    ::testing::Values(HeldThreadEnd{"BeforeTheirCount", NIMBREL_HELD_BEFORE_COUNT_LIBRARY},
                      HeldThreadEnd{"BetweenTheirCountAndTheHandlersRead", NIMBREL_HELD_AT_COUNT_LIBRARY},
                      HeldThreadEnd{"AfterTheirCount", NIMBREL_HELD_AFTER_COUNT_LIBRARY},
                      HeldThreadEnd{"InTheLibraryAfterTheSlotRead", NIMBREL_HELD_IN_THREAD_END_LIBRARY}),
    [](const ::testing::TestParamInfo<HeldThreadEnd>& info) { return std::string(info.param.name); });
#endif

// Load, take both stores' locks from two threads at once, unload: a lock
// that was contended may hold a handle of the platform's, which must go with
// the library, so a hundred such cycles leave the process no more handles.
TEST(Lifecycle, LoadContendUnloadCyclesKeepNoHandles) {
    auto cycle = [] {
        LoadedLibrary library(kLibrary);
        const LibraryApi& api = library.Api();
        std::atomic<int> ready{0};
        auto contend = [&api, &ready] {
            ++ready;
            while (ready.load() < 2) {
                std::this_thread::yield();
            }
            for (int i = 0; i < 1000; ++i) {
                api.globalMapSet(1, kLongText);
                api.globalStackPush(kLongText);
                api.globalStackPop();
            }
        };
        std::thread first(contend);
        std::thread second(contend);
        first.join();
        second.join();
    };
    cycle();
    const long before = OpenHandleCount();
    if (before == -1) {
        GTEST_SKIP() << "the platform does not tell its handles";
    }
    constexpr int kCycles = 100;
    for (int i = 0; i < kCycles; ++i) {
        cycle();
    }
    EXPECT_LT(OpenHandleCount() - before, 10) << "handles more after " << kCycles << " cycles";
}

#if defined(__SANITIZE_THREAD__)
constexpr int kSoakCycles = 200;  // thread starts are slow under ThreadSanitizer
#else
constexpr int kSoakCycles = 1000;
#endif

// Load, use from several threads, unload, again and again. A pool of
// threads lives through every cycle, each pushing once in each: their
// records are freed at each unload where the platform can, and otherwise by
// the next load; nothing else may grow.
TEST(Lifecycle, LoadUseUnloadSoakStaysFlat) {
    constexpr int kUsers = 3;
    constexpr int kPool = 16;
    Signal done;
    std::mutex step;
    std::condition_variable changed;
    const LibraryApi* api = nullptr;  // of the current cycle
    int cycleStarted = 0;
    int usedInCycle = 0;
    std::atomic<long> madeByPool{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < kPool; ++i) {
        pool.emplace_back([&] {
            for (int cycle = 1; cycle <= kSoakCycles; ++cycle) {
                std::unique_lock<std::mutex> lock(step);
                changed.wait(lock, [&] { return cycleStarted == cycle; });
                const std::size_t start = AllocControl::ThreadAllocations();
                api->threadStackPush(kLongText);
                madeByPool += static_cast<long>(AllocControl::ThreadAllocations() - start);
                ++usedInCycle;
                changed.notify_all();
            }
            done.Wait();
        });
    }

    const long blocksBefore = AllocControl::LiveBlocks();
    const long residentBefore = ResidentKilobytes();
    bool counted = true;
    for (int cycle = 1; cycle <= kSoakCycles; ++cycle) {
        LoadedLibrary library(kLibrary);
        if (cycle == 1) {
            counted = SeesAllocations(library.Api());
        }
        std::vector<std::thread> users;
        for (int i = 0; i < kUsers; ++i) {
            users.emplace_back([&library] {
                UseThreadContext(library.Api());
                library.Api().globalStackPush(kLongText);
                library.Api().globalStackPop();
            });
        }
        for (std::thread& user : users) {
            user.join();
        }
        UseThreadContext(library.Api());
        library.Api().globalMapSet(1, kLongText);
        {
            std::unique_lock<std::mutex> lock(step);
            api = &library.Api();
            usedInCycle = 0;
            cycleStarted = cycle;
            changed.notify_all();
            changed.wait(lock, [&] { return usedInCycle == kPool; });
        }
    }
    const long grown = AllocControl::LiveBlocks() - blocksBefore;
    const long residentAfter = ResidentKilobytes();
    done.Raise();
    for (std::thread& thread : pool) {
        thread.join();
    }

    std::cout << kSoakCycles << " cycles: " << grown << " blocks more, of " << madeByPool.load()
              << " that the pool's records took; resident " << residentBefore << " KiB before, "
              << residentAfter << " KiB after\n";
    if (counted) {
        EXPECT_GT(madeByPool.load(), 0);
        // Where the next load frees them, the last unload's are still kept.
        EXPECT_LE(grown, kUnloadFreesRunningThreadsRecords ? 0 : madeByPool.load() / kSoakCycles);
        EXPECT_GE(grown, 0);
    }
}

}  // namespace
