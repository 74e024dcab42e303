// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Every allocation of every operation failed in turn, in each state that
// matters: the exception reaches the caller, and the context and the locks
// are left as promised.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iostream>
#include <ostream>
#include <string>

#include <nimbrel/nimbrel.h>

#include "support/alloc_control.h"
#include "support/allocation_view.h"
#include "support/completes.h"
#include "support/failure_sweep.h"
#include "support/fresh_thread.h"

namespace {

using namespace Nimbrel;

// Drives the thread and global stores, and the per-thread buffers, through injected allocation
// failures and looks at what each failure leaves behind. Most of the work is a table of SweepCase
// rows that one parameterized test hands to SweepAllocationFailures, which yields the number of
// failure points. The tests after it pin down what a plain sweep cannot tell apart: whether a
// thread's record was kept, whether a new key's entry stayed, and whether other buffers were
// touched. They do so by counting the allocations of a following call. Global state outlives a
// test, so those rows use their own keys or empty the stack again.
const std::string kOld(60, 'o');  // values beyond the small-string buffer
const std::string kNew(90, 'n');
// What Peek gives for three levels of kOld. It is built from kOld, so it has to stay below it:
// constants in one file are initialized from top to bottom.
const std::string kTop3 = "[0] " + kOld + "->[1] " + kOld + "->[2] " + kOld;

void Nothing() {}

// A failed Set can leave the key's entry in the global map, and a second try with that key would
// then have one allocation fewer to fail. The row's setUp raises the number, so that its call and
// check both use the same key.
std::uint64_t newGlobalKey = 8100;  // each try of a new-key Set takes the next

void PushLevels(int depth) {
    for (int level = 0; level < depth; ++level) {
        ThreadContext::Stack::Push(kOld);
    }
}

void Depth3() { PushLevels(3); }

// Each level takes 60 characters and the four of "[n] ", with a two-character "->" between levels:
// depth 7 gives 7 * 64 + 6 * 2 = 460. This holds for depths 1 to 10, where the index has one
// digit.
std::size_t PathLength(int depth) {
    return static_cast<std::size_t>(depth) * (kOld.size() + 4) + (depth - 1) * 2;
}

void ThreadTopIs(const std::string& top) { EXPECT_EQ(ThreadContext::Stack::Peek(), top); }

// A global operation on the same store completes: the lock was released.
void MapLockIsFree() {
    // Asked from another thread because a store's lock can be taken again by the thread that holds
    // it, so a call made here would succeed even with the lock still held.
    EXPECT_TRUE(CompletesOnAnotherThread([] { GlobalContext::Map::Get(0); }));
}
void StackLockIsFree() {
    EXPECT_TRUE(CompletesOnAnotherThread([] { GlobalContext::Stack::Peek(); }));
}

void PopGlobalStack() {
    // An empty result is taken as the end of the stack, so this works only while no test here
    // pushes an empty string.
    while (!GlobalContext::Stack::Pop().empty()) {
    }
}

// A buffer whose allocation failed is made by the next Get, which allocates
// exactly that buffer.
std::function<void()> BufferIsRetried(char* (*get)()) {
    // The pointer is captured by value, as the returned check runs long after this function's
    // parameter is gone.
    return [get] {
        const std::size_t before = AllocControl::ThreadAllocations();
        EXPECT_NE(get(), nullptr);
        // Exactly one: two or more would mean that the failure had also lost the thread's record,
        // which the row's setUp made beforehand.
        EXPECT_EQ(AllocControl::ThreadAllocations() - before, 1u);
    };
}

// One row of the sweep. The setUp step brings about the state, call is the operation whose
// allocations fail, and tearDown removes global entries that would otherwise reach the next try.
struct SweepCase {
    const char* name;
    bool allocates;               // false: the call must allocate nothing
    bool global;                  // global cases leave entries behind
    std::function<void()> setUp;  // on a new thread
    std::function<void()> call;
    std::function<void()> check;  // after each failure
    std::function<void()> tearDown;
};

// GoogleTest finds this by argument type and prints the name in place of the object's raw bytes.
void PrintTo(const SweepCase& value, std::ostream* out) { *out << value.name; }

class AllocationSweep : public testing::TestWithParam<SweepCase> {
protected:
    void SetUp() override { NIMBREL_REQUIRE_ALLOCATION_VIEW(); }
};

TEST_P(AllocationSweep, FailsCleanlyAtEveryAllocation) {
    const SweepCase& sweep = GetParam();
    const int points =
        SweepAllocationFailures(sweep.setUp, sweep.call, sweep.check, sweep.tearDown, !sweep.global);
    if (sweep.allocates) {
        EXPECT_GT(points, 0);
    } else {
        // With no failure point there is no failure to look at, which is why the rows marked false
        // have Nothing as their check.
        EXPECT_EQ(points, 0);
    }
    std::cout << "sweep " << sweep.name << ": " << points << " failure points\n";
    RecordProperty("failure_points", points);
}

using ThreadContext::Map;
using ThreadContext::Stack;
using ThreadContext::TLSInternal;
using ThreadContext::TLSLayout;
using ThreadContext::TLSMessage;

// The state set up decides which allocations are left to fail. Setting a short "record" first
// makes the thread's record, so that a buffer's Get has only the buffer to allocate. Replacing 60
// characters by 90 has to grow the string, while replacing 90 by 60 fits in the space it already
// has and must not allocate.
INSTANTIATE_TEST_SUITE_P(
    Operations, AllocationSweep,
    testing::Values(
        SweepCase{"ThreadMapGet_NoRecord", false, false, Nothing, [] { Map::Get(1); }, Nothing, Nothing},
        SweepCase{"ThreadMapGet_Absent", false, false, [] { Map::Set(1, kOld); }, [] { Map::Get(2); },
                  Nothing, Nothing},
        SweepCase{"ThreadMapGet_Present", true, false, [] { Map::Set(1, kOld); }, [] { Map::Get(1); },
                  [] { EXPECT_EQ(Map::Get(1), kOld); }, Nothing},
        SweepCase{"ThreadMapSet_NoRecord", true, false, Nothing, [] { Map::Set(1, kNew); },
                  [] { EXPECT_EQ(Map::Get(1), ""); }, Nothing},
        SweepCase{"ThreadMapSet_NewKey", true, false, [] { Map::Set(2, kOld); }, [] { Map::Set(1, kNew); },
                  [] {
                      // Holds whether the entry or its value failed: a missing key and a key kept
                      // with an empty value both read as "".
                      EXPECT_EQ(Map::Get(1), "");
                      EXPECT_EQ(Map::Get(2), kOld);
                  },
                  Nothing},
        SweepCase{"ThreadMapSet_ExistingKeyGrows", true, false, [] { Map::Set(1, kOld); },
                  [] { Map::Set(1, kNew); }, [] { EXPECT_EQ(Map::Get(1), kOld); }, Nothing},
        SweepCase{"ThreadMapSet_ExistingKeyFits", false, false, [] { Map::Set(1, kNew); },
                  [] { Map::Set(1, kOld); }, Nothing, Nothing},
        SweepCase{"ThreadMapClear", false, false, [] { Map::Set(1, kOld); }, [] { Map::Clear(); }, Nothing,
                  Nothing},
        SweepCase{"ThreadStackPush_NoRecord", true, false, Nothing, [] { Stack::Push(kOld); },
                  [] { ThreadTopIs(""); }, Nothing},
        SweepCase{"ThreadStackPush_Empty", true, false, [] { Map::Set(1, "record"); },
                  [] { Stack::Push(kOld); }, [] { ThreadTopIs(""); }, Nothing},
        SweepCase{"ThreadStackPush_Depth3", true, false, Depth3, [] { Stack::Push(kNew); },
                  [] { ThreadTopIs(kTop3); }, Nothing},
        // Seven entries leave the deque's block one short, so the push also needs a new block.
        SweepCase{"ThreadStackPush_BlockFull", true, false, [] { PushLevels(7); }, [] { Stack::Push(kNew); },
                  [] { EXPECT_EQ(Stack::Peek().size(), PathLength(7)); }, Nothing},
        SweepCase{"ThreadStackPeek_NoRecord", false, false, Nothing, [] { Stack::Peek(); }, Nothing, Nothing},
        SweepCase{"ThreadStackPeek_Depth3", true, false, Depth3, [] { Stack::Peek(); },
                  [] { ThreadTopIs(kTop3); }, Nothing},
        SweepCase{"ThreadStackPop_NoRecord", false, false, Nothing, [] { Stack::Pop(); }, Nothing, Nothing},
        SweepCase{"ThreadStackPop_Depth3", false, false, Depth3, [] { Stack::Pop(); }, Nothing, Nothing},
        SweepCase{"ThreadStackClear", false, false, Depth3, [] { Stack::Clear(); }, Nothing, Nothing},
        SweepCase{"MessageGet_NoRecord", true, false, Nothing, [] { TLSMessage::Get(); }, Nothing, Nothing},
        SweepCase{"MessageGet_RecordWithoutBuffers", true, false, [] { Map::Set(1, "record"); },
                  [] { TLSMessage::Get(); }, BufferIsRetried(&TLSMessage::Get), Nothing},
        SweepCase{"MessageGet_Present", false, false, [] { TLSMessage::Get(); }, [] { TLSMessage::Get(); },
                  Nothing, Nothing},
        SweepCase{"LayoutGet_RecordWithoutBuffers", true, false, [] { Map::Set(1, "record"); },
                  [] { TLSLayout::Get(); }, BufferIsRetried(&TLSLayout::Get), Nothing},
        SweepCase{"LayoutGet_Present", false, false, [] { TLSLayout::Get(); }, [] { TLSLayout::Get(); },
                  Nothing, Nothing},
        SweepCase{"InternalGet_RecordWithoutBuffers", true, false, [] { Map::Set(1, "record"); },
                  [] { TLSInternal::Get(); }, BufferIsRetried(&TLSInternal::Get), Nothing},
        SweepCase{"InternalGet_Present", false, false, [] { TLSInternal::Get(); }, [] { TLSInternal::Get(); },
                  Nothing, Nothing},
        SweepCase{"Sizes", false, false, Nothing,
                  [] { EXPECT_EQ(TLSMessage::Size() + TLSLayout::Size() + TLSInternal::Size(), 33792); },
                  Nothing, Nothing},
        SweepCase{"GlobalMapGet_Absent", false, true, Nothing, [] { GlobalContext::Map::Get(8000); }, Nothing,
                  Nothing},
        SweepCase{"GlobalMapGet_Present", true, true, [] { GlobalContext::Map::Set(8001, kOld); },
                  [] { GlobalContext::Map::Get(8001); }, MapLockIsFree, Nothing},
        SweepCase{"GlobalMapSet_NewKey", true, true, [] { ++newGlobalKey; },
                  [] { GlobalContext::Map::Set(newGlobalKey, kNew); },
                  [] {
                      // This read is on the calling thread and would pass with the lock still
                      // held, so the check of the lock follows separately.
                      EXPECT_EQ(GlobalContext::Map::Get(newGlobalKey), "");
                      MapLockIsFree();
                  },
                  Nothing},
        SweepCase{"GlobalMapSet_ExistingKeyGrows", true, true, [] { GlobalContext::Map::Set(8003, kOld); },
                  [] { GlobalContext::Map::Set(8003, kNew); },
                  [] {
                      // A failed growth must leave all 60 old characters, neither an empty nor a
                      // partly written value.
                      EXPECT_EQ(GlobalContext::Map::Get(8003), kOld);
                      MapLockIsFree();
                  },
                  Nothing},
        SweepCase{"GlobalStackPush_Empty", true, true, Nothing, [] { GlobalContext::Stack::Push(kOld); },
                  [] {
                      EXPECT_EQ(GlobalContext::Stack::Peek(), "");
                      StackLockIsFree();
                  },
                  PopGlobalStack},
        SweepCase{"GlobalStackPush_Depth1", true, true, [] { GlobalContext::Stack::Push(kOld); },
                  [] { GlobalContext::Stack::Push(kNew); },
                  [] {
                      // The global Peek gives the bare text, without the "[0] " of a thread's
                      // path. Finding kOld shows that the failed push left nothing on top of it.
                      EXPECT_EQ(GlobalContext::Stack::Peek(), kOld);
                      StackLockIsFree();
                  },
                  PopGlobalStack},
        SweepCase{"GlobalStackPeek_Depth1", true, true, [] { GlobalContext::Stack::Push(kOld); },
                  [] { GlobalContext::Stack::Peek(); }, StackLockIsFree, PopGlobalStack},
        SweepCase{"GlobalStackPop_Empty", false, true, Nothing, [] { GlobalContext::Stack::Pop(); }, Nothing,
                  Nothing},
        SweepCase{"GlobalStackPop_Depth1", false, true, [] { GlobalContext::Stack::Push(kOld); },
                  [] { GlobalContext::Stack::Pop(); }, Nothing, PopGlobalStack}),
    [](const testing::TestParamInfo<SweepCase>& info) { return info.param.name; });

class ThreadAllocationFailure : public testing::Test {
protected:
    void SetUp() override { NIMBREL_REQUIRE_ALLOCATION_VIEW(); }
};

// Sorts the failure points by what the next Get has to allocate. If making the record took two
// allocations, there would be three points: after the first two the next Get makes record and
// buffer again, after the third the buffer alone. That gives recordFailures 2 and points 3, hence
// the "+ 1". A record kept half made would upset this count.
TEST_F(ThreadAllocationFailure, RecordCreationIsAllOrNothing) {
    int recordFailures = 0;
    auto check = [&recordFailures] {
        // The next Get makes the buffer alone if the record was kept, and the
        // record again if nothing of it was.
        const std::size_t start = AllocControl::ThreadAllocations();
        EXPECT_NE(ThreadContext::TLSMessage::Get(), nullptr);
        const std::size_t made = AllocControl::ThreadAllocations() - start;
        if (made > 1) {
            ++recordFailures;
        }
    };
    const int points = SweepAllocationFailures(
        Nothing, [] { ThreadContext::TLSMessage::Get(); }, check, Nothing, true);
    EXPECT_GE(recordFailures, 1);
    EXPECT_EQ(points, recordFailures + 1);
}

// The entry of a new key is made before its value is copied: after a failed
// copy it stays, with an empty value, so that a later Set of the key needs no
// new entry and a short value then allocates nothing at all.
struct MapFunctions {
    const char* name;
    // Plain function pointers let one test body run on both maps, so the two Set functions and the
    // two Get functions must keep matching signatures.
    void (*set)(std::uint64_t, const std::string&);
    std::string (*get)(std::uint64_t);
};

void PrintTo(const MapFunctions& value, std::ostream* out) { *out << value.name; }

class FailedNewKey : public testing::TestWithParam<MapFunctions> {
protected:
    void SetUp() override { NIMBREL_REQUIRE_ALLOCATION_VIEW(); }
};

TEST_P(FailedNewKey, StaysWithAnEmptyValue) {
    const MapFunctions& map = GetParam();
    OnFreshThread([&map] {
        // Makes the thread's record in advance. Otherwise its allocations would come first and the
        // failure below would hit the record, not the value's copy.
        map.set(1, "the record exists");
        // Has to be a key the global map does not hold yet, since its entries survive from one
        // test to the next.
        const std::uint64_t key = 8200;
        {
            const AllocControl::FailAfter failure(1);  // the entry is made, its value's copy fails
            EXPECT_THROW(map.set(key, kNew), std::bad_alloc);
            // Shows that the bad_alloc was the injected one. A failed ASSERT returns from this
            // lambda only, which must therefore return void.
            ASSERT_TRUE(failure.Triggered());
        }
        // An absent key would read the same, so this alone does not show that the entry stayed;
        // the allocation count below does.
        EXPECT_EQ(map.get(key), "");
        const std::size_t before = AllocControl::ThreadAllocations();
        // Five characters fit in the small-string buffer, so a new entry is the only thing this
        // Set could need to allocate.
        map.set(key, "short");
        EXPECT_EQ(AllocControl::ThreadAllocations() - before, 0u);
        EXPECT_EQ(map.get(key), "short");
    });
}

INSTANTIATE_TEST_SUITE_P(
    Maps, FailedNewKey,
    testing::Values(MapFunctions{"Thread", ThreadContext::Map::Set, ThreadContext::Map::Get},
                    MapFunctions{"Global", GlobalContext::Map::Set, GlobalContext::Map::Get}),
    [](const testing::TestParamInfo<MapFunctions>& info) { return info.param.name; });

// The record, a level and the message buffer exist before the failure, so the first allocation of
// TLSInternal::Get, the one made to fail, is its own buffer.
TEST_F(ThreadAllocationFailure, AFailedBufferLeavesTheOthersAndTheContextAlone) {
    OnFreshThread([] {
        ThreadContext::Map::Set(1, "record exists");
        ThreadContext::Stack::Push("level");
        char* message = ThreadContext::TLSMessage::Get();
        {
            const AllocControl::FailAfter failure(0);
            EXPECT_THROW(ThreadContext::TLSInternal::Get(), std::bad_alloc);
        }
        // The same address means that the message buffer was neither freed nor made anew, so
        // pointers a caller already holds stay valid.
        EXPECT_EQ(ThreadContext::TLSMessage::Get(), message);
        EXPECT_EQ(ThreadContext::Map::Get(1), "record exists");
        EXPECT_EQ(ThreadContext::Stack::Peek(), "[0] level");
    });
}

}  // namespace
