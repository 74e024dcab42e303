// fork() while other threads use both stores: each child starts with the
// context as it was at the fork, can lock, nest and unlock both stores, and
// ends at once; the parent's context is untouched. Run with the library
// loaded once, and again after an unload and a reload, whose fork handlers
// must be the new ones alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/alloc_control.h"
#include "support/every_operation.h"
#include "support/library_loader.h"

namespace {

const std::string kLibrary = NIMBREL_LIBRARY_PATH;
constexpr int kBusyThreads = 4;
constexpr int kForks = 500;
constexpr auto kChildLimit = std::chrono::seconds(1);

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
    int status = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (child > 0 && waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    running.join();
    return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Waits for a child, killing it once its time is up; true if it ended by
// itself with status 0.
bool EndsCleanly(pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "a child hung";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "a child ended with " << (WIFEXITED(status) ? "status " : "signal ")
                      << (WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        return false;
    }
    return true;
}

void ForkWhileBusy(const LibraryApi& api) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "this compiler's sanitizers do not lock their allocators around fork(), so a child "
                    "can hang in one whatever the library does";
#endif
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
        const pid_t child = fork();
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
    EXPECT_EQ(api.globalMapGet(1), "parent");
    EXPECT_EQ(api.globalStackPop(), "parent");
    EXPECT_EQ(api.globalStackPeek(), "");
    EXPECT_EQ(api.threadMapGet(1), "forking thread");
    EXPECT_EQ(api.threadStackPop(), "[0] forking thread");
}

TEST(Fork, ChildrenOfABusyProcessStartWithWorkingUnlockedStores) {
    LoadedLibrary library(kLibrary);
    ForkWhileBusy(library.Api());
}

TEST(Fork, AfterAnUnloadAndAReloadOnlyTheNewHandlersRun) {
    {
        LoadedLibrary first(kLibrary);
        first.Api().globalMapSet(1, "first load");
    }
    ASSERT_FALSE(LoadedLibrary::IsLoaded(kLibrary));
    LoadedLibrary library(kLibrary);
    ForkWhileBusy(library.Api());
}

}  // namespace
