// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// A library whose thread slot could not be allocated at load: storing on a
// thread fails loudly instead of losing what was stored, and leaks nothing.
// Built also against a library whose slot finds no memory for a thread's
// record (NIMBREL_SLOT_WITHOUT_MEMORY), as the C library's keys beyond the
// first 32 do when their second-level block cannot be had: the failure is
// then std::bad_alloc, as for any other want of memory.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <system_error>

#include <nimbrel/nimbrel.h>

#include "support/alloc_control.h"
#include "support/allocation_view.h"

namespace {

using namespace Nimbrel;

// The name also becomes part of the test's own name, so it must be unique and made of letters,
// digits or underscores.
struct StoringOperation {
    const char* name;
    std::function<void()> call;
};

// Names the case in test listings.
void PrintTo(const StoringOperation& value, std::ostream* out) { *out << value.name; }

class WithoutASlot : public testing::TestWithParam<StoringOperation> {};

TEST_P(WithoutASlot, StoringRaisesResourceUnavailableAndLeaksNothing) {
    const bool counted = AllocControl::SeesLibraryAllocations();
    const long before = AllocControl::LiveBlocks();
    try {
        GetParam().call();
        ADD_FAILURE() << "no exception";
#if defined(NIMBREL_SLOT_WITHOUT_MEMORY)
    } catch (const std::bad_alloc&) {
#else
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::resource_unavailable_try_again);
        EXPECT_NE(std::string(error.what()).find("no thread slot"), std::string::npos) << error.what();
#endif
    }
    if (counted) {
        EXPECT_EQ(AllocControl::LiveBlocks(), before);
    }
}

// The 100-character value is too long for the usual in-place string storage, so a copy left behind
// would show as a live block.
INSTANTIATE_TEST_SUITE_P(
    Operations, WithoutASlot,
    testing::Values(StoringOperation{"MapSet", [] { ThreadContext::Map::Set(1, std::string(100, 'v')); }},
                    StoringOperation{"StackPush", [] { ThreadContext::Stack::Push("a"); }},
                    StoringOperation{"MessageGet", [] { ThreadContext::TLSMessage::Get(); }},
                    StoringOperation{"LayoutGet", [] { ThreadContext::TLSLayout::Get(); }},
                    StoringOperation{"InternalGet", [] { ThreadContext::TLSInternal::Get(); }}),
    [](const testing::TestParamInfo<StoringOperation>& info) { return info.param.name; });

// Clears, reads and Size must not throw here, as an exception would fail the test. The last Pop
// gives "g" alone because the global stack is empty before the Push; a level left there by an
// earlier test would come back joined to it.
TEST(WithoutASlotAtAll, ReadingFindsNothingAndTheGlobalContextWorks) {
    ThreadContext::Map::Clear();
    ThreadContext::Stack::Clear();
    EXPECT_EQ(ThreadContext::Map::Get(1), "");
    EXPECT_EQ(ThreadContext::Stack::Peek(), "");
    EXPECT_EQ(ThreadContext::Stack::Pop(), "");
    EXPECT_EQ(ThreadContext::TLSMessage::Size(), 16384);
    GlobalContext::Map::Set(1, "global");
    EXPECT_EQ(GlobalContext::Map::Get(1), "global");
    GlobalContext::Stack::Push("g");
    EXPECT_EQ(GlobalContext::Stack::Pop(), "g");
}

}  // namespace
