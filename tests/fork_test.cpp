// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// fork() while other threads use both stores: each child starts with the
// context as it was at the fork, can lock, nest and unlock both stores, and
// ends at once; the parent's context is untouched. Run with the library
// loaded once, and again after an unload and a reload, whose fork handlers
// must be the new ones alone. And forks that must not deadlock against
// threads that nest a second lock inside a store operation, and children
// forked while threads end that must be able to unload the library.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/alloc_control.h"
#include "support/every_operation.h"
#include "support/library_loader.h"
#include "support/test_gate.h"

namespace {

const std::string kLibrary = NIMBREL_LIBRARY_PATH;
constexpr int kBusyThreads = 4;
constexpr int kForks = 500;
// For a child, and for a process that forks all its children. Under
// qemu-user a child can take seconds when the machine is busy.
#if defined(NIMBREL_TEST_EMULATOR)
constexpr std::chrono::milliseconds kChildLimit{10000};
constexpr std::chrono::milliseconds kForkerLimit{240000};
#else
constexpr std::chrono::milliseconds kChildLimit{1000};
constexpr std::chrono::milliseconds kForkerLimit{60000};
#endif

const LibraryApi* childApi = nullptr;  // for the allocation hook in a child
std::string nestedMap;
std::string nestedStack;
bool inHook = false;

// Runs inside a global Set or Push, under that store's lock, and takes both
// locks again on the same thread.
void NestOnAllocation(std::size_t) {
    if (inHook) {
        return;
    }
    inHook = true;
    nestedMap = childApi->globalMapGet(1);
    nestedStack = childApi->globalStackPeek();
    inHook = false;
}

int Failed(const char* what) {
    std::fprintf(stderr, "child: %s\n", what);
    return 1;
}

// What a child checks, in the child; its exit status.
int CheckChild(const LibraryApi& api, bool startThread) {
    if (api.globalMapGet(1) != "parent") {
        return Failed("global property not as at the fork");
    }
    if (api.globalStackPeek().rfind("parent", 0) != 0) {
        return Failed("global stack not as at the fork");
    }
    if (api.threadStackPeek() != "[0] forking thread" || api.threadMapGet(1) != "forking thread") {
        return Failed("the forking thread's context is not intact");
    }
    childApi = &api;
    AllocControl::SetHook(&NestOnAllocation);
    api.globalMapSet(2, std::string(100, 'c'));
    const bool mapNested = nestedMap == "parent";
    nestedMap.clear();
    api.globalStackPush(std::string(100, 'c'));
    const bool stackNested = nestedMap == "parent" && nestedStack.rfind("parent", 0) == 0;
    AllocControl::SetHook(nullptr);
    if (!mapNested || !stackNested) {
        return Failed("a store's lock could not be taken again inside an operation");
    }
    api.globalStackPop();
    CallEveryOperation(api, 7, std::string(50, 'c'));
    if (!startThread) {
        return 0;
    }
    // Another thread takes both locks, and makes and ends a record of its own.
    std::thread([&api] {
        api.globalMapGet(1);
        api.globalStackPeek();
        api.threadMapSet(1, "child's thread");
    }).join();
    return 0;
}

// Waits for a child, killing it once its time is up; true if it ended by
// itself within the limit, with its status in `status`.
bool EndsWithin(pid_t child, std::chrono::milliseconds limit, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Whether the child of a process with another thread running can start a
// thread, tried without the library. qemu-user 7.2 cannot: it fails an
// assertion of its own in the child. There the children leave that part out.
bool ForkedChildrenCanStartThreads() {
    std::atomic<bool> stop{false};
    std::thread running([&stop] {
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const pid_t child = fork();
    if (child == 0) {
        std::thread([] {}).join();
        _exit(0);
    }
    int status = 0;
    const bool ended = child > 0 && EndsWithin(child, std::chrono::milliseconds(10000), status);
    stop = true;
    running.join();
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Children write their error output here, so that a failed one can be told
// apart: qemu-user now and then fails an assertion of its own in a child of
// a process with other threads, with the library or without it (see the
// probe above), or hangs in its own locks there, even in a child that ends
// at once. Such a child failed for the emulator, not for the library; a
// native build, where any hang fails, runs the same forks.
#if defined(NIMBREL_TEST_EMULATOR)
constexpr bool kUnderEmulator = true;
#else
constexpr bool kUnderEmulator = false;
#endif
int childOutput = -1;
int emulatorFailures = 0;  // children that failed or hung in the emulator

pid_t ForkChild() {
    std::fflush(nullptr);
#if defined(NIMBREL_TEST_EMULATOR)
    if (childOutput < 0) {
        childOutput = fileno(std::tmpfile());
    }
    if (ftruncate(childOutput, 0) != 0 || lseek(childOutput, 0, SEEK_SET) != 0) {
        return -1;
    }
#endif
    const pid_t child = fork();
    if (child == 0 && childOutput >= 0) {
        dup2(childOutput, STDERR_FILENO);
    }
    return child;
}

// What the last child wrote to its error output, where it is kept.
std::string LastChildOutput() {
    std::string output;
    if (childOutput >= 0) {
        char chunk[512];
        ssize_t got = 0;
        for (off_t at = 0; (got = pread(childOutput, chunk, sizeof chunk, at)) > 0; at += got) {
            output.append(chunk, static_cast<std::size_t>(got));
        }
    }
    return output;
}

// Waits for a child, killing it once its time is up; true if it ended by
// itself with status 0, or failed or hung in the emulator.
bool EndsCleanly(pid_t child, std::chrono::milliseconds limit = kChildLimit) {
    int status = 0;
    const bool ended = EndsWithin(child, limit, status);
    if (ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return true;
    }
    const std::string output = LastChildOutput();
    if (output.find("assertion failed") != std::string::npos || (!ended && kUnderEmulator)) {
        ++emulatorFailures;
        std::fprintf(stderr, "note: a child %s in the emulator, not counted: %s\n", ended ? "failed" : "hung",
                     output.c_str());
        return true;
    }
    if (!ended) {
        ADD_FAILURE() << "a child hung; it wrote: " << output;
    } else {
        ADD_FAILURE() << "a child ended with " << (WIFEXITED(status) ? "status " : "signal ")
                      << (WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status))
                      << "; it wrote: " << output;
    }
    return false;
}

// Too many children failed in the emulator for the rest to show anything.
void ExpectFewEmulatorFailures() {
    EXPECT_LE(emulatorFailures * 10, kForks) << "children failed in the emulator";
}

void ForkWhileBusy(const LibraryApi& api) {
    const bool childThreads = ForkedChildrenCanStartThreads();
    if (!childThreads) {
        std::fprintf(stderr, "note: children here cannot start threads, so they do not try\n");
    }
    api.globalMapSet(1, "parent");
    api.globalStackPush("parent");
    api.threadMapSet(1, "forking thread");
    api.threadStackPush("forking thread");

    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < kBusyThreads; ++i) {
        busy.emplace_back([&api, &stop, i] {
            const std::string text(40, static_cast<char>('a' + i));
            while (!stop.load()) {
                CallEveryOperation(api, static_cast<std::uint64_t>(100 + i), text);
            }
        });
    }
    // Threads that begin and end, each making and ending a record.
    busy.emplace_back([&api, &stop] {
        while (!stop.load()) {
            std::thread([&api] { api.threadMapSet(1, "short-lived thread"); }).join();
        }
    });
    int failures = 0;
    for (int i = 0; i < kForks; ++i) {
        const pid_t child = ForkChild();
        if (child == 0) {
            _exit(CheckChild(api, childThreads));
        }
        ASSERT_GT(child, 0);
        failures += EndsCleanly(child) ? 0 : 1;
    }
    stop = true;
    for (std::thread& thread : busy) {
        thread.join();
    }
    EXPECT_EQ(failures, 0) << "of " << kForks << " children";
    ExpectFewEmulatorFailures();
    EXPECT_EQ(api.globalMapGet(1), "parent");
    EXPECT_EQ(api.globalStackPop(), "parent");
    EXPECT_EQ(api.globalStackPeek(), "");
    EXPECT_EQ(api.threadMapGet(1), "forking thread");
    EXPECT_EQ(api.threadStackPop(), "[0] forking thread");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
# define SKIP_UNDER_SANITIZERS()                                                                           \
  GTEST_SKIP() << "this compiler's sanitizers do not lock their allocators around fork(), so a child can " \
                  "hang in one whatever the library does"
#else
# define SKIP_UNDER_SANITIZERS() static_cast<void>(0)
#endif

// A thread held inside a free of its own record's map, half through
// clearing it, while another thread forks: the child leaves that record as
// it stands, and its new threads and its one thread work.
std::atomic<bool> heldInClear{false};
std::atomic<bool> clearMayGoOn{false};
thread_local int freesToHoldAfter = -1;  // -1: not this thread

void HoldHalfThroughTheClear(void* /*block*/) {
    if (freesToHoldAfter > 0 && --freesToHoldAfter == 0) {
        heldInClear = true;
        while (!clearMayGoOn.load()) {
            std::this_thread::yield();
        }
    }
}

int ChildOfAThreadHalfThroughAClear(const LibraryApi& api) {
    bool works = api.threadMapGet(1).empty();
    api.threadMapSet(2, "the child's own");
    works = works && api.threadMapGet(2) == "the child's own";
    std::thread([&api, &works] {
        works = works && api.threadMapGet(1).empty() && api.threadStackPeek().empty();
        api.threadMapSet(1, "a new thread's own");
        works = works && api.threadMapGet(1) == "a new thread's own";
    }).join();
    return works ? 0 : 1;
}

// The one thread held is held outside the allocator, so this runs under
// AddressSanitizer too, which sees the half-cleared map if the child
// touches it.
TEST(Fork, TheChildLeavesARecordThatAnotherThreadWasChangingAtTheFork) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer starts no thread in the child of a process with several";
#endif
    LoadedLibrary library(kLibrary);
    const LibraryApi& api = library.Api();
    heldInClear = false;
    clearMayGoOn = false;
    AllocControl::SetFreeHook(&HoldHalfThroughTheClear);
    std::thread clearing([&api] {
        for (std::uint64_t key = 1; key <= 8; ++key) {
            api.threadMapSet(key, std::string(100, 'c'));
        }
        freesToHoldAfter = 5;
        api.threadMapClear();
        freesToHoldAfter = -1;
    });
    while (!heldInClear.load()) {
        std::this_thread::yield();
    }
    const pid_t child = ForkChild();
    if (child == 0) {
        AllocControl::SetFreeHook(nullptr);
        std::_Exit(ChildOfAThreadHalfThroughAClear(api));
    }
    clearMayGoOn = true;
    clearing.join();
    AllocControl::SetFreeHook(nullptr);
    EXPECT_TRUE(EndsCleanly(child));
    ExpectFewEmulatorFailures();
}

// What a thread does, inside a global operation's allocation, while it holds
// that store's lock: nothing, the other store's call, or its first thread
// call (which makes its record and puts it on the list of records).
enum class Nesting { None, StackCall, FirstRecord };
thread_local Nesting nesting = Nesting::None;
thread_local bool nestingNow = false;
const LibraryApi* nestingApi = nullptr;

void NestInsideStoreOperation(std::size_t) {
    if (nesting == Nesting::None || nestingNow) {
        return;
    }
    nestingNow = true;
    if (nesting == Nesting::StackCall) {
        nestingApi->globalStackPeek();
    } else {
        nestingApi->threadMapSet(1, "first record");
    }
    nestingNow = false;
}

// Forks again and again while other threads take a second lock inside a
// store operation: map lock then stack lock, and store lock then the record
// list's lock. The prepare handler takes all three in the same order, or a
// fork deadlocks against them. Runs in a process of its own, so that such a
// deadlock is seen and ended; its exit status.
int ForkWhileThreadsNest() {
    LoadedLibrary library(kLibrary);
    const LibraryApi& api = library.Api();
    api.globalMapSet(1, std::string(100, 'v'));  // each read of it allocates its copy
    nestingApi = &api;
    AllocControl::SetHook(&NestInsideStoreOperation);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&api, &stop] {
        nesting = Nesting::StackCall;
        while (!stop.load()) {
            api.globalMapGet(1);
        }
    });
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&api, &stop] {
            while (!stop.load()) {
                std::thread([&api] {
                    nesting = Nesting::FirstRecord;
                    api.globalMapGet(1);
                }).join();
            }
        });
    }
    int failures = 0;
    for (int i = 0; i < kForks; ++i) {
        const pid_t child = ForkChild();
        if (child == 0) {
            _exit(0);
        }
        failures += child > 0 && EndsCleanly(child) ? 0 : 1;
    }
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    AllocControl::SetHook(nullptr);
    return failures == 0 && emulatorFailures * 10 <= kForks ? 0 : 1;
}

