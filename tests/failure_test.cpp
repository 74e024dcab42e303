// Every allocation of an operation failed in turn: the exception reaches the
// caller and the context is left as promised.
#include <gtest/gtest.h>

#include <string>

#include <nimbrel/nimbrel.h>

#include "support/alloc_control.h"
#include "support/allocation_view.h"
#include "support/completes.h"
#include "support/failure_sweep.h"
#include "support/fresh_thread.h"

namespace {

using namespace Nimbrel;

const std::string kOld(60, 'o');  // values beyond the small-string buffer
const std::string kNew(90, 'n');

class AllocationFailure : public testing::Test {
protected:
    void SetUp() override { NIMBREL_REQUIRE_ALLOCATION_VIEW(); }
};

// The thread tests run on a thread of their own: once it has ended, nothing
// that a failed call made may be left.
class ThreadAllocationFailure : public AllocationFailure {
protected:
    void SetUp() override {
        AllocationFailure::SetUp();
        liveBefore = AllocControl::LiveBlocks();
    }
    void TearDown() override {
        if (!IsSkipped()) {
            EXPECT_EQ(AllocControl::LiveBlocks(), liveBefore);
        }
    }

private:
    long liveBefore = 0;
};

TEST_F(ThreadAllocationFailure, ThreadPushLeavesTheStackAsItWas) {
    OnFreshThread([] {
        // No record yet: the record stays or not, but the stack stays empty.
        EXPECT_GT(SweepAllocationFailures([] { ThreadContext::Stack::Push(kOld); },
                                          [] { EXPECT_EQ(ThreadContext::Stack::Peek(), ""); }),
                  0);
        const std::string top = ThreadContext::Stack::Peek();
        EXPECT_GT(SweepAllocationFailures([] { ThreadContext::Stack::Push(kNew); },
                                          [&top] { EXPECT_EQ(ThreadContext::Stack::Peek(), top); }),
                  1);
        EXPECT_EQ(ThreadContext::Stack::Peek(), "[0] " + kOld + "->[1] " + kNew);
    });
}

TEST_F(ThreadAllocationFailure, ThreadPeekLeavesTheStackAsItWas) {
    OnFreshThread([] {
        ThreadContext::Stack::Push(kOld);
        EXPECT_EQ(SweepAllocationFailures([] { ThreadContext::Stack::Peek(); },
                                          [] { EXPECT_EQ(ThreadContext::Stack::Peek(), "[0] " + kOld); }),
                  1);
    });
}

TEST_F(ThreadAllocationFailure, ThreadSetKeepsTheOldValueOrLeavesANewKeyEmpty) {
    OnFreshThread([] {
        EXPECT_GT(SweepAllocationFailures([] { ThreadContext::Map::Set(1, kOld); },
                                          [] { EXPECT_EQ(ThreadContext::Map::Get(1), ""); }),
                  0);
        EXPECT_EQ(SweepAllocationFailures([] { ThreadContext::Map::Set(1, kNew); },
                                          [] { EXPECT_EQ(ThreadContext::Map::Get(1), kOld); }),
                  1);
        EXPECT_EQ(ThreadContext::Map::Get(1), kNew);
    });
}

TEST_F(ThreadAllocationFailure, RecordCreationIsAllOrNothing) {
    OnFreshThread([] {
        const long before = AllocControl::LiveBlocks();
        int recordFailures = 0;
        auto check = [&] {
            if (AllocControl::LiveBlocks() == before) {
                ++recordFailures;  // nothing of the record is left
                return;
            }
            // The record was made and kept; only the buffer is missing.
            const std::size_t start = AllocControl::ThreadAllocations();
            EXPECT_NE(ThreadContext::TLSMessage::Get(), nullptr);
            EXPECT_EQ(AllocControl::ThreadAllocations() - start, 1u);
        };
        const int points = SweepAllocationFailures([] { ThreadContext::TLSMessage::Get(); }, check);
        EXPECT_GE(recordFailures, 1);
        EXPECT_EQ(points, recordFailures + 1);
    });
}

TEST_F(ThreadAllocationFailure, AFailedBufferIsMadeByTheNextGet) {
    OnFreshThread([] {
        ThreadContext::Map::Set(1, "record exists");
        const std::size_t before = AllocControl::ThreadAllocations();
        {
            const AllocControl::FailAfter failure(0);
            EXPECT_THROW(ThreadContext::TLSInternal::Get(), std::bad_alloc);
        }
        char* buffer = ThreadContext::TLSInternal::Get();
        EXPECT_NE(buffer, nullptr);
        EXPECT_EQ(buffer[0], '\0');
        EXPECT_EQ(AllocControl::ThreadAllocations() - before, 1u);
        EXPECT_EQ(ThreadContext::TLSInternal::Get(), buffer);
        EXPECT_EQ(ThreadContext::Map::Get(1), "record exists");
    });
}

TEST_F(AllocationFailure, GlobalSetKeepsTheOldValueAndFreesTheLock) {
    constexpr std::uint64_t kKey = 7000;
    auto lockIsFree = [] { EXPECT_TRUE(CompletesOnAnotherThread([] { GlobalContext::Map::Get(kKey); })); };
    EXPECT_GT(SweepAllocationFailures([] { GlobalContext::Map::Set(kKey, kOld); },
                                      [&lockIsFree] {
                                          EXPECT_EQ(GlobalContext::Map::Get(kKey), "");
                                          lockIsFree();
                                      }),
              0);
    EXPECT_EQ(SweepAllocationFailures([] { GlobalContext::Map::Set(kKey, kNew); },
                                      [&lockIsFree] {
                                          EXPECT_EQ(GlobalContext::Map::Get(kKey), kOld);
                                          lockIsFree();
                                      }),
              1);
    EXPECT_EQ(SweepAllocationFailures([] { GlobalContext::Map::Get(kKey); }, lockIsFree), 1);
    EXPECT_EQ(GlobalContext::Map::Get(kKey), kNew);
}

TEST_F(AllocationFailure, GlobalPushLeavesTheStackAsItWasAndFreesTheLock) {
    auto unchangedAndFree = [](const std::string& top) {
        EXPECT_TRUE(CompletesOnAnotherThread([top] { EXPECT_EQ(GlobalContext::Stack::Peek(), top); }));
    };
    ASSERT_EQ(GlobalContext::Stack::Peek(), "");
    EXPECT_GT(
        SweepAllocationFailures([] { GlobalContext::Stack::Push(kOld); }, [&] { unchangedAndFree(""); }), 1);
    EXPECT_GT(
        SweepAllocationFailures([] { GlobalContext::Stack::Push(kNew); }, [&] { unchangedAndFree(kOld); }),
        1);
    EXPECT_EQ(SweepAllocationFailures([] { GlobalContext::Stack::Peek(); },
                                      [&] { unchangedAndFree(kOld + "->" + kNew); }),
              1);
    EXPECT_EQ(GlobalContext::Stack::Pop(), kOld + "->" + kNew);
    EXPECT_EQ(GlobalContext::Stack::Pop(), kOld);
}

}  // namespace
