// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// A host whose own fork handlers call the library on the forking thread, as a
// logger's do ("forked, child pid N"), or fork again:
//   fork_handler_host <before|after> <prepare|parent|child> <record|fresh> [forks]
// before: the host registers its handlers and then loads the library, so
// that its prepare handler runs after the library's and its parent and child
// handlers before the library's; after: the other way round. record: the
// forking thread has context of its own; fresh: it never used the library
// before its handler does. The handler calls every operation but the clears
// and checks what they give; where it runs while the library holds its locks
// for the fork, it also checks that another thread cannot change a store
// then. With "forks" it forks instead, and that child checks that the
// library works. The child then checks its context and that a new thread
// there can use both stores; the parent, that its context is intact; and
// both, that the forking thread takes the stores' locks again once the fork
// is over. Prints "fork handled" last, and exits with 0 only if all held.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/library_loader.h"

namespace {

const LibraryApi* api = nullptr;
bool registeredBefore = false;
std::string callingHandler;
std::string handlerText;
bool fresh = false;
bool forksInHandler = false;
bool handlerRan = false;
bool handlerSawItsOwnChanges = false;
// A thread that changes a store while the fork is under way; never
// destroyed in a child, which does not have it.
std::thread* duringTheFork = nullptr;
const char kDuringTheFork[] = "set during the fork";

bool Check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "%s\n", what);
    }
    return holds;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The fork inside the handler: its child checks that the library works there
