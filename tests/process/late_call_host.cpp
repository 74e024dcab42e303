// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// A host that loads the library at run time and never unloads it, and whose
// own static object, built before the load, calls the library from its
// destructor: at exit that runs after the library's teardown. Prints what the
// late calls saw: on this thread, on another one (the stores' locks must be
// free for it), what the late changes allocated, and whether late threads
// running at once each kept scratch buffers of their own, whole.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/alloc_control.h"
#include "support/library_loader.h"

namespace {

const LibraryApi* api = nullptr;

// Late threads running at once, each of which must get a set of late
// buffers of its own (fewer than the library keeps); each fills its three
// with bytes no other thread uses.
constexpr int kLateThreads = 64;

// Fills each of its three buffers with a byte of its own, waits until every
// late thread has done so, then checks that a second Get gives the same
// buffers and that nothing in them changed.
bool KeepsWholeBuffersOfItsOwn(int index, std::atomic<int>& filled) {
    struct Buffer {
        char* (*get)();
        int size;
        char fill;
    };
    const char base = static_cast<char>(1 + 3 * index);
    const Buffer buffers[] = {{api->messageGet, api->messageSize(), base},
                              {api->layoutGet, api->layoutSize(), static_cast<char>(base + 1)},
                              {api->internalGet, api->internalSize(), static_cast<char>(base + 2)}};
    char* first[3];
    for (int i = 0; i < 3; ++i) {
        first[i] = buffers[i].get();
        std::memset(first[i], buffers[i].fill, static_cast<std::size_t>(buffers[i].size));
    }
    ++filled;
    while (filled.load() < kLateThreads) {
        std::this_thread::yield();
    }
    bool whole = true;
    for (int i = 0; i < 3; ++i) {
        char* again = buffers[i].get();
        // A layout Get empties the buffer: its first byte is not checked.
        const int from = buffers[i].get == api->layoutGet ? 1 : 0;
        whole = whole && again == first[i];
        for (int at = from; at < buffers[i].size; ++at) {
            whole = whole && first[i][at] == buffers[i].fill;
        }
    }
    return whole;
}

int LateThreadsWithWholeBuffers() {
    std::atomic<int> filled{0};
    std::atomic<int> whole{0};
    std::vector<std::thread> threads;
    for (int index = 0; index < kLateThreads; ++index) {
        threads.emplace_back(
            [index, &filled, &whole] { whole += KeepsWholeBuffersOfItsOwn(index, filled) ? 1 : 0; });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return whole.load();
}

struct LateCaller {
    LateCaller() = default;
    LateCaller(const LateCaller&) = delete;
    LateCaller& operator=(const LateCaller&) = delete;
    ~LateCaller() {
        if (api == nullptr) {
            return;
        }
        const int wholeThreads = LateThreadsWithWholeBuffers();

        std::string otherValue = "not read";
        std::string otherTop = "not read";
        std::thread([&otherValue, &otherTop] {
            otherValue = api->globalMapGet(1);
            api->globalMapSet(2, "late");
            api->globalStackPush("late");
            otherTop = api->globalStackPeek();
        }).join();

        const std::string globalValue = api->globalMapGet(1);
        api->globalStackPush("late");
        const std::string globalTop = api->globalStackPeek();
        api->threadMapSet(1, "late");
        api->threadStackPush("late");
        const std::string threadValue = api->threadMapGet(1);
        char* message = api->messageGet();
        std::memset(message, 'x', static_cast<std::size_t>(api->messageSize()));
        std::memset(api->layoutGet(), 'x', static_cast<std::size_t>(api->layoutSize()));
        std::memset(api->internalGet(), 'x', static_cast<std::size_t>(api->internalSize()));

        // Late changes keep nothing, so they allocate nothing, and cannot
        // fail for want of memory.
        const std::string text(100, 't');
        const std::size_t before = AllocControl::ThreadAllocations();
        {
            const AllocControl::FailAfter noMemory(0);
            api->threadMapSet(2, text);
            api->threadStackPush(text);
            api->globalMapSet(3, text);
            api->globalStackPush(text);
            api->messageGet();
            api->layoutGet();
            api->internalGet();
        }
        const std::size_t allocations = AllocControl::ThreadAllocations() - before;

        std::printf("late calls: global map \"%s\", global stack \"%s\", thread map \"%s\", layout \"%s\"\n",
                    globalValue.c_str(), globalTop.c_str(), threadValue.c_str(), api->layoutGet());
        std::printf("from another thread: global map \"%s\", global stack \"%s\"\n", otherValue.c_str(),
                    otherTop.c_str());
        std::printf("late changes allocated %zu blocks\n", allocations);
        std::printf("late threads with whole buffers of their own: %d of %d\n", wholeThreads, kLateThreads);
    }
};

LateCaller lateCaller;

}  // namespace

int main() {
    static LoadedLibrary* const library = new LoadedLibrary(NIMBREL_LIBRARY_PATH);
    api = &library->Api();
    api->globalMapSet(1, "set in main");
    api->globalStackPush("pushed in main");
    api->threadMapSet(1, "set in main");
    api->messageGet();
    return 0;
}
