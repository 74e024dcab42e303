// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Another library's thread-end code that runs on an ending thread after this
// library's own, in every later round of key destructors: it finds no stale
// context, its calls are late calls, and over many thread ends nothing is
// left behind.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nimbrel/nimbrel.h>

#include "support/alloc_control.h"
#include "support/allocation_view.h"
#include "support/fresh_thread.h"
#include "support/heap_view.h"
#include "support/late_thread_end.h"

namespace {

using namespace Nimbrel::ThreadContext;

constexpr int kThreadEnds = 1000;

void EndAThreadThatUsedTheLibrary() {
    std::thread([] {
        Stack::Push("gone with the thread's end");
        Map::Set(1, std::string(100, 'p'));
        TLSMessage::Get();
        ArmLateThreadEnd();
    }).join();
}

TEST(ThreadEnd, LaterThreadEndCodeOfAnotherLibraryMakesLateCallsAndLeavesNothing) {
    NIMBREL_REQUIRE_ALLOCATION_VIEW();
    const long blocksBefore = AllocControl::LiveBlocks();
    const long heapBefore = HeapBytesInUse();
    for (int i = 0; i < kThreadEnds; ++i) {
        EndAThreadThatUsedTheLibrary();
    }
    const LateThreadEndSeen seen = LastLateThreadEnd();
    EXPECT_EQ(seen.rounds, LateThreadEndRounds());
    EXPECT_STREQ(seen.top, "");
    EXPECT_STREQ(seen.property, "");
    EXPECT_STREQ(seen.kept, "") << "a change after the thread's end took hold";
    EXPECT_TRUE(seen.buffersUsable);
    // Late callers' scratch buffers are static: the heap does not grow.
    EXPECT_LE(AllocControl::LiveBlocks() - blocksBefore, 0) << "over " << kThreadEnds << " thread ends";
    EXPECT_LE(HeapBytesInUse() - heapBefore, 64 * 1024) << "bytes, over " << kThreadEnds << " thread ends";
}

// Many threads end at once, each filling and checking its late scratch
// buffers from another library's later thread-end code: while sets are free
// no two share one, and sets of threads that have gone are used again, so
// no check finds a byte of another thread's.
enum class Ending { SixtyFourAtATime, InBurstsOfSixtyFour };

thread_local bool bodyReturned = false;
std::atomic<int> freesAfterTheBody{0};

void CountFreesAfterTheBody(void* /*block*/) {
    if (bodyReturned) {
        ++freesAfterTheBody;
    }
}

// A bare thread, whose own end frees nothing through operator delete.
void* MakeARecordAndEnd(void* /*unused*/) {
    Map::Set(1, std::string(100, 'p'));
    Stack::Push(std::string(100, 's'));
    TLSMessage::Get();
    bodyReturned = true;
    return nullptr;
}

// An unload may wait for the library's part of a thread end while it holds
// the loader's lock, and a host's free may take that lock: so that part
// frees nothing. The record it set aside is freed whole by the next thread
// that reads or clears without a record of its own, whichever call it makes.
struct RecordlessOperation {
    const char* name;
    void (*call)();
};

void PrintTo(const RecordlessOperation& value, std::ostream* out) { *out << value.name; }

class AThreadEnd : public ::testing::TestWithParam<RecordlessOperation> {};

TEST_P(AThreadEnd, FreesNothingItselfAndTheNextThreadWithoutARecordFreesTheRecord) {
    NIMBREL_REQUIRE_ALLOCATION_VIEW();
    FreeEndedThreadsRecords();
    const long before = AllocControl::LiveBlocks();
    AllocControl::SetFreeHook(&CountFreesAfterTheBody);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, &MakeARecordAndEnd, nullptr), 0);
    pthread_join(thread, nullptr);
    AllocControl::SetFreeHook(nullptr);
    EXPECT_EQ(freesAfterTheBody.load(), 0) << "frees in the thread's end";
    EXPECT_GT(AllocControl::LiveBlocks() - before, 0) << "the record was not set aside";
    std::thread(GetParam().call).join();
    EXPECT_EQ(AllocControl::LiveBlocks(), before) << "after " << GetParam().name << " on a new thread";
}

INSTANTIATE_TEST_SUITE_P(
    ThreadEnd, AThreadEnd,
    testing::Values(RecordlessOperation{"MapGet", [] { EXPECT_EQ(Map::Get(1), ""); }},
                    RecordlessOperation{"MapClear", [] { Map::Clear(); }},
                    RecordlessOperation{"StackPeek", [] { EXPECT_EQ(Stack::Peek(), ""); }},
                    RecordlessOperation{"StackPop", [] { EXPECT_EQ(Stack::Pop(), ""); }},
                    RecordlessOperation{"StackClear", [] { Stack::Clear(); }}),
    [](const testing::TestParamInfo<RecordlessOperation>& info) { return info.param.name; });

