// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// A host whose own fork handlers call the library on the forking thread, as a
// logger's do ("forked, child pid N"):
//   fork_handler_host <before|after> <prepare|parent|child> <record|fresh>
// before: the host registers its handlers and then loads the library, so
// that its prepare handler runs after the library's and its parent and child
// handlers before the library's; after: the other way round. record: the
// forking thread has context of its own; fresh: it never used the library
// before its handler does. The handler calls every operation but the clears
// and checks what they give; the child then checks its context and that a
// new thread there can use both stores; the parent, that its context is
// intact. Prints "fork handled" last, and exits with 0 only if all held.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/library_loader.h"

namespace {

const LibraryApi* api = nullptr;
std::string callingHandler;
std::string handlerText;
bool fresh = false;
bool handlerRan = false;
bool handlerSawItsOwnChanges = false;

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void CallFrom(const char* handler) {
    if (callingHandler != handler) {
        return;
    }
    handlerRan = true;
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
}

void RegisterHandlers() {
    pthread_atfork([] { CallFrom("prepare"); }, [] { CallFrom("parent"); }, [] { CallFrom("child"); });
}

bool Check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "%s\n", what);
    }
    return holds;
}

// Whether the calling thread's own context is as it was before the fork.
bool ThreadContextIntact() {
    if (fresh) {
        return api->threadStackPeek().empty();
    }
    return api->threadMapGet(1) == "forking thread" && api->threadStackPeek() == "[0] forking thread";
}

bool HandlerHeld(bool ranHere) {
    return Check(!ranHere || (handlerRan && handlerSawItsOwnChanges), "the handler's calls did not work");
}

int CheckChild() {
    bool held = HandlerHeld(callingHandler != "parent");
    held &= Check(api->globalMapGet(1) == "parent" && api->globalStackPeek() == "parent",
                  "child: global context not as at the fork");
    held &= Check(ThreadContextIntact(), "child: the forking thread's context is not intact");
    std::thread([] {
        api->globalMapSet(2, "child's thread");
        api->globalStackPush("child's thread");
        api->threadMapSet(1, "child's thread");
        api->messageGet();
    }).join();
    held &=
        Check(api->globalMapGet(2) == "child's thread" && api->globalStackPop() == "parent->child's thread",
              "child: a new thread could not use the stores");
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
        std::exit(CheckChild());
    }
    int status = 0;
    if (!Check(child > 0 && waitpid(child, &status, 0) == child, "fork failed")) {
        return false;
    }
    bool held = Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child failed");
    held &= HandlerHeld(callingHandler != "child");
    held &= Check(ThreadContextIntact(), "parent: the forking thread's context is not intact");
    return held;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: fork_handler_host <before|after> <prepare|parent|child> <record|fresh>\n");
        return 2;
    }
    const std::string order = argv[1];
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
