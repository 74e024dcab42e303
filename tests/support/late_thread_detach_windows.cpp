// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// A DLL loaded before the library, so that the loader, which detaches DLLs
// from an ending thread in the reverse order of their initialisation, runs
// its thread detach after the library's; there it calls the library, as a
// logger's flush at thread exit may.
#include <windows.h>

#include <cstring>
#include <string>

#include "support/library_loader.h"

namespace {

const LibraryApi* api = nullptr;
LONG detachesThatCalled = 0;
LONG changesKept = 0;
// The late message buffers seen, each once; the loader runs one thread
// detach at a time.
constexpr int kMaxBuffers = 256;
char* lateBuffers[kMaxBuffers];
int lateBufferCount = 0;

void Remember(char* buffer) {
    for (int i = 0; i < lateBufferCount; ++i) {
        if (lateBuffers[i] == buffer) {
            return;
        }
    }
    if (lateBufferCount < kMaxBuffers) {
        lateBuffers[lateBufferCount++] = buffer;
    }
}

// With short texts, so that this DLL itself allocates nothing here: under
// Wine a heap allocation of its own on a detaching thread leaves a little
// behind, library or not.
void CallTheLibrary() {
    api->threadStackPush("late");
    api->threadMapSet(1, "late");
    char* const message = api->messageGet();
    Remember(message);
    std::memset(message, 'l', static_cast<std::size_t>(api->messageSize()));
    std::memset(api->layoutGet(), 'l', static_cast<std::size_t>(api->layoutSize()));
    std::memset(api->internalGet(), 'l', static_cast<std::size_t>(api->internalSize()));
    if (!api->threadMapGet(1).empty() || !api->threadStackPeek().empty()) {
        InterlockedIncrement(&changesKept);
    }
    InterlockedIncrement(&detachesThatCalled);
}

}  // namespace

// Each new library starts the count of late buffers anew.
extern "C" __declspec(dllexport) void CallAtThreadDetach(const LibraryApi* library) {
    if (library != nullptr) {
        lateBufferCount = 0;
    }
    api = library;
}
extern "C" __declspec(dllexport) long DetachesThatCalled() { return detachesThatCalled; }
extern "C" __declspec(dllexport) long ChangesKeptAfterDetach() { return changesKept; }
extern "C" __declspec(dllexport) int DistinctLateBuffers() { return lateBufferCount; }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_THREAD_DETACH && api != nullptr) {
        CallTheLibrary();
    }
    return TRUE;
}
