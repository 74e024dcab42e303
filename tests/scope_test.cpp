// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// The scope guards: each undoes its level or value when its block is left,
// by falling off its end or by an exception through nested guards.
#include <gtest/gtest.h>

#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <nimbrel/scope.h>

#include "support/alloc_control.h"
#include "support/allocation_view.h"
#include "support/fresh_thread.h"

namespace {

using namespace Nimbrel;

// Nests guards, leaves their blocks normally or by an exception, then reads the context to see
// what remains. The parameterised suite runs one template against the thread stack and the global
// stack, handing it the function that reads the stack in question. Test bodies run through
// OnFreshThread because the expected strings assume a thread context that starts empty; the global
// case likewise needs a global stack with no level left on it. The assertions here matter for the
// same unwinding: an exception that left a destructor during it would end the program.
static_assert(std::is_nothrow_destructible_v<ScopedThreadLevel>);
static_assert(std::is_nothrow_destructible_v<ScopedGlobalLevel>);
static_assert(std::is_nothrow_destructible_v<ScopedThreadProperty>);
// A copy would undo the same level a second time when it was destroyed.
static_assert(!std::is_copy_constructible_v<ScopedThreadLevel> &&
              !std::is_copy_assignable_v<ScopedThreadLevel>);

template <class Level>
void ThrowFromThreeDeep(std::string (*peek)(), const std::string& expectedTop) {
    const Level outer("outer");
    {
        const Level middle("middle");
        const Level inner("inner");
        // Read while all three guards live, so that a wrong push shows up apart from a wrong pop.
        EXPECT_EQ(peek(), expectedTop);
        // Unwinding destroys inner, then middle, then outer, the reverse of their construction, so
        // the path shrinks from its end.
        throw std::runtime_error("leaves three levels");
    }
}

struct LevelCase {
    const char* name;
    void (*throwFromThreeDeep)();
    std::string (*peek)();
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const LevelCase& value, std::ostream* out) { *out << value.name; }

class Levels : public testing::TestWithParam<LevelCase> {};

TEST_P(Levels, AnExceptionThroughNestedGuardsLeavesTheStackAsItWas) {
    const LevelCase& level = GetParam();
    OnFreshThread([&level] {
        EXPECT_THROW(level.throwFromThreeDeep(), std::runtime_error);
        // Read on the thread that threw: another thread has its own stack and could not show a
        // level left behind here.
        EXPECT_EQ(level.peek(), "");
    });
}

INSTANTIATE_TEST_SUITE_P(Stacks, Levels,
                         testing::Values(LevelCase{"Thread",
                                                   [] {
                                                       // The lambda captures nothing, so it converts to the
                                                       // plain function pointer in LevelCase. Paths of the
                                                       // thread stack number their levels from 0; those of
                                                       // the global stack do not.
                                                       ThrowFromThreeDeep<ScopedThreadLevel>(
                                                           ThreadContext::Stack::Peek,
                                                           "[0] outer->[1] middle->[2] inner");
                                                   },
                                                   ThreadContext::Stack::Peek},
                                         LevelCase{"Global",
                                                   [] {
                                                       ThrowFromThreeDeep<ScopedGlobalLevel>(
                                                           GlobalContext::Stack::Peek,
                                                           "outer->middle->inner");
                                                   },
                                                   GlobalContext::Stack::Peek}),
                         [](const testing::TestParamInfo<LevelCase>& info) { return info.param.name; });

TEST(ScopedThreadLevel, ALevelThatCannotBePushedChangesNothingAndPopsNothing) {
    // Stays outside the lambda: GTEST_SKIP returns from the function it stands in, and inside the
    // lambda it would leave just that.
    NIMBREL_REQUIRE_ALLOCATION_VIEW();
    OnFreshThread([] {
        const ScopedThreadLevel outer("outer");
        try {
            const AllocControl::FailAfter failure(0);
            const ScopedThreadLevel inner(std::string(100, 'i'));
            ADD_FAILURE() << "the push did not fail";
        } catch (const std::bad_alloc&) {
        }
        EXPECT_EQ(ThreadContext::Stack::Peek(), "[0] outer");
    });
}

TEST(ScopedThreadProperty, NestedValuesComeBackInTurnAlsoThroughAnException) {
    OnFreshThread([] {
        // Key 1 has a value before any guard and key 2 has none, so both kinds of restoring are
        // covered: back to a value and back to absence.
        ThreadContext::Map::Set(1, "before");
        try {
            const ScopedThreadProperty outer(1, "outer");
            const ScopedThreadProperty absent(2, "was absent");
            {
                const ScopedThreadProperty inner(1, std::string(100, 'i'));
                EXPECT_EQ(ThreadContext::Map::Get(1), std::string(100, 'i'));
            }
            EXPECT_EQ(ThreadContext::Map::Get(1), "outer");
            EXPECT_EQ(ThreadContext::Map::Get(2), "was absent");
            // Destroys absent, then outer. Key 1 has by then gone from "before" to "outer", to the
            // long value and back to "outer".
            throw std::runtime_error("leaves both");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(ThreadContext::Map::Get(1), "before");
        EXPECT_EQ(ThreadContext::Map::Get(2), "");
    });
}

}  // namespace
