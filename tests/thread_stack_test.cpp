// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include <nimbrel/nimbrel.h>

#include "support/fresh_thread.h"
#include "support/stack_steps.h"

namespace {

using Nimbrel::ThreadContext::Stack;
using namespace std::string_literals;

// Checks the per-thread stack, whose Peek and Pop give the whole path from the bottom level up,
// such as "[0] a->[1] b". Short sequences are tables of steps, run by the shared RunSteps through
// this set of function pointers; PathCase entries cover how texts are composed into a path; the
// remaining tests build long or byte-exact paths by hand. Each test runs on a fresh thread and so
// starts with an empty stack.
const StackFunctions kThreadStack{&Stack::Push, &Stack::Peek, &Stack::Pop, &Stack::Clear};

// Runs the steps on a new thread, which starts without a record.
void RunSteps(const std::vector<Step>& steps) {
    // The leading :: picks the shared helper, which also peeks after every step.
    OnFreshThread([&steps] { ::RunSteps(kThreadStack, steps); });
}

TEST(ThreadStack, WorkedExample) {
    // Columns are call, pushed text, returned path and top afterwards. Pop returns the path as it
    // was before the pop, and a level's number is its depth, not a running count: after c is
    // popped, d becomes [2] again.
    RunSteps({
        {Call::Peek, "", "", ""},
        {Call::Push, "a", "", "[0] a"},
        {Call::Push, "b", "", "[0] a->[1] b"},
        {Call::Push, "c", "", "[0] a->[1] b->[2] c"},
        {Call::Pop, "", "[0] a->[1] b->[2] c", "[0] a->[1] b"},
        {Call::Push, "d", "", "[0] a->[1] b->[2] d"},
        {Call::Peek, "", "[0] a->[1] b->[2] d", "[0] a->[1] b->[2] d"},
        {Call::Clear, "", "", ""},
        {Call::Push, "e", "", "[0] e"},
        {Call::Pop, "", "[0] e", ""},
        {Call::Pop, "", "", ""},
    });
}

TEST(ThreadStack, PopsAllTheWayDown) {
    // Starts with Pop and Clear on a thread that has pushed nothing. Popping past the bottom must
    // not drive the depth below zero: c still lands at [0].
    RunSteps({
        {Call::Pop, "", "", ""},
        {Call::Clear, "", "", ""},
        {Call::Push, "a", "", "[0] a"},
        {Call::Push, "b", "", "[0] a->[1] b"},
        {Call::Pop, "", "[0] a->[1] b", "[0] a"},
        {Call::Pop, "", "[0] a", ""},
        {Call::Pop, "", "", ""},
        {Call::Push, "c", "", "[0] c"},
    });
}

// One path composition case: the texts to push, bottom first, and the exact path expected on top.
struct PathCase {
    const char* name;
    std::vector<std::string> pushes;
    std::string top;
};

// Names the case in test listings.
void PrintTo(const PathCase& value, std::ostream* out) { *out << value.name; }

class ThreadStackPath : public testing::TestWithParam<PathCase> {};

TEST_P(ThreadStackPath, TopPathIsComposedFromEveryLevel) {
    const PathCase& param = GetParam();
    OnFreshThread([&param] {
        for (const std::string& text : param.pushes) {
            Stack::Push(text);
        }
        const std::string top = Stack::Peek();
        // Comparing sizes as well makes a path cut short at a NUL plain in the failure message.
        EXPECT_EQ(top.size(), param.top.size());
        EXPECT_EQ(top, param.top);
    });
}

// Texts go into the path unescaped, so "a->b" followed by "c" gives "[0] a->b->[1] c", and an
// empty text still leaves its number and space. The s suffix keeps bytes after a NUL in the
// literals.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadStackPath,
    testing::Values(PathCase{"EmptyText", {""}, "[0] "}, PathCase{"EmptyThenText", {"", "x"}, "[0] ->[1] x"},
                    PathCase{"SeparatorInText", {"a->b"}, "[0] a->b"},
                    PathCase{"SeparatorThenText", {"a->b", "c"}, "[0] a->b->[1] c"},
                    PathCase{"BracketsSpacesLineBreaks", {"[7] x y\r\n", "\n"}, "[0] [7] x y\r\n->[1] \n"},
                    PathCase{"NulBytes", {"a\0b"s, "\0"s}, "[0] a\0b->[1] \0"s},
                    PathCase{"EveryByteValue", {"\x01\x7f\x80\xff"s}, "[0] \x01\x7f\x80\xff"s},
                    PathCase{"LevelTen",
                             {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"},
                             "[0] a->[1] b->[2] c->[3] d->[4] e->[5] f->[6] g->[7] h->[8] i->[9] j->[10] k"}),
    [](const testing::TestParamInfo<PathCase>& info) { return info.param.name; });

TEST(ThreadStack, LevelNumbersHaveNoFixedWidth) {
    OnFreshThread([] {
        std::string belowTop;
        std::string top;
        for (int level = 0; level <= 1000; ++level) {
            // Lags one level behind: after the loop top ends at [1000] and belowTop at [999], the
            // path that remains once Pop has run.
            belowTop = top;
            top += (level == 0 ? "[" : "->[") + std::to_string(level) + "] t";
            Stack::Push("t");
        }
        EXPECT_EQ(Stack::Peek(), top);
        EXPECT_EQ(Stack::Pop(), top);
        Stack::Push("u");
        EXPECT_EQ(Stack::Peek(), belowTop + "->[1000] u");
    });
}

// All 256 byte values in order, starting with NUL. The counter is an int, as a char could not
// reach 256.
std::string EveryByte() {
    std::string bytes;
    for (int value = 0; value < 256; ++value) {
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

TEST(ThreadStack, EveryByteValueAndLongTextsPassThrough) {
    OnFreshThread([] {
        const std::string bytes = EveryByte();
        // One mebibyte, placed between two short texts so that the levels around it must come
        // through intact as well.
        const std::string longText(1 << 20, 'L');
        Stack::Push(bytes);
        Stack::Push(longText);
        Stack::Push(bytes);
        const std::string expected = "[0] " + bytes + "->[1] " + longText + "->[2] " + bytes;
        EXPECT_EQ(Stack::Peek(), expected);
        EXPECT_EQ(Stack::Pop(), expected);
        // The second Pop shows that the first removed just the top level.
        EXPECT_EQ(Stack::Pop(), "[0] " + bytes + "->[1] " + longText);
    });
}

TEST(ThreadStack, ResultsAreIndependentCopies) {
    OnFreshThread([] {
        std::string text = "a";
        Stack::Push(text);
        // Neither this change to the pushed string nor the one to the peeked copy may reach the
        // stack.
        text[0] = 'z';
        std::string peeked = Stack::Peek();
        peeked[0] = 'z';
        EXPECT_EQ(Stack::Peek(), "[0] a");
    });
}

TEST(ThreadStack, EachThreadHasItsOwnStack) {
    OnFreshThread([] {
        Stack::Push("a");
        // Runs while the outer thread still holds a level, so a shared stack would give "[0] a"
        // here and number b as [1].
        OnFreshThread([] {
            EXPECT_EQ(Stack::Peek(), "");
            Stack::Push("b");
            EXPECT_EQ(Stack::Peek(), "[0] b");
        });
        EXPECT_EQ(Stack::Peek(), "[0] a");
    });
}

}  // namespace
