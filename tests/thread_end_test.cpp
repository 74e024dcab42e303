// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Another library's thread-end code that runs on an ending thread after this
// library's own, in every later round of key destructors: it finds no stale
// context, its calls are late calls, and over many thread ends nothing is
// left behind.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <nimbrel/nimbrel.h>

#include "support/alloc_control.h"
#include "support/allocation_view.h"
#include "support/heap_view.h"
#include "support/late_thread_end.h"

namespace {

using namespace Nimbrel::ThreadContext;

constexpr int kThreadEnds = 1000;
// Late callers' scratch buffers are made once for each of the first sixteen
// threads (by id) that need them, and never again.
constexpr long kLateBufferSets = 16;
constexpr long kLateBufferSetBytes = 16384 + 1024 + 16384;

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
    EXPECT_LE(AllocControl::LiveBlocks() - blocksBefore, kLateBufferSets)
        << "over " << kThreadEnds << " thread ends";
    EXPECT_LE(HeapBytesInUse() - heapBefore, kLateBufferSets * kLateBufferSetBytes + 64 * 1024)
        << "bytes, over " << kThreadEnds << " thread ends";
}

}  // namespace
