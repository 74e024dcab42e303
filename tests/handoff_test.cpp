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

// The HandOff fixture's snapshots list the user and tenant keys. The third key is left out, so
// that the tests can show that adoption does not touch a key it was not given.
constexpr std::uint64_t kUserKey = 1;
constexpr std::uint64_t kTenantKey = 2;
constexpr std::uint64_t kWorkerOnlyKey = 3;

// A thread's stack and properties as the public interface shows them.
struct Seen {
    std::string path;
    std::string user;
    std::string tenant;
    std::string workerOnly;

    // Reads the calling thread's context, so it must run on the thread being examined. An unset
    // property and one set to an empty text look the same here.
    static Seen Now() {
        return Seen{ThreadContext::Stack::Peek(), ThreadContext::Map::Get(kUserKey),
                    ThreadContext::Map::Get(kTenantKey), ThreadContext::Map::Get(kWorkerOnlyKey)};
    }
    bool operator==(const Seen& other) const {
        return path == other.path && user == other.user && tenant == other.tenant &&
               workerOnly == other.workerOnly;
    }
};

void PrintTo(const Seen& seen, std::ostream* out) {
    *out << "{path \"" << seen.path << "\", user \"" << seen.user << "\", tenant \"" << seen.tenant
         << "\", worker-only \"" << seen.workerOnly << "\"}";
}

void PushAll(const std::vector<std::string>& levels) {
    for (const std::string& level : levels) {
        ThreadContext::Stack::Push(level);
    }
}

// The caller's levels and the next level's number: "[n] " where n is theirs.
std::string NextLevelPath(const std::string& path, std::size_t levels, const std::string& text) {
    // After three levels, "inside" becomes "[3] inside". Levels count from 0, so the number of
    // levels present is the next one's number.
    const std::string numbered = "[" + std::to_string(levels) + "] " + text;
    // Even a level with an empty text adds "[n] " to the path, so the path is empty only when
    // there are no levels, and then no separator is written.
    return path.empty() ? numbered : path + "->" + numbered;
}

struct HandOffCase {
    const char* name;
    std::vector<std::string> callerLevels;
    std::vector<std::string> workerLevels;  // the worker's own
    bool workerHasProperties;
};

void PrintTo(const HandOffCase& value, std::ostream* out) { *out << value.name; }

class HandOff : public testing::TestWithParam<HandOffCase> {
protected:
    // Captured on a thread that has the case's caller levels, a user, and no
    // tenant.
    ContextSnapshot CaptureCallers(Seen& callers) const {
        // Made out here and assigned on the fresh thread, so that the snapshot outlives the thread
        // whose context it holds.
        ContextSnapshot snapshot;
        OnFreshThread([&] {
            PushAll(GetParam().callerLevels);
            ThreadContext::Map::Set(kUserKey, "alice");
            ThreadContext::Map::Set(kWorkerOnlyKey, "the caller's, not taken");
            // The tenant key is listed though the caller has not set it: inside the adoption the
            // worker's own tenant must then read as empty, not show through.
            snapshot = ContextSnapshot::CaptureToHandOff({kUserKey, kTenantKey});
            callers = Seen::Now();
            // The snapshot does not take this key, so the caller's value for it is no part of what
            // a worker should see.
            callers.workerOnly.clear();
        });
        return snapshot;
    }

    // The worker's own context as a fresh thread sees it once it is made.
    Seen WorkersOwn() const {
        // Made on a thread of its own, so that the expected value is built without an adoption
        // having touched it.
        Seen own;
        OnFreshThread([&] {
            MakeWorkersOwn();
            own = Seen::Now();
        });
        return own;
    }

    void MakeWorkersOwn() const {
        PushAll(GetParam().workerLevels);
        if (GetParam().workerHasProperties) {
            ThreadContext::Map::Set(kUserKey, "worker user");
            // Long enough to need heap memory, so that copying or restoring it can meet a failed
            // allocation.
            ThreadContext::Map::Set(kTenantKey, std::string(100, 't'));
            ThreadContext::Map::Set(kWorkerOnlyKey, "worker's own");
        }
    }
};

