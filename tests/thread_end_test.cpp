// Another library's thread-end code that runs on an ending thread after this
// library's own: it finds no stale context, and what it makes there is freed
// by the platform's later round of thread-end calls.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <nimbrel/nimbrel.h>

#include "support/alloc_control.h"
#include "support/allocation_view.h"
#include "support/late_thread_end.h"

namespace {

using namespace Nimbrel::ThreadContext;

TEST(ThreadEnd, LaterThreadEndCodeOfAnotherLibraryFindsNoStaleContextAndLeavesNothing) {
    NIMBREL_REQUIRE_ALLOCATION_VIEW();
    const long before = AllocControl::LiveBlocks();
    std::thread([] {
        Stack::Push("gone with the thread's end");
        Map::Set(1, std::string(100, 'p'));
        TLSMessage::Get();
        ArmLateThreadEnd();
    }).join();
    const LateThreadEndSeen seen = LastLateThreadEnd();
    EXPECT_TRUE(seen.ran);
    EXPECT_EQ(seen.top, "");
    EXPECT_EQ(seen.property, "");
    EXPECT_EQ(AllocControl::LiveBlocks(), before);
}

}  // namespace
