// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// When a thread's record and buffers are made and freed, seen through the
// allocations they need.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include <nimbrel/nimbrel.h>

#include "support/alloc_control.h"
#include "support/allocation_view.h"
#include "support/fresh_thread.h"
#include "support/heap_view.h"

namespace {

using namespace Nimbrel::ThreadContext;
using AllocControl::ThreadAllocations;

const std::string kLongText(100, 'x');  // beyond the small-string buffer

// Allocations that `body` makes on the calling thread.
template <class Body>
std::size_t AllocationsOf(Body&& body) {
    // The counter belongs to the calling thread, so work on other threads does not disturb the
    // difference, and anything `body` hands to another thread would go uncounted.
    const std::size_t before = ThreadAllocations();
    body();
    return ThreadAllocations() - before;
}

class Record : public testing::Test {
protected:
    // GTEST_SKIP returns from the function it stands in. Used directly in SetUp, it makes gtest
    // pass over the test body too; inside a lambda or a helper it would only leave that.
    void SetUp() override { NIMBREL_REQUIRE_ALLOCATION_VIEW(); }
};

TEST_F(Record, ReadingAndClearingMakeNoRecord) {
    OnFreshThread([] {
        EXPECT_EQ(AllocationsOf([] {
                      EXPECT_EQ(Map::Get(1), "");
                      Map::Clear();
                      EXPECT_EQ(Stack::Peek(), "");
                      EXPECT_EQ(Stack::Pop(), "");
                      Stack::Clear();
                      // 16384 + 1024 + 16384: the sizes can be asked for without making the
                      // buffers.
                      EXPECT_EQ(TLSMessage::Size() + TLSLayout::Size() + TLSInternal::Size(), 33792);
                  }),
                  0u);
        // Had any of them made the record, this Push would not have to.
        const std::size_t withoutRecord = AllocationsOf([] { Stack::Push("a"); });
        // Empties the stack so that both pushes start from the same state, and the difference
        // between the counts is what only the first one had to set up.
        Stack::Clear();
        const std::size_t withRecord = AllocationsOf([] { Stack::Push("a"); });
        EXPECT_GT(withoutRecord, withRecord);
    });
}

// The sizes of what `body` allocates, in order.
template <class Body>
std::vector<std::size_t> AllocationSizesOf(Body&& body) {
    AllocControl::StartTrace();
    body();
    std::vector<std::size_t> sizes;
    // StopTrace runs once, before the first push_back, so the growth of `sizes` is not recorded.
    for (const AllocControl::TraceEvent& event : AllocControl::StopTrace()) {
        if (event.allocation) {
            sizes.push_back(event.size);
        }
    }
    return sizes;
}

TEST_F(Record, StoringMakesTheRecordButNoBufferAndEachFirstGetAllocatesItsBufferExactly) {
    OnFreshThread([] {
        // Makes the record ahead of the traces, which then hold the buffers alone.
        Map::Set(1, "v");
        using Sizes = std::vector<std::size_t>;
        // The braces make a list of one element, 16384, not a vector of that length. Equality
        // therefore asks for exactly one allocation of exactly that size.
        EXPECT_EQ(AllocationSizesOf([] { TLSMessage::Get(); }), Sizes{16384});
        EXPECT_EQ(AllocationSizesOf([] { TLSLayout::Get(); }), Sizes{1024});
        EXPECT_EQ(AllocationSizesOf([] { TLSInternal::Get(); }), Sizes{16384});
    });
}

TEST_F(Record, EachBufferIsMadeOnceOnItsOwnFirstGet) {
    OnFreshThread([] {
        // Nothing was stored on this thread before, so this Get has to make the record as well;
        // the first Gets of the other two buffers below cost one allocation each.
        const std::size_t first = AllocationsOf([] { TLSLayout::Get(); });
        EXPECT_GT(first, 1u);  // the record and the buffer
        EXPECT_EQ(AllocationsOf([] {
                      TLSLayout::Get();
                      TLSLayout::Get();
                  }),
                  0u);
        EXPECT_EQ(AllocationsOf([] { TLSMessage::Get(); }), 1u);
        EXPECT_EQ(AllocationsOf([] { TLSInternal::Get(); }), 1u);
        EXPECT_EQ(AllocationsOf([] {
                      TLSMessage::Get();
                      TLSInternal::Get();
                  }),
                  0u);
    });
}

TEST_F(Record, QuietOperationsAllocateNothing) {
    OnFreshThread([] {
        Map::Set(1, kLongText);
        Stack::Push(kLongText);
        // Built outside the counted body, where the concatenation would itself allocate.
        const std::string top = "[0] " + kLongText;
        EXPECT_EQ(AllocationsOf([&top] {
                      EXPECT_EQ(Map::Get(2), "");
                      // The path is 104 characters, too long for a small string, so a count of
                      // zero also means that Pop returns it without a new heap block.
                      EXPECT_EQ(Stack::Pop(), top);
                      EXPECT_EQ(Stack::Pop(), "");
                      EXPECT_EQ(Stack::Peek(), "");
                  }),
                  0u);
    });
}

TEST_F(Record, ReplacingAValueReusesItsStorageWhenItFits) {
    OnFreshThread([] {
        Map::Set(1, kLongText);
        // 50 characters are still too many for the small-string buffer. Zero allocations thus show
        // that the block of the 100-character value was reused, not that the new value fitted
        // inline.
        const std::string shorter(50, 'y');
        EXPECT_EQ(AllocationsOf([&shorter] { Map::Set(1, shorter); }), 0u);
        EXPECT_EQ(Map::Get(1), shorter);
    });
}

TEST_F(Record, AnEndingThreadFreesEverythingItMade) {
    // Counts blocks of all threads, less those freed, so the two readings can be compared from
    // outside the thread that allocated.
    const long before = AllocControl::LiveBlocks();
    OnFreshThread([] {
        Map::Set(1, kLongText);
        Stack::Push(kLongText);
        Stack::Push(kLongText);
        TLSMessage::Get();
        TLSLayout::Get();
        TLSInternal::Get();
    });
    EXPECT_EQ(AllocControl::LiveBlocks(), before);
}

#if defined(__SANITIZE_THREAD__)
constexpr int kChurnThreads = 1000;  // thread starts are slow under ThreadSanitizer
#elif defined(NIMBREL_TEST_EMULATOR)
constexpr int kChurnThreads = 2000;  // and under an emulator, most of all on a busy machine
#else
constexpr int kChurnThreads = 10000;
#endif

TEST_F(Record, ManyThreadsComeAndGoWithoutGrowth) {
    const long before = AllocControl::LiveBlocks();
    // Resident memory is only printed, never checked: an allocator may keep freed pages, while the
    // count of live blocks is exact.
    const long residentBefore = ResidentKilobytes();
    for (int i = 0; i < kChurnThreads; ++i) {
        OnFreshThread([] {
            Stack::Push(kLongText);
            Map::Set(1, kLongText);
            TLSMessage::Get();
        });
    }
    // Read before the output below, so that nothing the stream allocates is counted. One block
    // left behind per thread would show here as kChurnThreads, not as a lone stray.
    const long grown = AllocControl::LiveBlocks() - before;
    std::cout << kChurnThreads << " threads: " << grown << " blocks more; resident " << residentBefore
              << " KiB before, " << ResidentKilobytes() << " KiB after\n";
    EXPECT_EQ(grown, 0);
}

}  // namespace
