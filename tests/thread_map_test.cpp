// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <nimbrel/nimbrel.h>

#include "support/fresh_thread.h"

namespace {

using Nimbrel::ThreadContext::Map;
using namespace std::string_literals;

// Checks the per-thread map from 64-bit keys to strings: key range, replacement, exact bytes,
// copying, separation between threads, and clearing. Each test works on a fresh thread, so no key
// set elsewhere can show up, and small keys such as 1 can be reused freely. An unset key reads as
// an empty string, which is how the tests recognise a missing or cleared value.
constexpr std::uint64_t kMaxKey = std::numeric_limits<std::uint64_t>::max();

TEST(ThreadMap, KeysAcrossTheWholeRangeAreDistinct) {
    // Keys that differ only in their upper bits must not collide.
    const std::vector<std::uint64_t> keys = {
        0, 1, 0xFFFFFFFFull, 0x100000000ull, 0x100000001ull, 0x8000000000000000ull, kMaxKey - 1, kMaxKey};
    OnFreshThread([&keys] {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // The index in the value shows which key overwrote which: if keys were cut to 32 bits,
            // 0x100000000 would land on 0, and key 0 would read "value 3".
            Map::Set(keys[i], "value " + std::to_string(i));
        }
        // A separate loop, as an overwrite by a later key shows only once every key is set.
        for (std::size_t i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(Map::Get(keys[i]), "value " + std::to_string(i)) << "key " << keys[i];
        }
        EXPECT_EQ(Map::Get(2), "");
    });
}

TEST(ThreadMap, SetReplacesTheValue) {
    OnFreshThread([] {
        Map::Set(7, "a first value longer than the small-string buffer");
        Map::Set(7, "second");
        EXPECT_EQ(Map::Get(7), "second");
        // Reads the same as a key never set; the next Set must still take hold.
        Map::Set(7, "");
        EXPECT_EQ(Map::Get(7), "");
        Map::Set(7, "third");
        EXPECT_EQ(Map::Get(7), "third");
    });
}

TEST(ThreadMap, ValuesKeepEveryByte) {
    // The s suffix keeps all seven bytes; a plain literal would end at the first NUL.
    const std::string value = "a\0b\0\0\xff\n"s;
    OnFreshThread([&value] {
        Map::Set(1, value);
        const std::string got = Map::Get(1);
        EXPECT_EQ(got.size(), value.size());
        EXPECT_EQ(got, value);
    });
}

TEST(ThreadMap, StoredAndReturnedValuesAreIndependentCopies) {
    OnFreshThread([] {
        std::string value = "original";
        Map::Set(1, value);
        value[0] = 'X';
        std::string got = Map::Get(1);
        got[0] = 'Y';
        // Taken before the next Set, so it must keep the old text.
        const std::string earlier = Map::Get(1);
        Map::Set(1, "changed");
        EXPECT_EQ(earlier, "original");
        EXPECT_EQ(Map::Get(1), "changed");
    });
}

TEST(ThreadMap, PropertiesAreSeenOnTheSettingThreadAlone) {
    OnFreshThread([] {
        Map::Set(5, "mine");
        OnFreshThread([] {
            EXPECT_EQ(Map::Get(5), "");
            Map::Set(5, "theirs");
            EXPECT_EQ(Map::Get(5), "theirs");
        });
        EXPECT_EQ(Map::Get(5), "mine");
    });
}

TEST(ThreadMap, ClearRemovesEveryKeyAndTheMapStaysUsable) {
    OnFreshThread([] {
        Map::Set(0, "a");
        Map::Set(kMaxKey, "b");
        Map::Clear();
        EXPECT_EQ(Map::Get(0), "");
        EXPECT_EQ(Map::Get(kMaxKey), "");
        // Clearing an already empty map must do no harm.
        Map::Clear();
        Map::Set(0, "again");
        EXPECT_EQ(Map::Get(0), "again");
    });
}

TEST(ThreadMap, ClearLeavesTheStackAndBuffersAlone) {
    using namespace Nimbrel::ThreadContext;
    OnFreshThread([] {
        Stack::Push("level");
        char* message = TLSMessage::Get();
        // Get leaves the message buffer's text in place, so a change seen below would come from
        // Clear.
        std::strcpy(message, "kept");
        Map::Set(1, "gone");
        Map::Clear();
        EXPECT_EQ(Stack::Peek(), "[0] level");
        EXPECT_EQ(TLSMessage::Get(), message);
        EXPECT_STREQ(message, "kept");
        EXPECT_EQ(Map::Get(1), "");
    });
}

TEST(ThreadMap, StackClearLeavesThePropertiesAlone) {
    using namespace Nimbrel::ThreadContext;
    OnFreshThread([] {
        Map::Set(1, "kept");
        Stack::Push("level");
        Stack::Clear();
        EXPECT_EQ(Map::Get(1), "kept");
        EXPECT_EQ(Stack::Peek(), "");
    });
}

}  // namespace