TEST_P(HandOff, TheWorkerSeesTheCallersContextInsideAndItsOwnExactlyAfter) {
    Seen callers;
    const ContextSnapshot snapshot = CaptureCallers(callers);
    OnFreshThread([&] {
        MakeWorkersOwn();
        const Seen own = Seen::Now();
        // Both passes run on one thread, so the second adoption starts from the context that the
        // first one gave back.
        for (const bool throws : {false, true}) {
            try {
                // Lives inside the try block: when the exception leaves it, the worker's context
                // is given back before the handler is entered.
                const AdoptedContext adopted(snapshot);
                Seen inside = Seen::Now();
                EXPECT_EQ(inside.workerOnly, own.workerOnly) << "a key the snapshot did not take";
                // Compared with the worker's own value first, then cleared, because the callers'
                // view has this field empty.
                inside.workerOnly.clear();
                EXPECT_EQ(inside, callers);
                // Not popped in the block: ending the adoption must drop this level together with
                // the caller's.
                ThreadContext::Stack::Push("inside");
                // The number follows the caller's count of levels, not what the path looks like. A
                // caller with the single level "a->[1] b" would still have "[1] inside" next.
                EXPECT_EQ(ThreadContext::Stack::Peek(),
                          NextLevelPath(callers.path, GetParam().callerLevels.size(), "inside"));
                if (throws) {
                    throw std::runtime_error("leaves the block");
                }
            } catch (const std::runtime_error&) {
            }
            EXPECT_EQ(Seen::Now(), own) << (throws ? "left by an exception" : "left at its end");
        }
    });
}

TEST_P(HandOff, AdoptionThatCannotGetMemoryLeavesTheWorkersContextAsItWas) {
    NIMBREL_REQUIRE_ALLOCATION_VIEW();
    Seen callers;
    const ContextSnapshot snapshot = CaptureCallers(callers);
    const Seen own = WorkersOwn();
    std::optional<AdoptedContext> adopted;  // given back after the failure has passed
    // The steps are to make the worker's context, try to adopt, compare the context with the
    // expected one after a failure, and end the adoption.
    const int failurePoints =
        SweepAllocationFailures([&] { MakeWorkersOwn(); }, [&] { adopted.emplace(snapshot); },
                                [&] { EXPECT_EQ(Seen::Now(), own); }, [&] { adopted.reset(); }, true);
    // With no failure point the sweep would have checked nothing, so adoption must have asked for
    // memory at least once.
    EXPECT_GT(failurePoints, 0);
}

// Giving the worker's context back may need memory too; without it the
// worker is left with neither context, never with part of each.
TEST_P(HandOff, GivingBackThatCannotGetMemoryLeavesAnEmptyContext) {
    NIMBREL_REQUIRE_ALLOCATION_VIEW();
    Seen callers;
    const ContextSnapshot snapshot = CaptureCallers(callers);
    const Seen own = WorkersOwn();
    // What a failed giving back leaves: no path and neither of the snapshot's two properties. The
    // worker-only key was not part of the adoption, so it keeps its value even then.
    const Seen empty{"", "", "", GetParam().workerHasProperties ? "worker's own" : ""};
    // Each round lets one more allocation through before the failure. The first round in which no
    // failure is triggered has passed the last failure point and ends the loop.
    for (int skip = 0;; ++skip) {
        bool triggered = false;
        // Counted before the thread starts and again after it has ended, so that the thread's own
        // record does not count as left behind.
        const long blocksBefore = AllocControl::LiveBlocks();
        OnFreshThread([&] {
            MakeWorkersOwn();
            std::optional<AdoptedContext> adopted(std::in_place, snapshot);
            // Makes the adopted stack differ from the snapshot; this level must be gone whether or
            // not the giving back succeeds.
            ThreadContext::Stack::Push(std::string(100, 'x'));
            {
                // Covers only the end of the adoption. Its block closes before the context is
                // read, because building the strings of Seen needs memory too.
                const AllocControl::FailAfter failure(skip);
                adopted.reset();
                triggered = failure.Triggered();
            }
            // Both outcomes are exact: the worker's whole context where memory sufficed, the empty
            // one where it did not.
            EXPECT_EQ(Seen::Now(), triggered ? empty : own) << "at failure point " << skip;
        });
        EXPECT_EQ(AllocControl::LiveBlocks(), blocksBefore) << "left behind at failure point " << skip;
        if (!triggered) {
            break;
        }
    }
}

// The cases pair callers and workers with and without context. Some texts contain what looks like
// a separator and a level number, and the one with a null byte is built with its length, which
// keeps the byte.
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
        HandOffCase{
            "LevelsThatLookLikeSeparators", {"a->[1] b", "c->[5] d->[", "->[3] "}, {"w->[1] x"}, true},
        HandOffCase{"EmptyAndNulLevels", {"", std::string("a\0b", 3), ""}, {""}, true}),
    [](const testing::TestParamInfo<HandOffCase>& info) { return info.param.name; });