// and ends; the handler waits for it.
bool ForkInsideTheHandler() {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        api->threadMapSet(3, "inner child");
        api->globalStackPush("inner child");
        const bool works = api->globalMapGet(1) == "parent" && api->threadMapGet(3) == "inner child" &&
                           api->globalStackPop() == "parent->inner child";
        std::_Exit(works ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Where the library holds its locks for the fork: in the parent, in a
// prepare handler that runs after the library's or a parent handler that
// runs before it. Another thread's change of a store must wait for the fork
// to end, however long this handler takes; it is given far longer than it
// needs to come through if nothing holds it.
bool AnotherThreadWaitsForTheFork(bool libraryHoldsItsLocks) {
    if (!libraryHoldsItsLocks) {
        return true;
    }
    duringTheFork = new std::thread([] { api->globalMapSet(8, kDuringTheFork); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return api->globalMapGet(8).empty();
}

void CallFrom(const char* handler) {
    if (callingHandler != handler || handlerRan) {
        return;
    }
    handlerRan = true;
    if (forksInHandler) {
        handlerSawItsOwnChanges = ForkInsideTheHandler();
        return;
    }
    api->threadMapSet(9, handlerText);
    api->threadStackPush(handlerText);
    api->globalMapSet(9, handlerText);
    api->globalStackPush(handlerText);
    std::memset(api->messageGet(), 'm', static_cast<std::size_t>(api->messageSize()));
    std::memset(api->internalGet(), 'i', static_cast<std::size_t>(api->internalSize()));
    char* layout = api->layoutGet();
    handlerSawItsOwnChanges =
        layout[0] == '\0' && api->threadMapGet(9) == handlerText &&
        EndsWith(api->threadStackPeek(), handlerText) && EndsWith(api->threadStackPop(), handlerText) &&
        api->globalMapGet(9) == handlerText && api->globalStackPeek() == "parent->" + handlerText &&
        api->globalStackPop() == "parent->" + handlerText;
    const bool libraryHoldsItsLocks = registeredBefore && callingHandler != "child";
    handlerSawItsOwnChanges = Check(AnotherThreadWaitsForTheFork(libraryHoldsItsLocks),
                                    "another thread changed a store during the fork") &&
                              handlerSawItsOwnChanges;
}

void RegisterHandlers() {
    pthread_atfork([] { CallFrom("prepare"); }, [] { CallFrom("parent"); }, [] { CallFrom("child"); });
}

// Whether the calling thread's own context is as it was before the fork.
bool ThreadContextIntact() {
    if (fresh) {
        return api->threadStackPeek().empty();
    }
    return api->threadMapGet(1) == "forking thread" && api->threadStackPeek() == "[0] forking thread";
}

// The forking thread and another one, started together, each push, set and
// pop on the global stores many times: were the forking thread still let
// through without the stores' locks, the two would change the stack at once
// and break it.
bool LocksTakenAgainAfterTheFork() {
    constexpr int kChanges = 20000;
    std::atomic<int> ready{0};
    auto change = [&ready](char fill) {
        const std::string text(100, fill);
        ++ready;
        while (ready.load() < 2) {
        }
        for (int i = 0; i < kChanges; ++i) {
            api->globalStackPush(text);
            api->globalMapSet(7, text);
            api->globalStackPop();
        }
    };
    std::thread other(change, 'o');
    change('f');
    other.join();
    return Check(api->globalStackPeek() == "parent", "the forking thread changed a store without its lock");
}

bool HandlerHeld(bool ranHere) {
    return Check(!ranHere || (handlerRan && handlerSawItsOwnChanges), "the handler's calls did not work");
}

// qemu-user fails assertions of its own when the child of a process whose
// other thread is waiting on a lock starts a thread, with or without the
// library (see the fork test's probe): there such a child starts none.
bool ChildMayStartThreads() {
#if defined(NIMBREL_TEST_EMULATOR)
    if (duringTheFork != nullptr) {
        std::fprintf(stderr, "note: under the emulator this child starts no thread\n");
        return false;
    }
#endif
    return true;
}

int CheckChild() {
    bool held = HandlerHeld(callingHandler != "parent");
    held &= Check(api->globalMapGet(1) == "parent" && api->globalStackPeek() == "parent",
                  "child: global context not as at the fork");
    held &= Check(ThreadContextIntact(), "child: the forking thread's context is not intact");
    if (!ChildMayStartThreads()) {
        return held ? 0 : 1;
    }
    std::thread([] {
        api->globalMapSet(2, "child's thread");
        api->globalStackPush("child's thread");
        api->threadMapSet(1, "child's thread");
        api->messageGet();
    }).join();
    held &=
        Check(api->globalMapGet(2) == "child's thread" && api->globalStackPop() == "parent->child's thread",
              "child: a new thread could not use the stores");
    held &= LocksTakenAgainAfterTheFork();
    return held ? 0 : 1;
}

bool ForkOnce() {
    if (!fresh) {
        api->threadMapSet(1, "forking thread");
        api->threadStackPush("forking thread");
    }
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const int status = CheckChild();
        // The thread held off during the fork is not in the child, but what
        // it had allocated is, and would look leaked at its exit.
        if (duringTheFork != nullptr) {
            std::_Exit(status);
        }
        std::exit(status);
    }
    int status = 0;
    if (!Check(child > 0 && waitpid(child, &status, 0) == child, "fork failed")) {
        return false;
    }
    bool held = Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child failed");
    held &= HandlerHeld(callingHandler != "child");
    held &= Check(ThreadContextIntact(), "parent: the forking thread's context is not intact");
    if (duringTheFork != nullptr) {
        duringTheFork->join();
        delete duringTheFork;
        held &= Check(api->globalMapGet(8) == kDuringTheFork, "parent: the change during the fork was lost");
    }
    held &= LocksTakenAgainAfterTheFork();
    return held;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "forks")) {
        std::fprintf(
            stderr,
            "usage: fork_handler_host <before|after> <prepare|parent|child> <record|fresh> [forks]\n");
        return 2;
    }
    const std::string order = argv[1];
    registeredBefore = order == "before";
    forksInHandler = argc == 5;
    callingHandler = argv[2];
    fresh = std::string(argv[3]) == "fresh";
    handlerText = "from the " + callingHandler + " handler";
    if (order == "before") {
        RegisterHandlers();
    }
    static const LoadedLibrary* const library = new LoadedLibrary(NIMBREL_LIBRARY_PATH);  // never unloaded
    api = &library->Api();
    if (order == "after") {
        RegisterHandlers();
    }
    api->globalMapSet(1, "parent");
    api->globalStackPush("parent");
    bool held = false;
    if (fresh) {
        std::thread([&held] { held = ForkOnce(); }).join();
    } else {
        held = ForkOnce();
    }
    held &= Check(api->globalMapGet(1) == "parent" && api->globalStackPeek() == "parent",
                  "parent: global context changed");
    std::puts("fork handled");
    return held ? 0 : 1;
}