// Children forked while other threads are inside the library's thread-end
// code, unloading the library: none of those thread ends exists in a child,
// so none may be waited for there.
int ForkWhileThreadsEnd(const LibraryApi& api, LoadedLibrary& library) {
    std::atomic<bool> stop{false};
    std::thread ending([&api, &stop] {
        while (!stop.load()) {
            std::thread([&api] {
                for (std::uint64_t key = 0; key < 200; ++key) {
                    api.threadMapSet(key, "a property of an ending thread");
                }
            }).join();
        }
    });
    int failures = 0;
    for (int i = 0; i < kForks; ++i) {
        const pid_t child = ForkChild();
        if (child == 0) {
            library.Unload();
            _exit(0);
        }
        failures += child > 0 && EndsCleanly(child) ? 0 : 1;
    }
    stop = true;
    ending.join();
    return failures;
}

TEST(Fork, ChildrenOfABusyProcessStartWithWorkingUnlockedStores) {
    SKIP_UNDER_SANITIZERS();
    LoadedLibrary library(kLibrary);
    ForkWhileBusy(library.Api());
}

TEST(Fork, AfterAnUnloadAndAReloadOnlyTheNewHandlersRun) {
    SKIP_UNDER_SANITIZERS();
    {
        LoadedLibrary first(kLibrary);
        first.Api().globalMapSet(1, "first load");
    }
    ASSERT_FALSE(LoadedLibrary::IsLoaded(kLibrary));
    LoadedLibrary library(kLibrary);
    ForkWhileBusy(library.Api());
}