// Threads that keep working give back what a burst of thread ends set
// aside, with no new thread: the first operation of each that allocates
// anyway frees it, and operations that allocate nothing leave it.
struct AllocatingOperation {
    const char* name;
    void (*call)();
};

void PrintTo(const AllocatingOperation& value, std::ostream* out) { *out << value.name; }

class AfterABurstOfThreadEnds : public ::testing::TestWithParam<AllocatingOperation> {};

TEST_P(AfterABurstOfThreadEnds, TheNextAllocatingOperationOfAWorkingThreadFreesWhatWasSetAside) {
    NIMBREL_REQUIRE_ALLOCATION_VIEW();
#if defined(NIMBREL_TEST_EMULATOR)
    constexpr int kBurst = 200;
#else
    constexpr int kBurst = 2000;
#endif
    FreeEndedThreadsRecords();
    std::atomic<bool> workerReady{false};
    std::atomic<bool> burstEnded{false};
    long afterBurst = 0;
    long afterRead = 0;
    std::thread worker([&] {
        Map::Set(2, "the worker's own");  // its record, made before the burst
        workerReady = true;
        while (!burstEnded) {
            std::this_thread::yield();
        }
        Map::Get(2);
        Stack::Peek();
        afterRead = AllocControl::LiveBlocks();
        GetParam().call();
    });
    while (!workerReady) {
        std::this_thread::yield();
    }
    const long before = AllocControl::LiveBlocks();
    // All make their records before any ends: a record made frees what was
    // set aside before it.
    std::atomic<int> withRecords{0};
    std::atomic<bool> end{false};
    std::vector<std::thread> burst;
    for (int thread = 0; thread < kBurst; ++thread) {
        burst.emplace_back([&withRecords, &end] {
            Map::Set(1, std::string(1000, 'b'));
            TLSMessage::Get();
            ++withRecords;
            while (!end) {
                std::this_thread::yield();
            }
        });
    }
    while (withRecords < kBurst) {
        std::this_thread::yield();
    }
    end = true;
    for (std::thread& ended : burst) {
        ended.join();
    }
    afterBurst = AllocControl::LiveBlocks();
    burstEnded = true;
    worker.join();
    const long afterAllocating = AllocControl::LiveBlocks();
    EXPECT_GT(afterBurst - before, kBurst) << "the burst's records were not set aside";
    EXPECT_GT(afterRead - before, kBurst)
        << "an operation of a thread with a record that allocates nothing freed them";
    EXPECT_LT(afterAllocating - before, 16) << "blocks still held after the worker's " << GetParam().name;
    FreeEndedThreadsRecords();
}

INSTANTIATE_TEST_SUITE_P(
    Operations, AfterABurstOfThreadEnds,
    testing::Values(AllocatingOperation{"Push", [] { Stack::Push("allocates its path"); }},
                    AllocatingOperation{"SetOfANewKey", [] { Map::Set(3, "a new key's entry"); }},
                    AllocatingOperation{"SetOfALongerValue", [] { Map::Set(2, std::string(200, 'l')); }}),
    [](const testing::TestParamInfo<AllocatingOperation>& info) { return info.param.name; });

class LateBuffersOfManyThreads : public ::testing::TestWithParam<Ending> {};

TEST_P(LateBuffersOfManyThreads, AreNeverSharedWhileASetIsFree) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a set handed on from a thread that has ended but that nobody has joined yet is ordered "
                    "after that thread's last use only by the thread's end, which ThreadSanitizer does not "
                    "see: the checks here, in the other builds, judge the hand-on";
#endif
    constexpr int kEnds = 10000;
    constexpr std::size_t kAtOnce = 64;
    const LateBufferChecks before = LateBufferChecksMade();
    auto start = [] {
        return std::thread([] {
            Map::Set(1, "an ending thread's");
            ArmLateBufferCheck();
        });
    };
    std::deque<std::thread> running;
    for (int i = 0; i < kEnds; ++i) {
        if (running.size() == kAtOnce) {
            if (GetParam() == Ending::SixtyFourAtATime) {
                running.front().join();
                running.pop_front();
            } else {
                for (std::thread& thread : running) {
                    thread.join();
                }
                running.clear();
            }
        }
        running.push_back(start());
    }
    for (std::thread& thread : running) {
        thread.join();
    }
    const LateBufferChecks after = LateBufferChecksMade();
    EXPECT_GE(after.made - before.made, kEnds) << "the late code did not run";
    EXPECT_EQ(after.foreign - before.foreign, 0) << "of " << after.made - before.made << " checks";
}

