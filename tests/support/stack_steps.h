// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Runs a table of stack calls, checking each result and the top afterwards.
// The thread stack and the global stack share it.
#ifndef NIMBREL_TESTS_STACK_STEPS_H
#define NIMBREL_TESTS_STACK_STEPS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

enum class Call { Push, Peek, Pop, Clear };

struct Step {
    Call call;
    std::string text;      // pushed, for Push
    std::string returns;   // for Peek and Pop
    std::string topAfter;  // what Peek sees after the step
};

struct StackFunctions {
    void (*push)(const std::string&);
    std::string (*peek)();
    std::string (*pop)();
    void (*clear)();  // null where the stack has no Clear
};

inline void RunSteps(const StackFunctions& stack, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1));
        switch (step.call) {
        case Call::Push: stack.push(step.text); break;
        case Call::Peek: EXPECT_EQ(stack.peek(), step.returns); break;
        case Call::Pop: EXPECT_EQ(stack.pop(), step.returns); break;
        case Call::Clear: stack.clear(); break;
        }
        EXPECT_EQ(stack.peek(), step.topAfter);
    }
}

#endif  // NIMBREL_TESTS_STACK_STEPS_H
