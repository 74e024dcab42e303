// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Forks while a thread of the parent's is ending, held inside another
// module's key destructor, and checks the child's next new thread, to which
// the C library may give the ending thread's descriptor with its key values
// uncleared: it must start with no context and keep what it sets.
//   fork_during_thread_end first|later TRIALS
// The host's key is made before the library loads, so that in each round of
// key destructors the host's runs before the library's. first: the host
// holds the thread in the first round, whose slot still holds its record;
// later: in the second round, by when the library's thread end has left its
// ended mark there. Prints "fork during thread end: N of N children clean".
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/library_loader.h"

namespace {

constexpr std::uint64_t kUserKey = 1;

const LibraryApi* api = nullptr;
pthread_key_t hostKey;
std::atomic<bool> heldInTheHost{false};
std::atomic<bool> letGo{false};
bool secondRound = false;

// The host's thread-end code: held until the fork is over; with `later`, in
// the second round.
void HostThreadEnd(void* value) {
    if (secondRound && value == reinterpret_cast<void*>(1)) {      // NOLINT(performance-no-int-to-ptr)
        pthread_setspecific(hostKey, reinterpret_cast<void*>(2));  // NOLINT(performance-no-int-to-ptr)
        return;
    }
    heldInTheHost = true;
    while (!letGo) {
        std::this_thread::yield();
    }
}

void* EndHeld(void*) {
    api->threadStackPush("the ended thread's request");
    api->threadMapSet(kUserKey, "the ended thread's user");
    pthread_setspecific(hostKey, reinterpret_cast<void*>(1));  // NOLINT(performance-no-int-to-ptr)
    return nullptr;
}

// In the child: a new thread starts clean and keeps what it sets.
bool NewThreadStartsClean() {
    bool clean = false;
    std::thread([&clean] {
        const std::string path = api->threadStackPeek();
        const std::string user = api->threadMapGet(kUserKey);
        api->threadStackPush("child's own");
        api->threadMapSet(kUserKey, "child's user");
        clean = path.empty() && user.empty() && api->threadStackPeek() == "[0] child's own" &&
                api->threadMapGet(kUserKey) == "child's user";
        if (!clean) {
            std::printf("child's new thread started with \"%s\", user \"%s\", and then read \"%s\"\n",
                        path.c_str(), user.c_str(), api->threadStackPeek().c_str());
        }
    }).join();
    return clean;
}

}  // namespace

int main(int argc, char** argv) {
    secondRound = argc > 1 && std::string(argv[1]) == "later";
    const int trials = argc > 2 ? std::atoi(argv[2]) : 20;
    pthread_key_create(&hostKey, &HostThreadEnd);
    static const LoadedLibrary* const library = new LoadedLibrary(NIMBREL_LIBRARY_PATH);  // never unloaded
    api = &library->Api();
    int clean = 0;
    for (int trial = 0; trial < trials; ++trial) {
        heldInTheHost = false;
        letGo = false;
        pthread_t ending;
        pthread_create(&ending, nullptr, &EndHeld, nullptr);
        while (!heldInTheHost) {
            std::this_thread::yield();
        }
        const pid_t child = fork();
        if (child == 0) {
            const bool clean = NewThreadStartsClean();
            std::fflush(stdout);
            _exit(clean ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        clean += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
        letGo = true;
        pthread_join(ending, nullptr);
    }
    std::printf("fork during thread end: %d of %d children clean\n", clean, trials);
    return 0;
}
