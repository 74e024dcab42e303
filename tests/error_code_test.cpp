// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Every operation leaves its caller's error codes (errno, and the last-error
// value on Windows) as it found them, also where the allocator underneath
// changes them, as glibc's malloc may even when it succeeds, and a host's
// free may.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nimbrel/nimbrel.h>

#include "support/alloc_control.h"
#include "support/allocation_view.h"
#include "support/fresh_thread.h"
#include "support/system_error_code.h"

namespace {

using namespace Nimbrel;

constexpr int kCallerErrno = EDOM;
constexpr unsigned long kCallerSystemError = 5;
const std::string kLong(80, 'v');  // beyond the small-string buffer

std::atomic<int> scribbles{0};  // allocations and frees seen

// An allocator that leaves its mark on both error codes.
void Scribble() {
    ++scribbles;
    errno = ENOMEM;
    SetSystemErrorCode(8);
}
void ScribbleOnAllocation(std::size_t) { Scribble(); }
void ScribbleOnFree(void*) { Scribble(); }

struct ErrorCodeCase {
    const char* name;
    std::function<void()> setUp;  // on the calling thread, before the codes are set
    std::function<void()> call;
    bool reachesAllocator;                   // allocates or frees
    std::function<void()> tearDown = [] {};  // undoes what the call left of the global context
};

// What a call returns is kept until its caller's codes have been read: the
// caller's own free of it would scribble on them.
std::optional<std::string> result;
void Keep(std::string value) { result.emplace(std::move(value)); }

void PrintTo(const ErrorCodeCase& value, std::ostream* out) { *out << value.name; }

class CallerErrorCodes : public testing::TestWithParam<ErrorCodeCase> {};

TEST_P(CallerErrorCodes, SurviveTheOperation) {
    const ErrorCodeCase& operation = GetParam();
    const bool counted = AllocControl::SeesLibraryAllocations();
    OnFreshThread([&operation, counted] {
        operation.setUp();
        scribbles = 0;
        AllocControl::SetHook(&ScribbleOnAllocation);
        AllocControl::SetFreeHook(&ScribbleOnFree);
        errno = kCallerErrno;
        SetSystemErrorCode(kCallerSystemError);
        const unsigned long callerSystemError = SystemErrorCode();
        operation.call();
        const int errnoAfter = errno;
        const unsigned long systemErrorAfter = SystemErrorCode();
        AllocControl::SetHook(nullptr);
        AllocControl::SetFreeHook(nullptr);
        result.reset();
        EXPECT_EQ(errnoAfter, kCallerErrno);
        EXPECT_EQ(systemErrorAfter, callerSystemError);
        if (counted && operation.reachesAllocator) {
            EXPECT_GT(scribbles.load(), 0) << "the case does not reach the allocator";
        }
        operation.tearDown();
    });
}

void Nothing() {}
void ThreadRecord() { ThreadContext::Map::Set(1, kLong); }
void ThreadLevel() { ThreadContext::Stack::Push(kLong); }
void GlobalLevel() { GlobalContext::Stack::Push(kLong); }
void PopGlobalLevel() { GlobalContext::Stack::Pop(); }
// Where a thread end sets its record aside, the next call on a thread
// without a record frees it.
void EndedThreadsRecord() { std::thread(ThreadRecord).join(); }

INSTANTIATE_TEST_SUITE_P(
    Operations, CallerErrorCodes,
    testing::Values(
        ErrorCodeCase{"GlobalMapSetNewKey", Nothing, [] { GlobalContext::Map::Set(9001, kLong); }, true},
        ErrorCodeCase{"GlobalMapSetLonger", [] { GlobalContext::Map::Set(9002, "short"); },
                      [] { GlobalContext::Map::Set(9002, kLong); }, true},
        ErrorCodeCase{"GlobalMapGet", [] { GlobalContext::Map::Set(9003, kLong); },
                      [] { Keep(GlobalContext::Map::Get(9003)); }, true},
        ErrorCodeCase{"GlobalStackPush", Nothing, GlobalLevel, true, PopGlobalLevel},
        ErrorCodeCase{"GlobalStackPeek", GlobalLevel, [] { Keep(GlobalContext::Stack::Peek()); }, true,
                      PopGlobalLevel},
        ErrorCodeCase{"GlobalStackPop", GlobalLevel, [] { Keep(GlobalContext::Stack::Pop()); }, true},
        ErrorCodeCase{"ThreadMapSetFirst", Nothing, ThreadRecord, true},
        ErrorCodeCase{"ThreadMapSetLonger", [] { ThreadContext::Map::Set(1, "short"); }, ThreadRecord, true},
        ErrorCodeCase{"ThreadMapGet", ThreadRecord, [] { Keep(ThreadContext::Map::Get(1)); }, true},
        ErrorCodeCase{"ThreadMapGetWithoutRecord", Nothing, [] { Keep(ThreadContext::Map::Get(1)); }, false},
        ErrorCodeCase{"ThreadMapGetWithoutRecordAfterAThreadEnded", EndedThreadsRecord,
                      [] { Keep(ThreadContext::Map::Get(1)); }, false},
        ErrorCodeCase{"ThreadMapClear", ThreadRecord, [] { ThreadContext::Map::Clear(); }, true},
        ErrorCodeCase{"ThreadStackPushFirst", Nothing, ThreadLevel, true},
        ErrorCodeCase{"ThreadStackPushOnARecord", ThreadRecord, ThreadLevel, true},
        ErrorCodeCase{"ThreadStackPeek", ThreadLevel, [] { Keep(ThreadContext::Stack::Peek()); }, true},
        ErrorCodeCase{"ThreadStackPeekWithoutRecord", Nothing, [] { Keep(ThreadContext::Stack::Peek()); },
                      false},
        ErrorCodeCase{"ThreadStackPop", ThreadLevel, [] { Keep(ThreadContext::Stack::Pop()); }, true},
        ErrorCodeCase{"ThreadStackClear", ThreadLevel, [] { ThreadContext::Stack::Clear(); }, true},
        ErrorCodeCase{"MessageGetFirst", Nothing, [] { ThreadContext::TLSMessage::Get(); }, true},
        ErrorCodeCase{"MessageGetAgain", [] { ThreadContext::TLSMessage::Get(); },
                      [] { ThreadContext::TLSMessage::Get(); }, false},
        ErrorCodeCase{"LayoutGetFirst", ThreadRecord, [] { ThreadContext::TLSLayout::Get(); }, true},
        ErrorCodeCase{"InternalGetFirst", Nothing, [] { ThreadContext::TLSInternal::Get(); }, true},
        ErrorCodeCase{"Sizes", Nothing,
                      [] {
                          ThreadContext::TLSMessage::Size();
                          ThreadContext::TLSLayout::Size();
                          ThreadContext::TLSInternal::Size();
                      },
                      false}),
    [](const testing::TestParamInfo<ErrorCodeCase>& info) { return info.param.name; });

// The caller's error codes survive waits for the library's locks: callers
// at once on each store, and callers without a record of their own reading
// while other threads end, whose set-aside records those readers free under
// the list's lock. A wait goes through the system, which may set errno (a
// futex call) or the last-error value (a Windows wait). Readers go on until
// the other threads have ended a good many times.
struct ContendedCase {
    const char* name;
    std::function<void()> call;
    bool besideEndingThreads;
};

void PrintTo(const ContendedCase& value, std::ostream* out) { *out << value.name; }

class CallerErrorCodesUnderContention : public testing::TestWithParam<ContendedCase> {};

TEST_P(CallerErrorCodesUnderContention, SurviveWaitsForTheLocks) {
    constexpr int kCallers = 8;
    constexpr int kCallsEach = 20000;
    constexpr int kThreadEnds = 2000;
    std::atomic<int> changed{0};
    std::atomic<bool> calling{true};
    std::atomic<int> threadEnds{GetParam().besideEndingThreads ? 0 : kThreadEnds};
    std::vector<std::thread> enders;
    for (int ender = 0; GetParam().besideEndingThreads && ender < 4; ++ender) {
        enders.emplace_back([&calling, &threadEnds] {
            while (calling) {
                std::thread(ThreadRecord).join();
                ++threadEnds;
            }
        });
    }
    std::vector<std::thread> callers;
    for (int caller = 0; caller < kCallers; ++caller) {
        callers.emplace_back([&changed, &threadEnds] {
            for (int call = 0; call < kCallsEach || threadEnds < kThreadEnds; ++call) {
                errno = kCallerErrno;
                SetSystemErrorCode(kCallerSystemError);
                const unsigned long callerSystemError = SystemErrorCode();  // none on Linux
                GetParam().call();
                if (errno != kCallerErrno || SystemErrorCode() != callerSystemError) {
                    ++changed;
                }
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    calling = false;
    for (std::thread& ender : enders) {
        ender.join();
    }
    FreeEndedThreadsRecords();
    EXPECT_EQ(changed.load(), 0) << "calls that changed their caller's error codes";
}

INSTANTIATE_TEST_SUITE_P(
    Locks, CallerErrorCodesUnderContention,
    testing::Values(ContendedCase{"GlobalMapGet", [] { GlobalContext::Map::Get(9101); }, false},
                    ContendedCase{"GlobalMapSet", [] { GlobalContext::Map::Set(9101, "v"); }, false},
                    ContendedCase{"GlobalStackPushPeekPop",
                                  [] {
                                      GlobalContext::Stack::Push("x");
                                      GlobalContext::Stack::Peek();
                                      GlobalContext::Stack::Pop();
                                  },
                                  false},
                    ContendedCase{"ThreadReadsWithoutARecordBesideEndingThreads",
                                  [] {
                                      ThreadContext::Map::Get(1);
                                      ThreadContext::Stack::Peek();
                                      ThreadContext::Map::Clear();
                                  },
                                  true}),
    [](const testing::TestParamInfo<ContendedCase>& info) { return info.param.name; });

}  // namespace
