// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// A thread past its own end in the library, in another module's key
// destructor, fills its late message buffer and forks; that module's child
// handler forks again. In the child and in the grandchild the forking thread
// must keep its buffer with what it wrote there, and a new late thread must
// get another one.
//   late_set_nested_fork before|after TRIALS
// before: the host registers its fork handlers before the library loads, so
// that in a child its handler, and the fork inside it, run before the
// library's; after: the other way round. Prints "late sets over nested
// forks: N of N trials kept".
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/library_loader.h"

namespace {

const LibraryApi* api = nullptr;
pthread_key_t hostKey;

// The host key's values: a thread's first round of key destructors puts the
// second back, so that the late body runs in the second, after the library's
// thread end.
void* const kFirstRound = reinterpret_cast<void*>(1);   // NOLINT(performance-no-int-to-ptr)
void* const kSecondRound = reinterpret_cast<void*>(2);  // NOLINT(performance-no-int-to-ptr)
thread_local void (*lateBody)() = nullptr;

// The process the fork handler runs in: 0 in the parent, 1 in the child,
// 2 in the grandchild.
int generation = 0;
int grandchildStatus = -1;

void HostThreadEnd(void* value) {
    if (value == kFirstRound) {
        pthread_setspecific(hostKey, kSecondRound);
    } else if (lateBody != nullptr) {
        lateBody();
    }
}

// Runs `body` late in a new thread's end, after the library's own.
void RunLateInANewThread(void (*body)()) {
    static void (*nextBody)() = nullptr;
    nextBody = body;
    pthread_t thread;
    pthread_create(
        &thread, nullptr,
        [](void*) -> void* {
            api->threadMapSet(1, "a record for the library to end");
            lateBody = nextBody;
            pthread_setspecific(hostKey, kFirstRound);
            return nullptr;
        },
        nullptr);
    pthread_join(thread, nullptr);
}

// The forking thread's late buffer and what it wrote there.
char* forkersBuffer = nullptr;
const char kForkersText[] = "the forking thread's line";
char* newThreadsBuffer = nullptr;

bool Check(bool holds, const char* what) {
    if (!holds) {
        std::printf("generation %d: %s\n", generation, what);
    }
    return holds;
}

// In a child: the forking thread's buffer is its own still, and a new late
// thread's is another, which it fills without touching the first.
bool ForkersSetKept() {
    bool kept = Check(api->messageGet() == forkersBuffer, "the forking thread got another buffer") &&
                Check(std::strcmp(forkersBuffer, kForkersText) == 0, "the forking thread's text changed");
    newThreadsBuffer = nullptr;
    RunLateInANewThread([] {
        newThreadsBuffer = api->messageGet();
        std::memset(newThreadsBuffer, 'n', 64);
    });
    kept = Check(newThreadsBuffer != nullptr && newThreadsBuffer != forkersBuffer,
                 "a new late thread got the forking thread's buffer") &&
           Check(std::strcmp(forkersBuffer, kForkersText) == 0,
                 "the new thread wrote into the forking thread's buffer") &&
           kept;
    return kept;
}

void HostChildHandler() {
    ++generation;
    if (generation != 1) {
        return;
    }
    std::fflush(stdout);
    const pid_t grandchild = fork();
    if (grandchild == 0) {
        return;
    }
    int status = 0;
    grandchildStatus = grandchild > 0 && waitpid(grandchild, &status, 0) == grandchild && WIFEXITED(status)
                           ? WEXITSTATUS(status)
                           : -1;
}

int trialsKept = 0;

// The forking thread's late body.
void FillAndFork() {
    forkersBuffer = api->messageGet();
    std::strcpy(forkersBuffer, kForkersText);
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const bool kept = ForkersSetKept();
        std::fflush(stdout);
        if (generation == 2) {
            _exit(kept ? 0 : 1);
        }
        _exit(kept && Check(grandchildStatus == 0, "the grandchild failed") ? 0 : 1);
    }
    int status = 0;
    const bool kept =
        child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    trialsKept += kept ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool registeredBefore = argc > 1 && std::string(argv[1]) == "before";
    const int trials = argc > 2 ? std::atoi(argv[2]) : 10;
    if (registeredBefore) {
        pthread_atfork(nullptr, nullptr, &HostChildHandler);
    }
    static const LoadedLibrary* const library = new LoadedLibrary(NIMBREL_LIBRARY_PATH);  // never unloaded
    api = &library->Api();
    if (!registeredBefore) {
        pthread_atfork(nullptr, nullptr, &HostChildHandler);
    }
    pthread_key_create(&hostKey, &HostThreadEnd);
    for (int trial = 0; trial < trials; ++trial) {
        generation = 0;
        grandchildStatus = -1;
        RunLateInANewThread(&FillAndFork);
    }
    std::printf("late sets over nested forks: %d of %d trials kept\n", trialsKept, trials);
    return 0;
}