// Late code of the test's own: a key made after the library's, so that its
// destructor runs after the library's thread end in the same round. Its value
// is what to do there, on the ending thread's late message buffer.
struct LateAction {
    char fill = 0;                         // what to fill the buffer with; 0: leave it
    bool* readsFresh = nullptr;            // where to tell whether it first read as fresh
    char** buffer = nullptr;               // where to put the buffer's address
    void (*then)(char* buffer) = nullptr;  // what to do next with it
};

void RunLateAction(void* value) {
    const LateAction& action = *static_cast<const LateAction*>(value);
    char* const buffer = TLSMessage::Get();
    if (action.readsFresh != nullptr) {
        *action.readsFresh = buffer[0] == '\0';
    }
    if (action.fill != 0) {
        std::memset(buffer, action.fill, static_cast<std::size_t>(TLSMessage::Size()));
    }
    if (action.buffer != nullptr) {
        *action.buffer = buffer;
    }
    if (action.then != nullptr) {
        action.then(buffer);
    }
}

pthread_key_t LateActionKey() {
    static const pthread_key_t key = [] {
        pthread_key_t made;
        pthread_key_create(&made, &RunLateAction);
        return made;
    }();
    return key;
}

// Runs `action` in the late code of a new thread, which uses the library
// first, so that the library's thread end runs before; waits for it to end.
void EndAThreadWithLateAction(LateAction& action, pid_t* id = nullptr) {
    std::thread([&action, id] {
        if (id != nullptr) {
            *id = static_cast<pid_t>(syscall(SYS_gettid));
        }
        Map::Set(1, "before its end");
        pthread_setspecific(LateActionKey(), &action);
    }).join();
}

bool Holds(const char* buffer, char fill) {
    for (int i = 0; i < TLSMessage::Size(); ++i) {
        if (buffer[i] != fill) {
            return false;
        }
    }
    return true;
}

// Each forks with no other thread busy, so a sanitizer's allocator is free
// at the fork.
#if defined(__SANITIZE_THREAD__) || defined(NIMBREL_TEST_EMULATOR)
# define SKIP_CHILDREN_WITH_THREADS()                                                                \
  GTEST_SKIP()                                                                                       \
      << "ThreadSanitizer starts no thread in the child of a process with several, and qemu-user's " \
         "children of such a process cannot reliably start threads"
#else
# define SKIP_CHILDREN_WITH_THREADS() static_cast<void>(0)
#endif

// Waits for a child that exits by itself; its exit status, or -1.
int ChildStatus(pid_t child) {
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Every set of the pool is usable: one late thread more than it has sets,
// all alive at once, get that many buffers, the pool's sets and the spare
// that the threads beyond them share. A set handed on from a gone thread
// reads as fresh.
constexpr int kLateSets = 128;
std::atomic<int> lateThreadsWaiting{0};
std::atomic<bool> lateThreadsMayEnd{false};

void WaitForTheOthers(char* /*buffer*/) {
    ++lateThreadsWaiting;
    while (!lateThreadsMayEnd.load()) {
        std::this_thread::yield();
    }
}

// `count` threads whose late code runs at once, each waiting there for the
// others and filling its late message buffer with `fill` (0: none): their
// ids and buffers.
struct LateThreads {
    std::vector<pid_t> ids;
    std::vector<char*> buffers;
};

LateThreads RunLateCodeTogether(int count, char fill = 0, void (*whileTheyWait)() = nullptr) {
    const auto size = static_cast<std::size_t>(count);
    LateThreads made{std::vector<pid_t>(size), std::vector<char*>(size)};
    std::vector<LateAction> actions(size);
    lateThreadsWaiting = 0;
    lateThreadsMayEnd = false;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < size; ++i) {
        actions[i] = LateAction{fill, nullptr, &made.buffers[i], &WaitForTheOthers};
        threads.emplace_back([&made, &action = actions[i], i] {
            made.ids[i] = static_cast<pid_t>(syscall(SYS_gettid));
            Map::Set(1, "before its end");
            pthread_setspecific(LateActionKey(), &action);
        });
    }
    while (lateThreadsWaiting.load() < count) {
        std::this_thread::yield();
    }
    if (whileTheyWait != nullptr) {
        whileTheyWait();
    }
    lateThreadsMayEnd = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    return made;
}