TEST(AdoptedContext, NestedAdoptionsNest) {
    ContextSnapshot outer;
    ContextSnapshot inner;
    OnFreshThread([&] {
        ThreadContext::Stack::Push("outer request");
        ThreadContext::Map::Set(kUserKey, "alice");
        outer = ContextSnapshot::CaptureToHandOff({kUserKey});
        // Only the stack is cleared, so the inner levels are numbered from 0 again. The user
        // property is simply replaced.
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
            // Pushed after the outer context was adopted, so the second adoption must set it aside
            // and bring it back: it is in no snapshot.
            ThreadContext::Stack::Push("outer work");
            {
                const AdoptedContext second(inner);
                EXPECT_EQ(ThreadContext::Stack::Peek(), "[0] inner request->[1] step");
                EXPECT_EQ(ThreadContext::Map::Get(kUserKey), "bob");
            }
            // The inner adoption gives back what it found, including the level pushed since the
            // first adoption, and not merely the outer snapshot.
            EXPECT_EQ(ThreadContext::Stack::Peek(), "[0] outer request->[1] outer work");
            EXPECT_EQ(ThreadContext::Map::Get(kUserKey), "alice");
        }
        EXPECT_EQ(ThreadContext::Stack::Peek(), "[0] worker");
        // The worker had no user before, so giving its context back must remove the adopted one.
        EXPECT_EQ(ThreadContext::Map::Get(kUserKey), "");
    });
}

TEST(AdoptedContext, RefusesASnapshotTakenWithoutItsLevelsAndChangesNothing) {
    ContextSnapshot readOnly;
    OnFreshThread([&] {
        ThreadContext::Stack::Push("a->[1] b");
        // The plain capture keeps the path but not the levels, and this path could come from one
        // level or from two.
        readOnly = ContextSnapshot::Capture();
    });
    OnFreshThread([&] {
        ThreadContext::Stack::Push("worker");
        EXPECT_FALSE(readOnly.CanBeHandedOff());
        // The constructor throws, so no guard exists whose end could repair the stack; the check
        // below sees what the attempt itself left.
        EXPECT_THROW(AdoptedContext{readOnly}, std::invalid_argument);
        EXPECT_EQ(ThreadContext::Stack::Peek(), "[0] worker");
    });
}

// The path alone does not tell "a->[1] b" as one level from two; the number
// of levels is read exactly, and capture leaves the stack as it was.
TEST(ContextSnapshot, CaptureToHandOffCountsTheLevelsWhateverTheirTexts) {
    struct Case {
        std::vector<std::string> levels;
        std::vector<std::string> recovered;
    };
    // Levels "a->[1] b" and "c" give the path "[0] a->[1] b->[1] c". Knowing that there are two
    // levels, the search for "->[1] " stops at its first place and yields "a" and "b->[1] c". In
    // the last case "->[3] " stays text, because three levels end at number 2.
    const std::vector<Case> cases{
        {{}, {}},
        {{"a"}, {"a"}},
        {{"a", "b"}, {"a", "b"}},
        {{"a->[1] b"}, {"a->[1] b"}},
        {{"a->[2] b", "c"}, {"a->[2] b", "c"}},
        {{"a->[1] b", "c"}, {"a", "b->[1] c"}},  // cut at the first separator: same path
        {{"x", "y", "z->[3] "}, {"x", "y", "z->[3] "}},
    };
    for (const Case& each : cases) {
        OnFreshThread([&] {
            PushAll(each.levels);
            const std::string before = ThreadContext::Stack::Peek();
            const ContextSnapshot snapshot = ContextSnapshot::CaptureToHandOff();
            // Finding the number of levels must not leave a level added or removed.
            EXPECT_EQ(ThreadContext::Stack::Peek(), before);
            EXPECT_EQ(snapshot.Path(), before);
            EXPECT_EQ(snapshot.Levels(), each.recovered) << before;
            ThreadContext::Stack::Clear();
            // Even levels cut in another place than they were pushed must give the same path
            // again, which is what an adopting worker shows.
            PushAll(snapshot.Levels());
            EXPECT_EQ(ThreadContext::Stack::Peek(), before) << "rebuilt from the levels";
        });
    }
}

TEST(ContextSnapshot, CaptureToHandOffOnAThreadWithoutContextMakesNone) {
    NIMBREL_REQUIRE_ALLOCATION_VIEW();
    OnFreshThread([] {
        // Read on the fresh thread itself, before it has used its context, so that a record made
        // by the capture would count.
        const std::size_t before = AllocControl::ThreadAllocations();
        const ContextSnapshot snapshot = ContextSnapshot::CaptureToHandOff();
        EXPECT_EQ(AllocControl::ThreadAllocations(), before);
        // Having no levels differs from not having recorded them: an empty context can still be
        // handed off.
        EXPECT_TRUE(snapshot.CanBeHandedOff());
        EXPECT_TRUE(snapshot.Levels().empty());
    });
}

