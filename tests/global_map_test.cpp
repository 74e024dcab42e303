// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <nimbrel/nimbrel.h>

#include "support/fresh_thread.h"

namespace {

using Nimbrel::GlobalContext::Map;
using namespace std::string_literals;

// The map is process-wide and has no Clear: each test keeps to keys of its own.
TEST(GlobalMap, KeysAcrossTheWholeRangeAreDistinct) {
    // The six keys have only two different low halves, 0 and 0xFFFFFFFF. A store that cut keys to
    // 32 bits would merge them into two entries.
    const std::vector<std::uint64_t> keys = {0,
                                             0xFFFFFFFFull,
                                             0x100000000ull,
                                             0x1000000FFFFFFFFull,
                                             0x8000000000000000ull,
                                             std::numeric_limits<std::uint64_t>::max()};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        Map::Set(keys[i], "global " + std::to_string(i));
    }
    // Reading starts only once the last key is set, so a key that overwrote another shows up here.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(Map::Get(keys[i]), "global " + std::to_string(i)) << "key " << keys[i];
    }
}

TEST(GlobalMap, AbsentKeyGivesAnEmptyStringAndCanStillBeSet) {
    // The read of an absent key must not keep the later Set from taking hold.
    EXPECT_EQ(Map::Get(1001), "");
    Map::Set(1001, "now set");
    EXPECT_EQ(Map::Get(1001), "now set");
}

TEST(GlobalMap, SetReplacesTheValue) {
    Map::Set(1002, "a first value longer than the small-string buffer");
    Map::Set(1002, "second");
    EXPECT_EQ(Map::Get(1002), "second");
    // An empty value reads the same as an absent key; Get alone cannot tell them apart.
    Map::Set(1002, "");
    EXPECT_EQ(Map::Get(1002), "");
}

TEST(GlobalMap, ValuesKeepEveryByte) {
    // The s suffix keeps all seven bytes. As a plain C string the literal would end at its first
    // byte, a null, and give an empty value.
    const std::string value = "\0a\0\xff\r\n\0"s;
    Map::Set(1003, value);
    const std::string got = Map::Get(1003);
    EXPECT_EQ(got.size(), value.size());
    EXPECT_EQ(got, value);
}

TEST(GlobalMap, EveryByteValueAndLongValuesPassThrough) {
    std::string bytes;
    for (int value = 0; value < 256; ++value) {
        bytes.push_back(static_cast<char>(value));
    }
    // 256 + 1048576 + 256 bytes, with each byte value at both ends, so that a cut or shifted end
    // is noticed.
    const std::string longValue = bytes + std::string(1 << 20, 'L') + bytes;
    Map::Set(1007, bytes);
    EXPECT_EQ(Map::Get(1007), bytes);
    Map::Set(1007, longValue);
    EXPECT_EQ(Map::Get(1007), longValue);
}

TEST(GlobalMap, StoredAndReturnedValuesAreIndependentCopies) {
    std::string value = "original";
    Map::Set(1004, value);
    // Changes the caller's string after the Set; the stored value must not follow.
    value[0] = 'X';
    std::string got = Map::Get(1004);
    // Changes the returned string, which must not reach the store either, as the next Get shows.
    got[0] = 'Y';
    const std::string earlier = Map::Get(1004);
    Map::Set(1004, "changed");
    // Read before the key was set again, so it keeps the old text.
    EXPECT_EQ(earlier, "original");
    EXPECT_EQ(Map::Get(1004), "changed");
}

TEST(GlobalMap, ValuesAreSharedByEveryThreadAndOutliveTheirSetter) {
    OnFreshThread([] { Map::Set(1005, "from a thread that has ended"); });
    EXPECT_EQ(Map::Get(1005), "from a thread that has ended");
    OnFreshThread([] { EXPECT_EQ(Map::Get(1005), "from a thread that has ended"); });
}

TEST(GlobalMap, IsApartFromTheThreadProperties) {
    Map::Set(1006, "global");
    EXPECT_EQ(Nimbrel::ThreadContext::Map::Get(1006), "");
    Nimbrel::ThreadContext::Map::Set(1006, "thread");
    EXPECT_EQ(Map::Get(1006), "global");
    // Clearing the thread's properties must leave the global value, and it also removes key 1006
    // from this thread.
    Nimbrel::ThreadContext::Map::Clear();
    EXPECT_EQ(Map::Get(1006), "global");
}

}  // namespace
