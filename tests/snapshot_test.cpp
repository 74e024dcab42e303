// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// ContextSnapshot: the caller's context taken at the call, as an async
// logger's event carries it to the worker that formats the line.
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#if __has_include(<span>)
# include <span>
#endif

#include <nimbrel/nimbrel.h>
#include <nimbrel/snapshot.h>

#include "support/alloc_control.h"
#include "support/allocation_view.h"
#include "support/fresh_thread.h"

namespace {

using namespace Nimbrel;

// Captures snapshots on threads whose context is known, then compares them with literals or with
// the context read at the same moment. The tests go from one capture, through different key ranges
// and numbers of properties, to a queue that hands snapshots from several threads to a worker.
// Capture reads the context of the thread that calls it, so it has to run on the thread that
// pushed the levels and set the values. Reading the snapshot afterwards depends on no thread.
constexpr std::uint64_t kUserKey = 1;
constexpr std::uint64_t kTenantKey = 2;

TEST(ContextSnapshot, TakesThePathAndTheChosenPropertiesAsTheyAreAtTheCall) {
    OnFreshThread([] {
        ThreadContext::Stack::Push("request 7");
        ThreadContext::Stack::Push("db");
        ThreadContext::Map::Set(kUserKey, "alice");
        ThreadContext::Map::Set(kTenantKey, "acme");
        // Covers three cases at once: the user key is set and taken, key 3 is taken but never set,
        // and the tenant key is set but not taken.
        const ContextSnapshot snapshot = ContextSnapshot::Capture({kUserKey, 3});
        // From here the live context differs from the captured one. A snapshot that merely
        // referred to it would now give "[0] request 7" and "bob".
        ThreadContext::Stack::Pop();
        ThreadContext::Map::Set(kUserKey, "bob");
        EXPECT_EQ(snapshot.Path(), "[0] request 7->[1] db");
        EXPECT_EQ(snapshot.Property(kUserKey), "alice");
        EXPECT_EQ(snapshot.Property(3), "") << "taken, but absent";
        EXPECT_EQ(snapshot.Property(kTenantKey), "") << "present, but not taken";
    });
}

// A logging framework's keys come from its configuration: any range of keys
// takes what a braced list of the same keys does.
TEST(ContextSnapshot, TakesTheKeysOfAnyRange) {
    OnFreshThread([] {
        ThreadContext::Map::Set(kUserKey, "alice");
        ThreadContext::Map::Set(kTenantKey, "acme");
        const std::vector<std::uint64_t> both{kUserKey, kTenantKey};
        const std::array<std::uint64_t, 1> tenant{kTenantKey};
        // The elements are narrower than the snapshot's keys and do not lie next to each other in
        // memory, so Capture can neither assume the key type nor treat the range as an array.
        const std::list<unsigned> user{static_cast<unsigned>(kUserKey)};
        // Keeps the expected values beside the snapshot; an empty string stands for a key that the
        // range did not name.
        struct Case {
            const char* range;
            ContextSnapshot snapshot;
            const char* user;
            const char* tenant;
        };
        const Case cases[] = {
            {"vector", ContextSnapshot::Capture(both), "alice", "acme"},
            {"array", ContextSnapshot::Capture(tenant), "", "acme"},
            {"list of narrower keys", ContextSnapshot::Capture(user), "alice", ""},
            {"empty vector", ContextSnapshot::Capture(std::vector<std::uint64_t>{}), "", ""},
#if defined(__cpp_lib_span)
            {"span", ContextSnapshot::Capture(std::span<const std::uint64_t>(both)), "alice", "acme"},
#endif
        };
        for (const Case& taken : cases) {
            EXPECT_EQ(taken.snapshot.Path(), "") << taken.range;
            EXPECT_EQ(taken.snapshot.Property(kUserKey), taken.user) << taken.range;
            EXPECT_EQ(taken.snapshot.Property(kTenantKey), taken.tenant) << taken.range;
        }
    });
}

// A few properties are kept inside the snapshot and more on the heap; the
// switch between the two keeps every value, in order, through copies and
// moves, whether the number of keys is known up front or not.
TEST(ContextSnapshot, KeepsAnyNumberOfPropertiesThroughCopiesAndMoves) {
    // Keys read one at a time, as from a stream: their number is not known.
    struct OnePass {
        // A pointer, so that the const begin() can still read from the stream, which advances for
        // all copies of this range.
        std::istringstream* keys;
        std::istream_iterator<std::uint64_t> begin() const {
            // Constructing the iterator already reads a key, so a stream serves for one pass and
            // the test makes a new one for each count.
            return std::istream_iterator<std::uint64_t>(*keys);
        }
        // A default-constructed stream iterator marks the end. With no keys written, the first
        // read fails and begin() equals it at once.
        std::istream_iterator<std::uint64_t> end() const { return {}; }
    };
    OnFreshThread([] {
        for (std::uint64_t key = 1; key <= 9; ++key) {
            // Gives each key a value of its own, from twenty 'b' for key 1 to twenty 'j' for key
            // 9, so a value stored under the wrong key is noticed.
            ThreadContext::Map::Set(key, std::string(20, static_cast<char>('a' + key)));
        }
        for (std::size_t count : {0U, 1U, 4U, 5U, 9U}) {
            std::vector<std::uint64_t> keys;
            std::string written;
            // Writes the same keys in two forms: for a count of 4 the vector holds 1, 2, 3, 4 and
            // the text is "1 2 3 4 ".
            for (std::uint64_t key = 1; key <= count; ++key) {
                keys.push_back(key);
                written += std::to_string(key) + " ";
            }
            std::istringstream stream(written);
            const ContextSnapshot known = ContextSnapshot::Capture(keys);
            const ContextSnapshot unknown = ContextSnapshot::Capture(OnePass{&stream});
            // Not const, because the next line moves from it; known stays intact and is checked
            // beside the result.
            ContextSnapshot copied = known;
            const ContextSnapshot moved = std::move(copied);
            // Starts with six properties, so the assignment has to replace contents: a count of 0
            // must leave none of them, and a count of 9 must make room for more.
            ContextSnapshot assigned = ContextSnapshot::Capture({1, 2, 3, 4, 5, 6});
            assigned = unknown;
            // Key 7 must be gone after the move, also when the moved snapshot is empty.
            ContextSnapshot moveAssigned = ContextSnapshot::Capture({7});
            moveAssigned = std::move(assigned);
            // The braced list below needs pointers of one type, and the other three snapshots are
            // const.
            const ContextSnapshot& reassigned = moveAssigned;
            for (const ContextSnapshot* snapshot : {&known, &unknown, &moved, &reassigned}) {
                // Checked first and fatally: the loop below would pass without comparing anything
                // if the properties were missing.
                ASSERT_EQ(snapshot->Properties().size(), count);
                std::uint64_t expectedKey = 1;
                for (const auto& property : snapshot->Properties()) {
                    EXPECT_EQ(property.first, expectedKey);
                    EXPECT_EQ(property.second, std::string(20, static_cast<char>('a' + expectedKey)));
                    ++expectedKey;
                }
            }
        }
    });
}

// Up to four properties fit in the snapshot itself: a capture of short values
// under a short path allocates nothing until the fifth key, and then once,
// for all of them.
TEST(ContextSnapshot, AllocatesForItsPropertiesOnlyFromTheFifthKeyOn) {
    NIMBREL_REQUIRE_ALLOCATION_VIEW();
    OnFreshThread([] {
        ThreadContext::Stack::Push("a");
        for (std::uint64_t key = 1; key <= 5; ++key) {
            ThreadContext::Map::Set(key, "short");
        }
        const std::vector<std::uint64_t> keys{1, 2, 3, 4, 5};
        for (std::size_t count = 0; count <= keys.size(); ++count) {
            const std::vector<std::uint64_t> taken(keys.begin(),
                                                   keys.begin() + static_cast<std::ptrdiff_t>(count));
            const std::size_t before = AllocControl::ThreadAllocations();
            const ContextSnapshot snapshot = ContextSnapshot::Capture(taken);
            EXPECT_EQ(AllocControl::ThreadAllocations() - before, count > 4 ? 1U : 0U) << count << " keys";
            EXPECT_EQ(snapshot.Properties().size(), count);
        }
    });
}

TEST(ContextSnapshot, OfAThreadWithoutContextIsEmpty) {
    OnFreshThread([] {
        const ContextSnapshot snapshot = ContextSnapshot::Capture({kUserKey});
        EXPECT_EQ(snapshot.Path(), "");
        EXPECT_EQ(snapshot.Property(kUserKey), "");
    });
}

// Several threads log through one queue to one worker. Each event says what
// its caller's context was; the worker compares that with the snapshot the
// event carries, and with what it reads from the thread context itself.
TEST(ContextSnapshot, AnAsyncWorkerFormatsEachLineWithItsCallersContext) {
    constexpr int kCallers = 8;
    constexpr int kEventsEach = 200;
    // Carries the expected strings along with the snapshot, so the worker can judge an event
    // without knowing which caller sent it.
    struct Event {
        ContextSnapshot context;
        std::string callersPath;
        std::string callersUser;
    };
    // Guards events. The three counters are touched by the worker alone until it is joined, so the
    // test can read them at the end without the lock.
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Event> events;
    int received = 0;
    int snapshotsRight = 0;
    int workerReadsRight = 0;

    std::thread worker([&] {
        std::unique_lock<std::mutex> hold(lock);
        // Counts events rather than waiting for a signal to stop: the worker ends after 8 * 200 =
        // 1600 of them, so each caller must deliver its full share.
        while (received < kCallers * kEventsEach) {
            // The predicate covers a notification sent before the worker waits, as well as a
            // wakeup with nothing queued. The lock is given up while waiting, which lets callers
            // add events.
            changed.wait(hold, [&] { return !events.empty(); });
            // Moved out before pop_front destroys the element.
            const Event event = std::move(events.front());
            events.pop_front();
            ++received;
            snapshotsRight += event.context.Path() == event.callersPath &&
                                      event.context.Property(kUserKey) == event.callersUser
                                  ? 1
                                  : 0;
            // The worker pushes and sets nothing, so its own context reads as empty, while an
            // event has for example the path "[0] caller 3 event 5" and the user "user 3". Hence
            // the expected total of 0.
            workerReadsRight += ThreadContext::Stack::Peek() == event.callersPath &&
                                        ThreadContext::Map::Get(kUserKey) == event.callersUser
                                    ? 1
                                    : 0;
        }
    });
    std::vector<std::thread> callers;
    for (int caller = 0; caller < kCallers; ++caller) {
        callers.emplace_back([&, caller] {
            ThreadContext::Map::Set(kUserKey, "user " + std::to_string(caller));
            for (int i = 0; i < kEventsEach; ++i) {
                ThreadContext::Stack::Push("caller " + std::to_string(caller) + " event " +
                                           std::to_string(i));
                // All three are read between the push and the pop on the caller's own thread, so
                // they describe the same context. This is done before taking the lock, which is
                // then held just for the queueing.
                Event event{ContextSnapshot::Capture({kUserKey}), ThreadContext::Stack::Peek(),
                            ThreadContext::Map::Get(kUserKey)};
                ThreadContext::Stack::Pop();
                {
                    const std::lock_guard<std::mutex> hold(lock);
                    events.push_back(std::move(event));
                }
                // Sent after the lock is released, so the woken worker does not have to wait for
                // this thread to let go of it.
                changed.notify_one();
            }
        });
    }
    // Once the callers are joined all events are queued, so the worker can reach its count and the
    // join after this one returns.
    for (std::thread& caller : callers) {
        caller.join();
    }
    worker.join();
    EXPECT_EQ(snapshotsRight, kCallers * kEventsEach);
    EXPECT_EQ(workerReadsRight, 0) << "the worker's own context matched a caller's";
}

}  // namespace