TEST(ContextSnapshot, WithProcessWideTakesTheProcessWideContextAsItIsThen) {
    constexpr std::uint64_t kHostKey = 0x4e494d4252454c01;
    GlobalContext::Map::Set(kHostKey, "host a");
    GlobalContext::Stack::Push("service");
    // The second key is never set, so the snapshot must answer it with an empty text.
    const ContextSnapshot snapshot = ContextSnapshot::Capture().WithProcessWide({kHostKey, kHostKey + 1});
    // The changes come after the capture; the snapshot must go on showing "host a" and "service".
    GlobalContext::Map::Set(kHostKey, "host b");
    GlobalContext::Stack::Push("later");
    EXPECT_EQ(snapshot.ProcessPath(), "service");
    EXPECT_EQ(snapshot.ProcessProperty(kHostKey), "host a");
    EXPECT_EQ(snapshot.ProcessProperty(kHostKey + 1), "");
    // Two pops for the two pushes leave the process-wide stack empty for other tests. The property
    // stays, under a key that is this test's own.
    GlobalContext::Stack::Pop();
    GlobalContext::Stack::Pop();
}

// A guard ended on another thread than it began on leaves that thread's
// context alone.
struct GuardCase {
    const char* name;
    // Each case fills one of the three guards and leaves the others empty. The lambdas capture
    // nothing, so they convert to this plain function pointer.
    void (*makeAndHandOver)(std::optional<ScopedThreadLevel>&, std::optional<ScopedThreadProperty>&,
                            std::optional<AdoptedContext>&, const ContextSnapshot&);
};

void PrintTo(const GuardCase& value, std::ostream* out) { *out << value.name; }

class GuardEndedElsewhere : public testing::TestWithParam<GuardCase> {};

TEST_P(GuardEndedElsewhere, ChangesNothingOnTheThreadItEndsOn) {
    ContextSnapshot callers;
    OnFreshThread([&] {
        ThreadContext::Stack::Push("caller");
        ThreadContext::Map::Set(kUserKey, "alice");
        callers = ContextSnapshot::CaptureToHandOff({kUserKey});
    });
    // Declared outside both threads, so that a guard made on the first can be ended on the second.
    std::optional<ScopedThreadLevel> level;
    std::optional<ScopedThreadProperty> property;
    std::optional<AdoptedContext> adopted;
    Seen madeOnAfter;
    std::thread madeOn([&] {
        GetParam().makeAndHandOver(level, property, adopted, callers);
        // Taken while the guard is still in force, as proof that it did something.
        madeOnAfter = Seen::Now();
    });
    // The thread has ended before its guard does, so the guard must not reach for that thread's
    // context either.
    madeOn.join();
    OnFreshThread([&] {
        ThreadContext::Stack::Push("other thread");
        ThreadContext::Map::Set(kUserKey, "bob");
        const Seen before = Seen::Now();
        // Resetting an empty optional does nothing, so the same three lines serve every case.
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
                                                const ContextSnapshot&) { level.emplace("level"); }},
                    GuardCase{"ThreadProperty",
                              [](auto&, auto& property, auto&, const ContextSnapshot&) {
                                  // The test looks for a non-empty path to see that the thread was
                                  // changed; a property alone would not show there.
                                  ThreadContext::Stack::Push("made here");
                                  property.emplace(kUserKey, "guarded");
                              }},
                    GuardCase{"AdoptedContext",
                              [](auto&, auto&, auto& adopted, const ContextSnapshot& callers) {
                                  adopted.emplace(callers);
                              }}),
    [](const testing::TestParamInfo<GuardCase>& info) { return info.param.name; });

// A task made on the submitting thread runs in its context wherever it runs,
// and passes its result and its arguments through.
TEST(Carrying, RunsTheTaskInItsSubmittersContextOnAThreadAndThroughAsync) {
    OnFreshThread([] {
        ThreadContext::Stack::Push("request 7");
        ThreadContext::Map::Set(kUserKey, "alice");
        // The context is captured here, when the task is made, not when it runs. The changes below
        // must therefore not reach it.
        auto task = Carrying(
            [](const std::string& suffix) {
                return ThreadContext::Stack::Peek() + suffix + " " + ThreadContext::Map::Get(kUserKey);
            },
            {kUserKey});
        ThreadContext::Stack::Clear();
        ThreadContext::Map::Set(kUserKey, "changed after");

        std::string onThread;
        std::thread([&] {
            ThreadContext::Stack::Push("worker");
            onThread = task("!");
            // The task ran between this thread's own levels and gave them back when it returned.
            EXPECT_EQ(ThreadContext::Stack::Peek(), "[0] worker");
        }).join();
        EXPECT_EQ(onThread, "[0] request 7! alice");
        // The same task runs a second time, on another thread and with another argument, so its
        // first run must not have used up the captured context.
        EXPECT_EQ(std::async(std::launch::async, task, "?").get(), "[0] request 7? alice");
        FreeEndedThreadsRecords();
    });
}

}  // namespace