TEST(ThreadEnd, EverySetOfThePoolIsUsedBeforeTheSpareAndAHandedOnSetReadsFresh) {
    constexpr int kThreads = kLateSets + 1;
    std::vector<char*> distinct = RunLateCodeTogether(kThreads, 'g').buffers;
    std::sort(distinct.begin(), distinct.end());
    EXPECT_EQ(std::unique(distinct.begin(), distinct.end()) - distinct.begin(), kThreads)
        << "late threads shared a set while the pool had one free";

    bool fresh = false;
    LateAction after{0, &fresh};
    EndAThreadWithLateAction(after);
    EXPECT_TRUE(fresh) << "a set handed on from a gone thread kept its text";
}

// A late caller keeps its set over every later round of key destructors:
// the same message buffer, with what it wrote there in the first, also
// when its set is the pool's last, every other set being held.
// Written in rounds that may come after a race detector has ended its state
// of the thread, so the join orders nothing for it: atomics, in static
// storage that nothing else reuses.
struct RoundsCheck {
    std::atomic<int> rounds{0};
    std::atomic<char*> first{nullptr};
    std::atomic<bool> kept{true};
};

RoundsCheck aloneCheck;
RoundsCheck lastSetCheck;

pthread_key_t RoundsCheckKey();

void CheckTheSetAcrossRounds(void* value) {
    RoundsCheck& check = *static_cast<RoundsCheck*>(value);
    char* const buffer = TLSMessage::Get();
    if (check.rounds++ == 0) {
        std::memset(buffer, 'k', static_cast<std::size_t>(TLSMessage::Size()));
        check.first = buffer;
    } else if (buffer != check.first.load() || !Holds(buffer, 'k')) {
        check.kept = false;
    }
    pthread_setspecific(RoundsCheckKey(), value);  // and again in the next round, while there is one
}

pthread_key_t RoundsCheckKey() {
    static const pthread_key_t key = [] {
        pthread_key_t made;
        pthread_key_create(&made, &CheckTheSetAcrossRounds);
        return made;
    }();
    return key;
}

void EndAThreadCheckingItsSetAcrossRounds(RoundsCheck& check) {
    check.rounds = 0;
    check.first = nullptr;
    check.kept = true;
    std::thread([&check] {
        Map::Set(1, "before its end");
        pthread_setspecific(RoundsCheckKey(), &check);
    }).join();
}

TEST(ThreadEnd, ALateCallerKeepsItsSetAndWhatItWroteThereOverEveryLaterRound) {
    EndAThreadCheckingItsSetAcrossRounds(aloneCheck);
    EXPECT_GE(aloneCheck.rounds.load(), 2);
    EXPECT_TRUE(aloneCheck.kept.load()) << "over " << aloneCheck.rounds.load() << " rounds";

    RunLateCodeTogether(kLateSets - 1, 0, [] { EndAThreadCheckingItsSetAcrossRounds(lastSetCheck); });
    EXPECT_GE(lastSetCheck.rounds.load(), 2);
    EXPECT_TRUE(lastSetCheck.kept.load())
        << "with the pool's last set, over " << lastSetCheck.rounds.load() << " rounds";
}

// In the child of a fork made from a thread's late code: that thread keeps
// its late set, same address and same content; the sets the parent's gone
// threads held are free, so that new late threads there take those first
// and never the forking thread's. Before the fork every set is held, the
// forking thread's taken last.
char* forkingThreadsBuffer = nullptr;
std::atomic<int> lateForkChild{-1};

void ForkInTheLatePhase(char* buffer) {
    forkingThreadsBuffer = buffer;
    const pid_t child = fork();
    if (child != 0) {
        lateForkChild = ChildStatus(child);
        return;
    }
    bool kept = TLSMessage::Get() == buffer && Holds(buffer, 'F');
    bool neverGiven = true;
    for (int i = 0; i < 128; ++i) {
        char* given = nullptr;
        LateAction other{'c', nullptr, &given};
        EndAThreadWithLateAction(other);
        neverGiven = neverGiven && given != forkingThreadsBuffer;
    }
    kept = kept && Holds(buffer, 'F');
    std::_Exit(kept && neverGiven ? 0 : 1);
}

TEST(ThreadEnd, ALateThreadThatForksKeepsItsSetInTheChildAndNoNewThreadGetsIt) {
    SKIP_CHILDREN_WITH_THREADS();
    for (int i = 0; i < 128; ++i) {
        LateAction filler{'f'};
        EndAThreadWithLateAction(filler);
    }
    LateAction forking{'F', nullptr, nullptr, &ForkInTheLatePhase};
    EndAThreadWithLateAction(forking);
    EXPECT_EQ(lateForkChild.load(), 0) << "1: the set was lost or given away in the child";
}

