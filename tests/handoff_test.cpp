// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Hand-off: a worker takes over its caller's context for a block and has its
// own back afterwards, exactly, also through an exception or a failed
// allocation.
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nimbrel/handoff.h>
#include <nimbrel/nimbrel.h>
#include <nimbrel/scope.h>
#include <nimbrel/snapshot.h>

#include "support/alloc_control.h"
#include "support/allocation_view.h"
#include "support/failure_sweep.h"
#include "support/fresh_thread.h"

namespace {

using namespace Nimbrel;

// The snapshots taken by the `HandOff` fixture list the user and tenant keys and leave out the
// worker-only key, so a test can tell taken properties from those an adoption must not touch.
constexpr std::uint64_t kUserKey = 1;
constexpr std::uint64_t kTenantKey = 2;
constexpr std::uint64_t kWorkerOnlyKey = 3;

// A thread's stack and properties as the public interface shows them.
struct Seen {
    // An absent property and an empty one both read as "", so a `Seen` cannot tell them apart. A
    // new field has to be added to `Now`, `operator==` and `PrintTo` alike.
    std::string path;
    std::string user;
    std::string tenant;
    std::string workerOnly;

    // Reads the context of the thread that calls it, so it has to be called inside the lambda that
    // runs on the thread under test.
    static Seen Now() {
        return Seen{ThreadContext::Stack::Peek(), ThreadContext::Map::Get(kUserKey),
                    ThreadContext::Map::Get(kTenantKey), ThreadContext::Map::Get(kWorkerOnlyKey)};
    }
    bool operator==(const Seen& other) const {
        return path == other.path && user == other.user && tenant == other.tenant &&
               workerOnly == other.workerOnly;
    }
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// `Seen`.
void PrintTo(const Seen& seen, std::ostream* out) {
    *out << "{path \"" << seen.path << "\", user \"" << seen.user << "\", tenant \"" << seen.tenant
         << "\", worker-only \"" << seen.workerOnly << "\"}";
}

// The first element becomes level 0 and the last one the top of the stack.
void PushAll(const std::vector<std::string>& levels) {
    for (const std::string& level : levels) {
        ThreadContext::Stack::Push(level);
    }
}

// The path of each level of a stack made of `levels`, top first, as popping
// the stack gives them.
std::vector<std::string> PathsOf(const std::vector<std::string>& levels) {
    std::vector<std::string> paths;
    std::string path;
    for (std::size_t level = 0; level < levels.size(); ++level) {
        // For {"a", "b"} the path grows from "[0] a" to "[0] a->[1] b". Each round extends the
        // path of the level below, and inserting at the front puts the top level's path first.
        path += (level == 0 ? "" : "->") + ("[" + std::to_string(level) + "] ") + levels[level];
        paths.insert(paths.begin(), path);
    }
    return paths;
}

// Pops the calling thread's whole stack, top first.
std::vector<std::string> PopAll() {
    std::vector<std::string> paths;
    // `Pop` returns the path as it was before the level went, and "" once the stack is empty. A
    // level with empty text does not end the loop early, as its path still holds its number, such
    // as "[0] ".
    for (std::string path = ThreadContext::Stack::Pop(); !path.empty(); path = ThreadContext::Stack::Pop()) {
        paths.push_back(path);
    }
    return paths;
}

// The caller's levels and the next level's number: "[n] " where n is theirs.
std::string NextLevelPath(const std::string& path, std::size_t levels, const std::string& text) {
    // With "[0] a->[1] b", 2 and "inside" the result is "[0] a->[1] b->[2] inside"; with an empty
    // path and 0 it is "[0] inside", without a separator.
    const std::string numbered = "[" + std::to_string(levels) + "] " + text;
    return path.empty() ? numbered : path + "->" + numbered;
}

struct HandOffCase {
    // Becomes part of the GoogleTest test name, so it must be unique in the suite and hold only
    // letters and digits.
    const char* name;
    std::vector<std::string> callerLevels;
    std::vector<std::string> workerLevels;  // the worker's own
    bool workerHasProperties;
};

// Prints the name alone, which keeps levels of up to 64 KiB out of the test output.
void PrintTo(const HandOffCase& value, std::ostream* out) { *out << value.name; }

// Makes both sides of a hand-off from one case. The caller's context lives on a thread of its own
// and reaches the test only as a snapshot and a `Seen`, so nothing a worker shows can be left over
// from the caller.
class HandOff : public testing::TestWithParam<HandOffCase> {
protected:
    // Captured on a thread that has the case's caller levels, a user, and no
    // tenant.
    HandOffSnapshot CaptureCallers(Seen& callers) const {
        HandOffSnapshot snapshot;
        OnFreshThread([&] {
            PushAll(GetParam().callerLevels);
            ThreadContext::Map::Set(kUserKey, "alice");
            // Set but not listed in the capture below. The tenant is the opposite case, listed but
            // not set, so an adoption has to hide the worker's own tenant as well.
            ThreadContext::Map::Set(kWorkerOnlyKey, "the caller's, not taken");
            snapshot = ContextSnapshot::CaptureToHandOff({kUserKey, kTenantKey});
            callers = Seen::Now();
            // The snapshot does not hold this key, so the expected view leaves it empty; tests
            // clear the same field in what they see inside before they compare.
            callers.workerOnly.clear();
        });
        return snapshot;
    }

