// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Several threads fork at once, again and again, while others use both
// stores and start and end threads, and while a disturber holds random
// threads up at random points with a signal:
//   concurrent_forks <forking threads> <milliseconds>
// Other modules' fork handlers are registered before the library loads and
// after it, and call it; now and then the earlier module's child handler and
// the later module's parent handler fork again. Every child checks that both
// stores are as at the fork and usable, and that the forking thread's own
// context is intact; the parent checks the same of itself after each fork.
// A child that does not end within its limit is killed and counts as
// failed. Prints "forks: clean" last and exits with 0 only if all held; a
// hang of the whole program is for the caller's watchdog to see.
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/every_operation.h"
#include "support/library_loader.h"

namespace {

using Clock = std::chrono::steady_clock;

const LibraryApi* api = nullptr;
std::atomic<bool> stop{false};
std::atomic<int> failures{0};
std::atomic<long> children{0};

// A child that takes longer than this hangs: it does a few dozen operations.
constexpr std::chrono::milliseconds kChildLimit{5000};
constexpr int kForkAgainEvery = 16;  // of a module handler's calls

void Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    ++failures;
}

// Holds the interrupted thread up for up to 200 microseconds, wherever it
// was: inside an operation, a fork handler or fork() itself.
void HoldUp(int /*signal*/) {
    static thread_local unsigned seed = 1;
    seed = seed * 1103515245u + 12345u;
    const long nanoseconds = static_cast<long>((seed >> 8) % 200'000);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    timespec now = start;
    while ((now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec) < nanoseconds) {
        clock_gettime(CLOCK_MONOTONIC, &now);
    }
}

// Waits for a child for at most kChildLimit; true if it ended by itself
// with status 0.
bool ChildEndsCleanly(pid_t child) {
    const auto deadline = Clock::now() + kChildLimit;
    int status = 0;
    pid_t waited = 0;
    while ((waited = waitpid(child, &status, WNOHANG)) == 0) {
        if (Clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A child forked inside a module's handler: the library works there too.
void ForkFromAHandler() {
    const pid_t child = fork();
    if (child == 0) {
        api->globalMapSet(5, "inner child");
        api->threadStackPush("inner child");
        const bool works = api->globalMapGet(1) == "parent" && api->globalMapGet(5) == "inner child" &&
                           api->threadStackPop().find("inner child") != std::string::npos;
        std::_Exit(works ? 0 : 1);
    }
    if (child < 0 || !ChildEndsCleanly(child)) {
        Fail("a child forked inside a fork handler failed or hung");
    }
}

// A module's handler: it calls the library, and forks again now and then
// where `forks` says, never from inside its own fork.
thread_local bool inHandlerFork = false;
thread_local unsigned handlerCalls = 0;
void ModuleHandler(bool forks) {
    if (inHandlerFork) {
        return;
    }
    api->globalMapGet(1);
    api->threadMapGet(1);
    if (forks && ++handlerCalls % kForkAgainEvery == 0) {
        inHandlerFork = true;
        ForkFromAHandler();
        inHandlerFork = false;
    }
}

int CheckChild(const std::string& name) {
    if (api->globalMapGet(1) != "parent" || api->globalStackPeek().rfind("parent", 0) != 0) {
        std::fprintf(stderr, "child: global context not as at the fork\n");
        return 1;
    }
    if (api->threadMapGet(1) != name || api->threadStackPeek() != "[0] " + name) {
        std::fprintf(stderr, "child: the forking thread's context is not intact\n");
        return 1;
    }
    CallEveryOperation(*api, 7, std::string(50, 'c'));
    api->globalStackPush("child");
    if (api->globalStackPop().find("->child") == std::string::npos) {
        std::fprintf(stderr, "child: the global stack does not work\n");
        return 1;
    }
    return 0;
}

void Fork(int forker) {
    const std::string name = "forker " + std::to_string(forker);
    api->threadMapSet(1, name);
    api->threadStackPush(name);
    while (!stop.load()) {
        const pid_t child = fork();
        if (child == 0) {
            std::_Exit(CheckChild(name));
        }
        if (child < 0) {
            Fail("fork failed");
            return;
        }
        ++children;
        if (!ChildEndsCleanly(child)) {
            Fail("a child failed or hung");
        }
        if (api->threadMapGet(1) != name || api->threadStackPeek() != "[0] " + name ||
            api->globalMapGet(1) != "parent") {
            Fail("parent: context not intact after a fork");
        }
    }
}

void Busy(int caller) {
    const std::string text(40, static_cast<char>('a' + caller));
    while (!stop.load()) {
        CallEveryOperation(*api, static_cast<std::uint64_t>(100 + caller), text);
    }
}

void StartAndEndThreads() {
    while (!stop.load()) {
        std::thread([] {
            api->threadMapSet(1, "short-lived thread");
            api->messageGet()[0] = 'm';
        }).join();
    }
}

void Disturb(const std::vector<pthread_t>& targets) {
    std::mt19937 random(12345);
    std::uniform_int_distribution<std::size_t> pick(0, targets.size() - 1);
    std::uniform_int_distribution<int> pause(0, 500);
    while (!stop.load()) {
        pthread_kill(targets[pick(random)], SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: concurrent_forks <forking threads> <milliseconds>\n");
        return 2;
    }
    const int forkers = std::atoi(argv[1]);
    const std::chrono::milliseconds duration{std::atol(argv[2])};

    struct sigaction hold {};
    hold.sa_handler = &HoldUp;
    hold.sa_flags = SA_RESTART;
    sigemptyset(&hold.sa_mask);
    sigaction(SIGUSR1, &hold, nullptr);

    pthread_atfork([] { ModuleHandler(false); }, [] { ModuleHandler(false); }, [] { ModuleHandler(true); });
    static const LoadedLibrary* const library = new LoadedLibrary(NIMBREL_LIBRARY_PATH);  // never unloaded
    api = &library->Api();
    pthread_atfork([] { ModuleHandler(false); }, [] { ModuleHandler(true); }, [] { ModuleHandler(false); });

    api->globalMapSet(1, "parent");
    api->globalStackPush("parent");
    std::vector<std::thread> threads;
    for (int i = 0; i < forkers; ++i) {
        threads.emplace_back(Fork, i);
    }
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back(Busy, i);
    }
    threads.emplace_back(StartAndEndThreads);
    std::vector<pthread_t> targets;
    for (std::thread& thread : threads) {
        targets.push_back(thread.native_handle());
    }
    std::thread disturber(Disturb, targets);

    std::this_thread::sleep_for(duration);
    stop = true;
    disturber.join();
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (api->globalMapGet(1) != "parent" || api->globalStackPop() != "parent" ||
        api->globalStackPeek() != "") {
        Fail("parent: the global context changed");
    }
    std::printf("forks: %ld children, %d failed\n", children.load(), failures.load());
    if (failures.load() == 0 && children.load() > 0) {
        std::puts("forks: clean");
    }
    std::fflush(stdout);
    return failures.load() == 0 ? 0 : 1;
}
