// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// A close of the thread-end entry raced against a thread end, many thousands
// of times: once the close has returned, no call of the handler may still be
// under way, as the handler's library may be unmapped then. The race is
// between the close's store of the null handler and its read of the count,
// and the thread end's count and its read of the handler; the thread end is
// run directly, at a random offset from the close, to meet it often.
#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <random>
#include <string_view>
#include <thread>

#include "platform/linux_thread_end.h"

extern "C" void NimbrelTestRunThreadEnd(unsigned client, void* value);

namespace {

// At least this many races, and on a busy machine more, until the thread end
// has come before the close and after it often enough each; at most twice as
// many.
constexpr long kRaces = 20'000;
constexpr long kEachSide = 100;
constexpr long kMostRaces = 2 * kRaces;

std::atomic<long> race{-1};           // the race both threads run now
std::atomic<long> closeReturned{-1};  // the last race whose close returned
std::atomic<long> threadEndRan{-1};   // the last race whose thread end returned
std::atomic<long> handlerCalls{0};
std::atomic<long> callsOutlastingTheirClose{0};
std::atomic<bool> racesOver{false};
NimbrelThreadEndKey opened{};

// A delay of the compiler's own loop, without a call: a few cycles a step.
void Delay(unsigned steps) {
    for (unsigned i = 0; i < steps; ++i) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
}

// Waits for `value` to reach `target`: spins, and on a busy machine sleeps
// until the other thread gets to run.
void WaitFor(const std::atomic<long>& value, long target) {
    unsigned spins = 0;
    for (long seen = 0; (seen = value.load(std::memory_order_acquire)) != target;) {
        if (++spins > 1000) {
            value.wait(seen, std::memory_order_acquire);
        }
    }
}

void Announce(std::atomic<long>& value, long now) {
    value.store(now, std::memory_order_release);
    value.notify_one();
}

// Stays a while, for a close that did not wait to show: a close that waits
// for this call cannot return before it ends.
void Handler(void*) {
    handlerCalls.fetch_add(1, std::memory_order_relaxed);
    const long now = race.load(std::memory_order_relaxed);
    for (int step = 0; step < 200; ++step) {
        if (closeReturned.load(std::memory_order_acquire) == now) {
            callsOutlastingTheirClose.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        Delay(8);
    }
}

TEST(ThreadEndClose, NoHandlerCallOutlastsAClose) {
#if defined(NIMBREL_TEST_EMULATOR)
    if (std::string_view(NIMBREL_TEST_EMULATOR).find("qemu") != std::string_view::npos) {
        GTEST_SKIP() << "qemu-user runs the guest's atomics in the host's memory order, so the race shows "
                        "nothing that the native build does not, and its hand-offs between two threads take "
                        "minutes there";
    }
#endif
    for (std::atomic<long>* last : {&race, &closeReturned, &threadEndRan}) {
        last->store(-1);
    }
    handlerCalls = 0;
    callsOutlastingTheirClose = 0;
    racesOver = false;
    std::thread ending([] {
        std::minstd_rand delays(2);
        for (long i = 0;; ++i) {
            WaitFor(race, i);
            if (racesOver.load()) {
                return;
            }
            Delay(delays() % 256);
            NimbrelTestRunThreadEnd(opened.client, nullptr);
            Announce(threadEndRan, i);
        }
    });
    std::minstd_rand delays(1);
    long races = 0;
    bool opens = true;
    auto bothSidesSeen = [&races] {
        const long calls = handlerCalls.load();
        return calls >= kEachSide && races - calls >= kEachSide;
    };
    while (races < kMostRaces && (races < kRaces || !bothSidesSeen())) {
        opens = NimbrelThreadEndOpen(&Handler, &opened) == 0;
        if (!opens) {
            break;
        }
        Announce(race, races);
        Delay(delays() % 1024);
        NimbrelThreadEndClose(&opened);
        closeReturned.store(races, std::memory_order_release);
        WaitFor(threadEndRan, races);
        NimbrelThreadEndFree(&opened);
        ++races;
    }
    racesOver = true;
    Announce(race, races);
    ending.join();
    ASSERT_TRUE(opens);
    EXPECT_EQ(callsOutlastingTheirClose.load(), 0) << "of " << handlerCalls.load() << " handler calls";
    if (!bothSidesSeen()) {
        GTEST_SKIP() << "in " << races << " races the thread end came before the close "
                     << handlerCalls.load() << " times: the two threads did not run together often enough";
    }
}

}  // namespace
