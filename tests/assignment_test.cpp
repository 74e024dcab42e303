// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <nimbrel/nimbrel.h>

namespace {

using namespace Nimbrel;

template <class T>
class Assignment : public testing::Test {};

using PublicClasses =
    testing::Types<GlobalContext::Map, GlobalContext::Stack, ThreadContext::Map, ThreadContext::Stack,
                   ThreadContext::TLSMessage, ThreadContext::TLSLayout, ThreadContext::TLSInternal>;
// Named by the class, and given explicitly: GoogleTest's macro would
// otherwise leave its variadic part empty, which clang warns of.
struct ClassNames {
    template <class T>
    static std::string GetName(int index) {
        static const char* const names[] = {"GlobalMap",  "GlobalStack", "ThreadMap",  "ThreadStack",
                                            "TLSMessage", "TLSLayout",   "TLSInternal"};
        return names[index];
    }
};
TYPED_TEST_SUITE(Assignment, PublicClasses, ClassNames);

TYPED_TEST(Assignment, CopyAndMoveReturnTheLeftOperand) {
    TypeParam left;
    TypeParam right;
    EXPECT_EQ(&(left = right), &left);
    EXPECT_EQ(&(left = std::move(right)), &left);
}

}  // namespace
