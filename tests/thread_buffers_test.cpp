// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <set>
#include <string>

#include <nimbrel/nimbrel.h>

#include "support/fresh_thread.h"

namespace {

using namespace Nimbrel::ThreadContext;

// Checks the three per-thread buffers through a table: each BufferClass holds one buffer's
// functions, its expected length and whether every Get empties it, and the ThreadBuffer tests run
// once per entry. Bodies that touch a buffer run on a fresh thread, so they start from that
// thread's first Get. Two plain tests then look at the buffers side by side and next to the map
// and the stack.
struct BufferClass {
    const char* name;
    char* (*get)();
    int (*size)();
    int expectedSize;
    bool resetsOnEveryGet;
};

// Names the case in test listings.
void PrintTo(const BufferClass& value, std::ostream* out) { *out << value.name; }

class ThreadBuffer : public testing::TestWithParam<BufferClass> {};

TEST_P(ThreadBuffer, SizeIsTheFixedLength) { EXPECT_EQ(GetParam().size(), GetParam().expectedSize); }

TEST_P(ThreadBuffer, FirstGetGivesAnEmptyStringAndTheWholeLengthIsUsable) {
    const BufferClass& buffer = GetParam();
    OnFreshThread([&buffer] {
        char* bytes = buffer.get();
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(bytes[0], '\0');
        // Fills the last byte too, so no terminator is left and the buffer must not be read as a
        // string afterwards.
        std::memset(bytes, 'x', static_cast<std::size_t>(buffer.size()));
        EXPECT_EQ(bytes[buffer.size() - 1], 'x');
    });
}

TEST_P(ThreadBuffer, RepeatedGetGivesTheSameBufferWithItsContent) {
    const BufferClass& buffer = GetParam();
    OnFreshThread([&buffer] {
        char* bytes = buffer.get();
        std::strcpy(bytes, "written");
        EXPECT_EQ(buffer.get(), bytes);
        // A reset writes only the first byte: "written" becomes a NUL followed by "ritten".
        if (buffer.resetsOnEveryGet) {
            EXPECT_EQ(bytes[0], '\0');
            EXPECT_STREQ(bytes + 1, "ritten");
        } else {
            EXPECT_STREQ(bytes, "written");
        }
    });
}

TEST_P(ThreadBuffer, EachThreadHasItsOwnBuffer) {
    const BufferClass& buffer = GetParam();
    OnFreshThread([&buffer] {
        char* mine = buffer.get();
        // Starts at the second byte, out of reach of a Get that zeroes the first.
        std::strcpy(mine + 1, "mine");
        // The outer thread is still alive here, so an equal address would mean sharing, not reuse.
        OnFreshThread([&buffer, mine] {
            char* theirs = buffer.get();
            EXPECT_NE(theirs, mine);
            std::strcpy(theirs + 1, "theirs");
        });
        EXPECT_STREQ(mine + 1, "mine");
    });
}

INSTANTIATE_TEST_SUITE_P(
    Classes, ThreadBuffer,
    testing::Values(BufferClass{"Message", &TLSMessage::Get, &TLSMessage::Size, 16384, false},
                    BufferClass{"Layout", &TLSLayout::Get, &TLSLayout::Size, 1024, true},
                    BufferClass{"Internal", &TLSInternal::Get, &TLSInternal::Size, 16384, false}),
    [](const testing::TestParamInfo<BufferClass>& info) { return info.param.name; });

TEST(ThreadBuffers, TheThreeBuffersAreDistinct) {
    OnFreshThread([] {
        // A set drops equal pointers, so its size is 3 only if all three differ.
        const std::set<char*> buffers = {TLSMessage::Get(), TLSLayout::Get(), TLSInternal::Get()};
        EXPECT_EQ(buffers.size(), 3u);
    });
}

TEST(ThreadBuffers, GetLeavesPropertiesAndStackAlone) {
    OnFreshThread([] {
        Map::Set(1, "kept");
        Stack::Push("level");
        TLSMessage::Get();
        TLSLayout::Get();
        TLSInternal::Get();
        EXPECT_EQ(Map::Get(1), "kept");
        EXPECT_EQ(Stack::Peek(), "[0] level");
    });
}

}  // namespace