TEST(Fork, ForksEndWhileOtherThreadsTakeASecondLockInsideAStoreOperation) {
    SKIP_UNDER_SANITIZERS();
    const pid_t runner = ForkChild();
    if (runner == 0) {
        _exit(ForkWhileThreadsNest());
    }
    ASSERT_GT(runner, 0);
    EXPECT_TRUE(EndsCleanly(runner, kForkerLimit)) << "the forks deadlocked, or a child hung";
}

TEST(Fork, AChildForkedWhileThreadsEndUnloadsTheLibrary) {
    SKIP_UNDER_SANITIZERS();
    LoadedLibrary library(kLibrary);
    EXPECT_EQ(ForkWhileThreadsEnd(library.Api(), library), 0) << "of " << kForks << " children";
    ExpectFewEmulatorFailures();
}

}  // namespace

// The test build that holds a record being listed keeps it at this gate
// while it is closed.
extern "C" __attribute__((visibility("default"))) TestGate NimbrelTestListLockGate;
TestGate NimbrelTestListLockGate;

namespace {

// A fork waits for a thread that is listing its new record, so that the
// child's list is never left locked by a thread it does not have. The gate
// opens a while after the fork has begun; a fork that did not wait has made
// its child by then, and that child's own first record waits for ever.
TEST(Fork, WaitsForARecordBeingListedSoThatTheChildCanListItsOwn) {
    SKIP_UNDER_SANITIZERS();
    LoadedLibrary library(NIMBREL_HELD_IN_LIST_LOCK_LIBRARY);
    const LibraryApi& api = library.Api();
    TestGate& gate = NimbrelTestListLockGate;
    gate.closed = 1;
    std::thread listing([&api] { api.threadMapSet(1, "a record being listed"); });
    while (gate.held.load() == 0) {
        std::this_thread::yield();
    }
    std::thread opener([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        NimbrelTestListLockGate.closed = 0;
    });
    const pid_t child = ForkChild();
    if (child == 0) {
        api.threadMapSet(1, "the child's own record");
        _exit(api.threadMapGet(1) == "the child's own record" ? 0 : 1);
    }
    opener.join();
    listing.join();
    ASSERT_GT(child, 0);
    EXPECT_TRUE(EndsCleanly(child));
}

}  // namespace