    // The worker's own context as a fresh thread sees it once it is made.
    Seen WorkersOwn() const {
        Seen own;
        OnFreshThread([&] {
            MakeWorkersOwn();
            own = Seen::Now();
        });
        return own;
    }

    // Acts on the calling thread. The tenant of 100 characters is too long for the usual
    // small-string buffers, so copying it takes memory and gives the allocation tests a further
    // place to fail.
    void MakeWorkersOwn() const {
        PushAll(GetParam().workerLevels);
        if (GetParam().workerHasProperties) {
            ThreadContext::Map::Set(kUserKey, "worker user");
            ThreadContext::Map::Set(kTenantKey, std::string(100, 't'));
            ThreadContext::Map::Set(kWorkerOnlyKey, "worker's own");
        }
    }
};

TEST_P(HandOff, TheWorkerSeesTheCallersContextInsideAndItsOwnExactlyAfter) {
    Seen callers;
    const HandOffSnapshot snapshot = CaptureCallers(callers);
    OnFreshThread([&] {
        MakeWorkersOwn();
        const Seen own = Seen::Now();
        // Both rounds run on the same thread, so the second one also shows that the first left a
        // context that can be adopted over again.
        for (const bool throws : {false, true}) {
            try {
                // Declared inside the `try` block so that its destructor has run before the
                // handler is entered and before the check that follows.
                const AdoptedContext adopted(snapshot);
                Seen inside = Seen::Now();
                EXPECT_EQ(inside.workerOnly, own.workerOnly) << "a key the snapshot did not take";
                inside.workerOnly.clear();
                EXPECT_EQ(inside, callers);
                ThreadContext::Stack::Push("inside");
                EXPECT_EQ(ThreadContext::Stack::Peek(),
                          NextLevelPath(callers.path, GetParam().callerLevels.size(), "inside"));
                ThreadContext::Stack::Pop();
                // This empties the adopted stack, so the worker's own levels must come back even
                // when nothing of the caller's is left to remove.
                EXPECT_EQ(PopAll(), PathsOf(GetParam().callerLevels)) << "each of the caller's levels";
                if (throws) {
                    throw std::runtime_error("leaves the block");
                }
            } catch (const std::runtime_error&) {
            }
            EXPECT_EQ(Seen::Now(), own) << (throws ? "left by an exception" : "left at its end");
        }
        // `Seen` compares only the whole path, which can be equal for different levels; popping
        // checks each boundary. It comes last because it empties the stack.
        EXPECT_EQ(PopAll(), PathsOf(GetParam().workerLevels)) << "each of the worker's own levels";
    });
}

TEST_P(HandOff, AdoptionThatCannotGetMemoryLeavesTheWorkersContextAsItWas) {
    NIMBREL_REQUIRE_ALLOCATION_VIEW();
    Seen callers;
    const HandOffSnapshot snapshot = CaptureCallers(callers);
    const Seen own = WorkersOwn();
    std::optional<AdoptedContext> adopted;  // given back after the failure has passed
    const int failurePoints =
        SweepAllocationFailures([&] { MakeWorkersOwn(); }, [&] { adopted.emplace(snapshot); },
                                [&] { EXPECT_EQ(Seen::Now(), own); }, [&] { adopted.reset(); }, true);
    // Guards against a vacuous pass, in which no allocation of the adoption was ever made to fail.
    EXPECT_GT(failurePoints, 0);
}

// Giving the worker's context back may need memory too; without it the
// worker is left with neither context, never with part of each.
TEST_P(HandOff, GivingBackThatCannotGetMemoryLeavesAnEmptyContext) {
    NIMBREL_REQUIRE_ALLOCATION_VIEW();
    Seen callers;
    const HandOffSnapshot snapshot = CaptureCallers(callers);
    const Seen own = WorkersOwn();
    // The worker-only property stays even when giving back fails, because the snapshot did not
    // take that key and the adoption never replaced it.
    const Seen empty{"", "", "", GetParam().workerHasProperties ? "worker's own" : ""};
    // Each round moves the failure point further on. The first round in which no failure triggers
    // ends the loop, and has checked an ordinary return to the worker's own context.
    for (int skip = 0;; ++skip) {
        bool triggered = false;
        // Counted before the thread starts and again after it has ended, so the worker's own
        // context is not mistaken for a leak.
        const long blocksBefore = AllocControl::LiveBlocks();
        OnFreshThread([&] {
            MakeWorkersOwn();
            std::optional<AdoptedContext> adopted(std::in_place, snapshot);
            // Changes the adopted stack before it is given back; this level would show in the path
            // if any part of the adopted context stayed.
            ThreadContext::Stack::Push(std::string(100, 'x'));
            {
                // The inner block confines the failure to the `reset`. `Seen::Now` and the
                // expectation need memory themselves, so they run after it has been lifted.
                const AllocControl::FailAfter failure(skip);
                adopted.reset();
                triggered = failure.Triggered();
            }
            EXPECT_EQ(Seen::Now(), triggered ? empty : own) << "at failure point " << skip;
        });
        EXPECT_EQ(AllocControl::LiveBlocks(), blocksBefore) << "left behind at failure point " << skip;
        if (!triggered) {
            break;
        }
    }
}

// Twelve levels bring in two-digit numbers such as "[11] ". The texts with a NUL are built with an
// explicit length, since construction from a plain literal would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Contexts, HandOff,
    testing::Values(
        HandOffCase{"EmptyToAFreshWorker", {}, {}, false},
        HandOffCase{"ThreeLevelsToAFreshWorker", {"request 7", "db", "query"}, {}, false},
        HandOffCase{
            "ThreeLevelsToAWorkerWithItsOwn", {"request 7", "db", "query"}, {"worker 1", "loop"}, true},
        HandOffCase{"EmptyToAWorkerWithItsOwn", {}, {"worker 1"}, true},
        HandOffCase{
            "LongLevels", {std::string(200, 'a'), std::string(300, 'b')}, {std::string(150, 'w')}, true},
        HandOffCase{"LevelsThatLookLikeSeparators",
                    {"a->[1] b", "c->[5] d->[", "->[3] "},
                    {"w->[1] x", "y->[1] z", "->[2] "},
                    true},
        HandOffCase{"AnEarlyLevelHoldsALaterSeparator", {"a->[2] b", "c", "d"}, {"GET /a->[1] b", "c"}, true},
        HandOffCase{"TwelveLevels",
                    {"l0", "l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9", "l10", "l11"},
                    {"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9", "w10"},
                    true},
        HandOffCase{"EmptyNulAnd64KiBLevels",
                    {"", std::string("a\0b", 3), std::string(65536, 'k'), ""},
                    {"", std::string("w\0->[1] ", 9)},
                    true}),
    [](const testing::TestParamInfo<HandOffCase>& info) { return info.param.name; });

TEST(AdoptedContext, NestedAdoptionsNest) {
    HandOffSnapshot outer;
    HandOffSnapshot inner;
    OnFreshThread([&] {
        ThreadContext::Stack::Push("outer request");
        ThreadContext::Map::Set(kUserKey, "alice");
        outer = ContextSnapshot::CaptureToHandOff({kUserKey});
        // Builds a second, different context on the same thread; `outer` must keep what it
        // captured before this.
        ThreadContext::Stack::Clear();
        ThreadContext::Stack::Push("inner request");
        ThreadContext::Stack::Push("step");
        ThreadContext::Map::Set(kUserKey, "bob");
        inner = ContextSnapshot::CaptureToHandOff({kUserKey});
    });
    OnFreshThread([&] {
        ThreadContext::Stack::Push("worker");
        {
            const AdoptedContext first(outer);
            ThreadContext::Stack::Push("outer work");
            {
                // Destroyed before `first`, so it must give back the context as `first` and the
                // later push made it, "outer work" included, not the bare `outer` snapshot.
                const AdoptedContext second(inner);
                EXPECT_EQ(ThreadContext::Stack::Peek(), "[0] inner request->[1] step");
                EXPECT_EQ(ThreadContext::Map::Get(kUserKey), "bob");
            }
            EXPECT_EQ(ThreadContext::Stack::Peek(), "[0] outer request->[1] outer work");
            EXPECT_EQ(ThreadContext::Map::Get(kUserKey), "alice");
        }
        EXPECT_EQ(ThreadContext::Stack::Peek(), "[0] worker");
        // The worker never set this key, so the end of the outer adoption must take "alice" away
        // rather than leave it behind.
        EXPECT_EQ(ThreadContext::Map::Get(kUserKey), "");
    });
}

// The path alone does not tell "a->[1] b" as one level from two; each level
// is read exactly, and capture leaves the stack as it was.
TEST(ContextSnapshot, CaptureToHandOffTakesEachLevelExactlyWhateverItsText) {
    // For {"a->[2] b", "c", "d"} the path is "[0] a->[2] b->[1] c->[2] d": "->[2] " occurs twice,
    // and the first one is text of level 0, so searching for separators from the front would split
    // it wrongly.
    const std::vector<std::vector<std::string>> stacks{
        {},
        {"a"},
        {"a", "b"},
        {"a->[1] b"},
        {"a->[2] b", "c"},
        {"a->[1] b", "c"},
        {"a->[2] b", "c", "d"},
        {"x->[1] y", "z->[1] w"},
        {"x", "y", "z->[3] "},
        {"l0", "l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9", "l10->[11] ", "l11"},
        {"l0", "l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9", "l10", "l11"},
        {std::string("a\0b", 3), std::string(65536, 'k'), ""},
    };
    for (const std::vector<std::string>& levels : stacks) {
        OnFreshThread([&] {
            PushAll(levels);
            const std::string before = ThreadContext::Stack::Peek();
            const HandOffSnapshot snapshot = ContextSnapshot::CaptureToHandOff();
            EXPECT_EQ(snapshot.Path(), before);
            EXPECT_EQ(snapshot.LevelCount(), levels.size());
            // The message is cut to 80 characters because one of the stacks has a level of 65536.
            EXPECT_EQ(snapshot.Levels(), levels) << before.substr(0, 80);
            // Popping comes last, as it destroys the stack that the capture had to leave
            // unchanged.
            EXPECT_EQ(PopAll(), PathsOf(levels)) << "the stack afterwards";
        });
    }
}

TEST(ContextSnapshot, CaptureToHandOffOnAThreadWithoutContextMakesNone) {
    NIMBREL_REQUIRE_ALLOCATION_VIEW();
    OnFreshThread([] {
        // Read on the capturing thread directly around the capture, so that nothing else the test
        // does is counted.
        const std::size_t before = AllocControl::ThreadAllocations();
        const HandOffSnapshot snapshot = ContextSnapshot::CaptureToHandOff();
        EXPECT_EQ(AllocControl::ThreadAllocations(), before);
        EXPECT_EQ(snapshot.LevelCount(), 0U);
    });
}

TEST(ContextSnapshot, WithProcessWideTakesTheProcessWideContextAsItIsThen) {
    constexpr std::uint64_t kHostKey = 0x4e494d4252454c01;
    GlobalContext::Map::Set(kHostKey, "host a");
    GlobalContext::Stack::Push("service");
    // The second key is never set and must read as "". The expected path "service" has no level
    // number, unlike a thread's path, and needs the process-wide stack to be empty when the test
    // starts.
    const ContextSnapshot snapshot = ContextSnapshot::Capture().WithProcessWide({kHostKey, kHostKey + 1});
    GlobalContext::Map::Set(kHostKey, "host b");
    GlobalContext::Stack::Push("later");
    EXPECT_EQ(snapshot.ProcessPath(), "service");
    EXPECT_EQ(snapshot.ProcessProperty(kHostKey), "host a");
    EXPECT_EQ(snapshot.ProcessProperty(kHostKey + 1), "");
    // The process-wide stack outlives the test, so both levels pushed here are taken off again for
    // the tests that follow.
    GlobalContext::Stack::Pop();
    GlobalContext::Stack::Pop();
}

// A guard ended on another thread than it began on leaves that thread's
// context alone.
struct GuardCase {
    const char* name;
    // A case fills one of the three optionals and leaves the others empty, so the test can reset
    // all three without knowing which guard it has. The lambdas capture nothing and so convert to
    // this pointer type.
    void (*makeAndHandOver)(std::optional<ScopedThreadLevel>&, std::optional<ScopedThreadProperty>&,
                            std::optional<AdoptedContext>&, const HandOffSnapshot&);
};

void PrintTo(const GuardCase& value, std::ostream* out) { *out << value.name; }

class GuardEndedElsewhere : public testing::TestWithParam<GuardCase> {};

TEST_P(GuardEndedElsewhere, ChangesNothingOnTheThreadItEndsOn) {
    HandOffSnapshot callers;
    OnFreshThread([&] {
        ThreadContext::Stack::Push("caller");
        ThreadContext::Map::Set(kUserKey, "alice");
        callers = ContextSnapshot::CaptureToHandOff({kUserKey});
    });
    // These live outside both threads, so the guard is still active when the thread that made it
    // ends.
    std::optional<ScopedThreadLevel> level;
    std::optional<ScopedThreadProperty> property;
    std::optional<AdoptedContext> adopted;
    Seen madeOnAfter;
    std::thread madeOn([&] {
        GetParam().makeAndHandOver(level, property, adopted, callers);
        madeOnAfter = Seen::Now();
    });
    // Joining first means that the guard and `madeOnAfter` are complete before another thread uses
    // them.
    madeOn.join();
    OnFreshThread([&] {
        ThreadContext::Stack::Push("other thread");
        // The same key that the property guard and the adopted snapshot use, so a guard that
        // restored its old value here would change "bob".
        ThreadContext::Map::Set(kUserKey, "bob");
        const Seen before = Seen::Now();
        level.reset();
        property.reset();
        adopted.reset();
        EXPECT_EQ(Seen::Now(), before);
    });
    EXPECT_NE(madeOnAfter.path, "") << "the guard had changed the thread it was made on";
}

INSTANTIATE_TEST_SUITE_P(
    Guards, GuardEndedElsewhere,
    testing::Values(GuardCase{"ThreadLevel", [](auto& level, auto&, auto&,
                                                const HandOffSnapshot&) { level.emplace("level"); }},
                    GuardCase{"ThreadProperty",
                              [](auto&, auto& property, auto&, const HandOffSnapshot&) {
                                  // The test's last check looks at the path, which a property
                                  // guard does not set, so this case pushes a level itself.
                                  ThreadContext::Stack::Push("made here");
                                  property.emplace(kUserKey, "guarded");
                              }},
                    GuardCase{"AdoptedContext",
                              [](auto&, auto&, auto& adopted, const HandOffSnapshot& callers) {
                                  adopted.emplace(callers);
                              }}),
    [](const testing::TestParamInfo<GuardCase>& info) { return info.param.name; });

// A task made on the submitting thread runs in its context wherever it runs,
// and passes its result and its arguments through.
TEST(Carrying, RunsTheTaskInItsSubmittersContextOnAThreadAndThroughAsync) {
    OnFreshThread([] {
        ThreadContext::Stack::Push("request 7");
        ThreadContext::Map::Set(kUserKey, "alice");
        auto task = Carrying(
            [](const std::string& suffix) {
                return ThreadContext::Stack::Peek() + suffix + " " + ThreadContext::Map::Get(kUserKey);
            },
            {kUserKey});
        // The context is taken when `Carrying` is called, not when the task runs; these two
        // changes must not show in either result.
        ThreadContext::Stack::Clear();
        ThreadContext::Map::Set(kUserKey, "changed after");

        std::string onThread;
        std::thread([&] {
            ThreadContext::Stack::Push("worker");
            onThread = task("!");
            EXPECT_EQ(ThreadContext::Stack::Peek(), "[0] worker");
        }).join();
        EXPECT_EQ(onThread, "[0] request 7! alice");
        // `std::launch::async` forces another thread; a deferred task would run on this one inside
        // `get`. The task is copied and runs a second time here, so one call must not use up its
        // context.
        EXPECT_EQ(std::async(std::launch::async, task, "?").get(), "[0] request 7? alice");
        FreeEndedThreadsRecords();
    });
}

}  // namespace
