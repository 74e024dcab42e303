// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Processes that end while the library is busy, each program run many times
// under a watchdog: every run must end by itself with status 0, having
// printed what it prints last, and without a sanitizer's report. The
// watchdog only catches a hang: it allows many times what the first run of
// the same program took, measured in the same test, so that a busy machine,
// which slows every run alike, kills none.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;

// The build's tools, which slow some programs down and keep others from
// running at all (each such case is skipped, naming why).
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#if defined(NIMBREL_TEST_EMULATOR)
constexpr bool kEmulator = true;
#else
constexpr bool kEmulator = false;
#endif

// A process under ThreadSanitizer takes about a second to end.
constexpr int kRunDivisor = kThreadSanitizer ? 10 : 1;
// Each unload under ThreadSanitizer takes some 50 ms, so 200 of them take
// 10 s on an idle machine and more than the watchdog allows on a busy one;
// 50 still show the deadlock, which came within the first trials.
constexpr const char* kLoaderLockUnloads = kThreadSanitizer ? "50" : "200";

[[maybe_unused]] constexpr const char* kNoThreadsInForkChildren =
    "ThreadSanitizer starts no thread in the child of a process with several";
[[maybe_unused]] constexpr const char* kEmulatorForkChildren =
    "qemu-user's children of a process with several threads fail or hang in the emulator's own locks";

struct ProcessCase {
    std::string name;
    std::vector<std::string> command;
    int runs;
    std::string lastWords;  // printed just before the end
    std::string notHere{};  // why this build cannot run it; empty if it can
};

// The status with which a program says that this system cannot run it.
constexpr int kCannotRunHere = 77;

void PrintTo(const ProcessCase& value, std::ostream* out) { *out << value.name; }

class EveryRun : public testing::TestWithParam<ProcessCase> {};

// Now and then, under load, Wine fails to start a child at all. That says
// nothing of the library, so such a run is started again, a few times.
ChildRun RunOnce(const ProcessCase& process, std::chrono::milliseconds watchdog) {
    ChildRun result;
    for (int attempt = 0; attempt < 3; ++attempt) {
        result = RunChild(process.command, watchdog, process.lastWords);
        if (result.notRun.empty()) {
            break;
        }
    }
    return result;
}

// The first run's watchdog is the test's own time limit; later runs get
// many times what it took, and never less than a floor that no run of a
// program here comes near on an idle machine.
constexpr std::chrono::milliseconds kFirstRunWatchdog = 240s;
constexpr std::chrono::milliseconds kWatchdogFloor = 30s;
constexpr int kWatchdogTimesTheFirstRun = 50;

TEST_P(EveryRun, EndsByItselfAndCleanly) {
    const ProcessCase& process = GetParam();
    if (!process.notHere.empty()) {
        GTEST_SKIP() << process.notHere;
    }
    int failures = 0;
    const int runs = (process.runs + kRunDivisor - 1) / kRunDivisor;
    std::chrono::milliseconds watchdog = kFirstRunWatchdog;
    std::chrono::duration<double> firstRunTook{0};
    for (int run = 1; run <= runs && failures < 3; ++run) {
        const auto started = std::chrono::steady_clock::now();
        const ChildRun result = RunOnce(process, watchdog);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        if (result.finished && result.exitCode == kCannotRunHere) {
            GTEST_SKIP() << result.output;
        }
        const bool clean = result.finished && result.exitCode == 0 &&
                           result.output.find(process.lastWords) != std::string::npos &&
                           result.output.find("Sanitizer") == std::string::npos;
        if (!clean) {
            ++failures;
            std::string how = result.finished ? "ended" : result.notRun;
            if (!result.finished && result.notRun.empty()) {
                how = "hung, killed after " + std::to_string(took.count()) + " s (the first run took " +
                      std::to_string(firstRunTook.count()) + " s), " +
                      (result.afterMarker.count() < 0 ? "before its last words"
                                                      : "after its last words, in the process's end");
            }
            ADD_FAILURE() << "run " << run << ": " << how << ", status " << result.exitCode << "; output:\n"
                          << result.output;
        }
        if (run == 1) {
            firstRunTook = took;
            watchdog = std::max(kWatchdogFloor, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    took * kWatchdogTimesTheFirstRun));
        }
    }
}

