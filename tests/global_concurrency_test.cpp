// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <nimbrel/nimbrel.h>

#include "support/completes.h"
#include "support/held_copy.h"

namespace {

using namespace Nimbrel::GlobalContext;

// Also bounds the letters: writers 0 to 7 write 'A' to 'H', and IsWholeValue rejects a value that
// starts with anything else.
constexpr int kThreads = 8;
constexpr int kRounds = 2000;

// Each writer's values are its own letter repeated to a length of its own, so
// a mixture of two values is easy to see.
std::string ValueOf(int writer) {
    // Writer 0 gives 40 times 'A' and writer 7 gives 131 times 'H', so one writer's length with
    // another's letters equals no writer's value.
    return std::string(40 + static_cast<std::size_t>(writer) * 13, static_cast<char>('A' + writer));
}

bool IsWholeValue(const std::string& value) {
    if (value.empty()) {
        // A reader may ask for a key before a writer has set it, so an empty result is no mixture.
        return true;
    }
    const int writer = value[0] - 'A';
    return writer >= 0 && writer < kThreads && value == ValueOf(writer);
}

template <class Body>
void RunThreads(Body body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back(body, i);
    }
    for (std::thread& thread : threads) {
        // The bodies hold references to the caller's counters, so the threads must have ended
        // before this returns.
        thread.join();
    }
}

TEST(GlobalConcurrency, ReadersSeeOnlyWholeValues) {
    constexpr std::uint64_t kFirstKey = 5000;
    std::atomic<int> mixtures{0};
    RunThreads([&mixtures](int writer) {
        const std::string mine = ValueOf(writer);
        for (int round = 0; round < kRounds; ++round) {
            const std::uint64_t key = kFirstKey + static_cast<std::uint64_t>(round % 4);
            Map::Set(key, mine);
            // Rounds cycle through keys 5000 to 5003, which the threads share, so either read may
            // meet another writer's value. For key 5003 the second read is of 5004, which this
            // test leaves unset.
            if (!IsWholeValue(Map::Get(key)) || !IsWholeValue(Map::Get(key + 1))) {
                ++mixtures;
            }
        }
    });
    EXPECT_EQ(mixtures.load(), 0);
    for (std::uint64_t key = kFirstKey; key < kFirstKey + 4; ++key) {
        EXPECT_FALSE(Map::Get(key).empty());
        EXPECT_TRUE(IsWholeValue(Map::Get(key)));
    }
}

TEST(GlobalConcurrency, BalancedPushesAndPopsKeepTheBase) {
    ASSERT_EQ(Stack::Peek(), "");
    Stack::Push("base");
    std::atomic<int> strays{0};
    RunThreads([&strays](int worker) {
        const std::string text = "worker " + std::to_string(worker);
        for (int round = 0; round < kRounds; ++round) {
            Stack::Push(text);
            // A thread pops only after its own push, so at least one level lies above the base at
            // both calls, though perhaps another worker's. Pop returns the path as it was before
            // the removal.
            if (Stack::Peek().rfind("base->", 0) != 0 || Stack::Pop().rfind("base->", 0) != 0) {
                ++strays;
            }
        }
    });
    EXPECT_EQ(strays.load(), 0);
    EXPECT_EQ(Stack::Pop(), "base");
    EXPECT_EQ(Stack::Peek(), "");
}

TEST(GlobalConcurrency, TheMapStoreDoesNotWaitForTheStackStore) {
    const std::string text = HeldCopy::MakeValue();
    {
        HeldCopy hold(text);
        std::thread pusher([&text] { Stack::Push(text); });
        // Without this wait the map calls could finish before the push has begun, and the test
        // would show nothing.
        hold.WaitUntilHeld();
        EXPECT_TRUE(CompletesOnAnotherThread([] {
            Map::Set(6000, "while the stack is busy");
            EXPECT_EQ(Map::Get(6000), "while the stack is busy");
        }));
        // The pusher cannot finish while its copy is held, so the release comes before the join.
        hold.Release();
        pusher.join();
    }
    EXPECT_EQ(Stack::Pop(), text);
}

TEST(GlobalConcurrency, TheStackStoreDoesNotWaitForTheMapStore) {
    const std::string value = HeldCopy::MakeValue();
    {
        HeldCopy hold(value);
        std::thread setter([&value] { Map::Set(6001, value); });
        hold.WaitUntilHeld();
        EXPECT_TRUE(CompletesOnAnotherThread([] {
            Stack::Push("while the map is busy");
            EXPECT_EQ(Stack::Pop(), "while the map is busy");
        }));
        hold.Release();
        setter.join();
    }
    EXPECT_EQ(Map::Get(6001), value);
}

}  // namespace
