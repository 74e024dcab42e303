// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Another library's thread-end code that runs on an ending thread after this
// library's own, in every later round of key destructors: it finds no stale
// context, its calls are late calls, and over many thread ends nothing is
// left behind.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <deque>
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
// that reads without a record of its own.
TEST(ThreadEnd, FreesNothingItselfAndTheNextThreadWithoutARecordFreesTheRecord) {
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
    std::thread([] { EXPECT_EQ(Stack::Peek(), ""); }).join();
    EXPECT_EQ(AllocControl::LiveBlocks(), before);
}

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

INSTANTIATE_TEST_SUITE_P(ThreadEnd, LateBuffersOfManyThreads,
                         ::testing::Values(Ending::SixtyFourAtATime, Ending::InBurstsOfSixtyFour),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                             return info.param == Ending::SixtyFourAtATime ? "SixtyFourAtATime"
                                                                           : "InBurstsOfSixtyFour";
                         });

}  // namespace