std::vector<ProcessCase> Cases() {
    const std::string exitChild = NIMBREL_EXIT_CHILD;
    const std::string workload = NIMBREL_EXIT_WORKLOAD;
    std::vector<ProcessCase> cases{
        {"MainReturnsWhileThreadsCall", {exitChild, "return", workload}, NIMBREL_EXIT_RUNS, "ending"},
        {"WorkerExitsWhileThreadsCall", {exitChild, "exit-worker", workload}, NIMBREL_EXIT_RUNS, "ending"},
        // Where threads are not stopped first, the store's teardown waits a
        // second for the holder before it leaves the store to the process.
        {"ExitWhileAnotherThreadHoldsAStoreLock", {NIMBREL_LOCK_HOLDER}, 3, "holding"},
    };
#if defined(NIMBREL_HANDOFF_EXIT_CHILD)
    // Every hand-off helper, on threads still calling once the library is
    // closed, takes what it reads then as an empty context.
    cases.push_back({"MainReturnsWhileThreadsHandTheirContextOver",
                     {NIMBREL_HANDOFF_EXIT_CHILD},
                     NIMBREL_EXIT_RUNS,
                     "ending"});
#endif
#if defined(NIMBREL_LOADED_EXIT_CHILD)
    const std::string loadedExitChild = NIMBREL_LOADED_EXIT_CHILD;
    cases.push_back({"MainReturnsWhileThreadsCallALoadedLibrary",
                     {loadedExitChild, "return"},
                     NIMBREL_EXIT_RUNS,
                     "ending"});
    cases.push_back({"WorkerExitsWhileThreadsCallALoadedLibrary",
                     {loadedExitChild, "exit-worker"},
                     NIMBREL_EXIT_RUNS,
                     "ending"});
#endif
#if defined(NIMBREL_STALLED_EXIT_CHILD)
    // A thread held up inside a slot read past the slot's release loses its
    // slot value there; its record must still not be reported as leaked.
    cases.push_back({"MainReturnsWhileSlotReadsStall", {NIMBREL_STALLED_EXIT_CHILD, "return"}, 50, "ending"});
#endif
#if defined(NIMBREL_LATE_CALL_HOST)
    // What calls after the teardown see: closed stores, free of their locks
    // for every thread; no thread context, and nothing allocated for it;
    // scratch buffers of their own for the first late threads.
    cases.push_back({"StaticDestructorCallsAfterTheLibrarysTeardown",
                     {NIMBREL_LATE_CALL_HOST},
                     50,
                     "late calls: global map \"\", global stack \"\", thread map \"\", layout \"\"\n"
                     "from another thread: global map \"\", global stack \"\"\n"
                     "late changes allocated 0 blocks\n"
                     "late threads with whole buffers of their own: 64 of 64\n"});
#endif
#if defined(NIMBREL_FORK_HANDLER_HOST)
    // Another module's fork handlers call the library on the forking thread,
    // registered before it loads (they then run inside its own handlers) or
    // after, on a thread with context of its own or on one without.
    const std::string hostNotHere = kThreadSanitizer
                                        ? std::string(kNoThreadsInForkChildren) +
                                              ", and takes a lock renewed in the child for one still held"
                                        : "";
    struct Choice {
        const char* name;
        const char* argument;
    };
    for (const Choice order : {Choice{"Before", "before"}, Choice{"After", "after"}}) {
        for (const Choice handler :
             {Choice{"Prepare", "prepare"}, Choice{"Parent", "parent"}, Choice{"Child", "child"}}) {
            for (const Choice thread :
                 {Choice{"OnAThreadWithContext", "record"}, Choice{"OnAFreshThread", "fresh"}}) {
                cases.push_back(
                    {std::string("Host") + handler.name + "HandlerRegistered" + order.name +
                         "TheLibraryCallsIt" + thread.name,
                     {NIMBREL_FORK_HANDLER_HOST, order.argument, handler.argument, thread.argument},
                     3,
                     "fork handled",
                     hostNotHere});
            }
            cases.push_back({std::string("Host") + handler.name + "HandlerRegistered" + order.name +
                                 "TheLibraryForksAgain",
                             {NIMBREL_FORK_HANDLER_HOST, order.argument, handler.argument, "record", "forks"},
                             3,
                             "fork handled",
                             hostNotHere});
        }
    }
#endif
#if defined(NIMBREL_CONCURRENT_FORKS)
    // Threads that fork at once, while other modules' handlers call the
    // library and fork again.
    const std::string forksNotHere = kAddressSanitizer || kThreadSanitizer
                                         ? "the sanitizer's allocator is not locked around fork(), so a "
                                           "child of a busy process may hang in it"
                                     : kEmulator ? kEmulatorForkChildren
                                                 : "";
    for (const char* forkers : {"2", "3", "8"}) {
        cases.push_back({std::string("ThreadsForkAtOnce") + forkers,
                         {NIMBREL_CONCURRENT_FORKS, forkers, "5000"},
                         2,
                         "forks: clean",
                         forksNotHere});
    }
#endif
    // Programs that start a thread in the child of a process with two.
    [[maybe_unused]] const std::string forkChildThreadsNotHere = kThreadSanitizer ? kNoThreadsInForkChildren
                                                                 : kEmulator      ? kEmulatorForkChildren
                                                                                  : "";
#if defined(NIMBREL_FORK_DURING_THREAD_END)
    // A fork while a thread ends, held in another module's key destructor in
    // the C library's first round (before the library's own) or a later one;
    // the child's next new thread may get that thread's key values.
    for (const char* round : {"first", "later"}) {
        cases.push_back({std::string("AForkChildsNewThreadStartsCleanWhileAThreadEndIsHeldInTheC") +
                             (std::string(round) == "first" ? "LibrarysFirstRound" : "LibrarysLaterRound"),
                         {NIMBREL_FORK_DURING_THREAD_END, round, "20"},
                         3,
                         "fork during thread end: 20 of 20 children clean",
                         forkChildThreadsNotHere});
    }
#endif
#if defined(NIMBREL_LATE_SET_NESTED_FORK)
    // A thread past its end holds a late set and forks, and another module's
    // child handler, run before the library's or after it, forks again.
    for (const char* order : {"before", "after"}) {
        cases.push_back({std::string("ALateThreadKeepsItsSetOverAForkInsideAHostsChildHandlerRegistered") +
                             (std::string(order) == "before" ? "Before" : "After") + "TheLibrary",
                         {NIMBREL_LATE_SET_NESTED_FORK, order, "10"},
                         3,
                         "late sets over nested forks: 10 of 10 trials kept",
                         forkChildThreadsNotHere});
    }
#endif
    [[maybe_unused]] const std::string realTimeNotHere =
        kEmulator ? "qemu-user does not pass a thread's scheduling on to the host" : "";
#if defined(NIMBREL_REALTIME_UNLOAD)
    // A real-time unloading thread on one CPU waits for an ordinary ending
    // thread.
    cases.push_back({"ARealTimeUnloadLetsTheThreadEndItWaitsForRun",
                     {NIMBREL_REALTIME_UNLOAD, "10"},
                     3,
                     "realtime unloads: clean",
                     realTimeNotHere});
#endif
#if defined(NIMBREL_REALTIME_LIST_LOCK)
    // A real-time thread on one CPU waits for the list of records that an
    // ordinary thread holds.
    cases.push_back({"ARealTimeWaiterForTheRecordListLetsItsHolderRun",
                     {NIMBREL_REALTIME_LIST_LOCK, "10"},
                     3,
                     "realtime list waits: clean",
                     realTimeNotHere});
#endif
#if defined(NIMBREL_LOADER_LOCK_HOST)
    // Threads end while the library unloads, in a host whose frees ask the
    // loader about each block.
    cases.push_back({"AThreadEndNeverWaitsForTheLoaderLockThatAnUnloadHolds",
                     {NIMBREL_LOADER_LOCK_HOST, kLoaderLockUnloads},
                     1,
                     "loader lock: clean"});
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Processes, EveryRun, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<ProcessCase>& info) { return info.param.name; });

}  // namespace
