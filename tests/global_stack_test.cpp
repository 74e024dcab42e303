// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nimbrel/nimbrel.h>

#include "support/fresh_thread.h"
#include "support/stack_steps.h"

namespace {

using Nimbrel::GlobalContext::Stack;
using namespace std::string_literals;

// The stack is process-wide: every test starts and ends with it empty.
class GlobalStack : public testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test's body, so no test runs on levels left
    // by another.
    void SetUp() override { ASSERT_EQ(Stack::Peek(), ""); }
    void TearDown() override {
        // Pop returns the path before the removal, so an empty result means that the stack was
        // empty or that its last level had an empty text; both leave it empty. The bound ends the
        // loop even if Pop never returns an empty path.
        for (int depth = 0; depth < 100 && !Stack::Pop().empty(); ++depth) {
        }
    }
};

const StackFunctions kGlobalStack{&Stack::Push, &Stack::Peek, &Stack::Pop, nullptr};

void RunSteps(const std::vector<Step>& steps) { ::RunSteps(kGlobalStack, steps); }

TEST_F(GlobalStack, WorkedExample) {
    // Each step gives the call, the text to push, the path the call returns and the path
    // afterwards. Pop returns the path with the level it removes: "a->b->c" comes back while
    // "a->b" remains.
    RunSteps({
        {Call::Pop, "", "", ""},
        {Call::Push, "a", "", "a"},
        {Call::Push, "b", "", "a->b"},
        {Call::Push, "c", "", "a->b->c"},
        {Call::Pop, "", "a->b->c", "a->b"},
        {Call::Push, "d", "", "a->b->d"},
        {Call::Peek, "", "a->b->d", "a->b->d"},
        {Call::Pop, "", "a->b->d", "a->b"},
        {Call::Pop, "", "a->b", "a"},
        {Call::Pop, "", "a", ""},
    });
}

TEST_F(GlobalStack, EmptyTextOnAnEmptyStackStillCountsAsALevel) {
    // The separator in "->x" shows that the empty level is there. Popping it returns "", just as
    // popping the empty stack does.
    RunSteps({
        {Call::Push, "", "", ""},
        {Call::Push, "x", "", "->x"},
        {Call::Pop, "", "->x", ""},
        {Call::Pop, "", "", ""},
        {Call::Pop, "", "", ""},
    });
}

TEST_F(GlobalStack, TextsPassIntoThePathUnchanged) {
    // "a->b" goes in as one level and must come out as one: after "c" is popped, the next Pop
    // leaves "", where cutting the path at its last separator would leave "a".
    RunSteps({
        {Call::Push, "a", "", "a"},
        {Call::Push, "", "", "a->"},
        {Call::Pop, "", "a->", "a"},
        {Call::Pop, "", "a", ""},
        {Call::Push, "a->b", "", "a->b"},
        {Call::Push, "c", "", "a->b->c"},
        {Call::Pop, "", "a->b->c", "a->b"},
        {Call::Pop, "", "a->b", ""},
        {Call::Push, "\0x\n"s, "", "\0x\n"s},
        {Call::Push, "\xff\0"s, "", "\0x\n->\xff\0"s},
        {Call::Pop, "", "\0x\n->\xff\0"s, "\0x\n"s},
        {Call::Pop, "", "\0x\n"s, ""},
    });
}

TEST_F(GlobalStack, ThreadsPushingInTurnBuildOneChain) {
    OnFreshThread([] { Stack::Push("a"); });
    OnFreshThread([] { Stack::Push("b"); });
    // The chain outlives the two threads that built it, and a third thread may take it apart.
    EXPECT_EQ(Stack::Pop(), "a->b");
    OnFreshThread([] { EXPECT_EQ(Stack::Pop(), "a"); });
    EXPECT_EQ(Stack::Peek(), "");
}

TEST_F(GlobalStack, IsApartFromTheThreadStack) {
    Stack::Push("global");
    EXPECT_EQ(Nimbrel::ThreadContext::Stack::Peek(), "");
    Nimbrel::ThreadContext::Stack::Push("thread");
    EXPECT_EQ(Stack::Peek(), "global");
    // The thread's stack numbers its levels, the global one does not.
    EXPECT_EQ(Nimbrel::ThreadContext::Stack::Pop(), "[0] thread");
    EXPECT_EQ(Stack::Pop(), "global");
}

}  // namespace