// A thread that the system gives a gone late thread's id takes no set of
// that thread's for its own: its first late buffer reads as fresh. Ids are
// reused on purpose in a pid namespace of the test's own, whose next id is
// set by hand.
int AThreadWithAReusedId() {
    pid_t gone = 0;
    LateAction first{'H'};
    EndAThreadWithLateAction(first, &gone);
    FILE* next = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (next == nullptr || std::fprintf(next, "%d", gone - 1) < 0 || std::fclose(next) != 0) {
        return 77;
    }
    pid_t reused = 0;
    bool fresh = false;
    LateAction second{'R', &fresh};
    EndAThreadWithLateAction(second, &reused);
    if (reused != gone) {
        return 77;
    }
    return fresh ? 0 : 1;
}

// Runs `body` as the first process of a pid namespace of its own, and
// returns its exit status: 77 where the system would not give an id again,
// 78 where there is no namespace to make. A child of this process makes the
// namespace, so that this process and its sanitizer's helpers stay in their
// own.
int StatusInAPidNamespace(int (*body)()) {
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWPID) != 0) {
            std::_Exit(78);
        }
        const pid_t init = fork();
        if (init == 0) {
            std::_Exit(body());
        }
        std::_Exit(ChildStatus(init));
    }
    return ChildStatus(child);
}

#define SKIP_UNLESS_IDS_CAME_BACK(status)                          \
 if ((status) == 78) {                                             \
  GTEST_SKIP() << "no pid namespace of our own here (needs root)"; \
 }                                                                 \
 if ((status) == 77) {                                             \
  GTEST_SKIP() << "the system would not give the ids again";       \
 }                                                                 \
 static_cast<void>(0)

TEST(ThreadEnd, ANewThreadWithAGoneLateThreadsIdGetsAFreshSet) {
    SKIP_CHILDREN_WITH_THREADS();
    const int status = StatusInAPidNamespace(&AThreadWithAReusedId);
    SKIP_UNLESS_IDS_CAME_BACK(status);
    EXPECT_EQ(status, 0) << "the new thread read the gone thread's buffer";
}

// Every set held by a late thread that has gone, and each of their ids given
// to a thread that lives on and makes no late call: the late threads that
// come next still get a set each, and none shares the spare.
int LateThreadsAfterTheirHoldersIdsCameBack() {
    LateThreads holders = RunLateCodeTogether(kLateSets);
    std::sort(holders.ids.begin(), holders.ids.end());
    FILE* next = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (next == nullptr || std::fprintf(next, "%d", holders.ids.front() - 1) < 0 || std::fclose(next) != 0) {
        return 77;
    }
    std::atomic<bool> mayEnd{false};
    std::vector<pid_t> reused(kLateSets);
    std::vector<std::thread> living;
    for (std::size_t i = 0; i < reused.size(); ++i) {
        living.emplace_back([&mayEnd, &id = reused[i]] {
            id = static_cast<pid_t>(syscall(SYS_gettid));
            while (!mayEnd.load()) {
                std::this_thread::yield();
            }
        });
    }
    LateThreads after = RunLateCodeTogether(kLateSets / 2);
    mayEnd = true;
    for (std::thread& thread : living) {
        thread.join();
    }
    std::sort(reused.begin(), reused.end());
    if (reused != holders.ids) {
        return 77;
    }
    std::sort(after.buffers.begin(), after.buffers.end());
    const auto distinct = std::unique(after.buffers.begin(), after.buffers.end()) - after.buffers.begin();
    return distinct == kLateSets / 2 ? 0 : 1;
}

TEST(ThreadEnd, GoneHoldersWhoseIdsCameBackLeaveTheirSetsToTheNextLateThreads) {
    SKIP_CHILDREN_WITH_THREADS();
    const int status = StatusInAPidNamespace(&LateThreadsAfterTheirHoldersIdsCameBack);
    SKIP_UNLESS_IDS_CAME_BACK(status);
    EXPECT_EQ(status, 0) << "late threads shared the spare while the pool had sets free";
}

INSTANTIATE_TEST_SUITE_P(ThreadEnd, LateBuffersOfManyThreads,
                         ::testing::Values(Ending::SixtyFourAtATime, Ending::InBurstsOfSixtyFour),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                             return info.param == Ending::SixtyFourAtATime ? "SixtyFourAtATime"
                                                                           : "InBurstsOfSixtyFour";
                         });

}  // namespace
