// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <utility>

#include <nimbrel/nimbrel.h>

namespace {

using namespace Nimbrel;

template <class T>
class Assignment : public testing::Test {};

using PublicClasses =
    testing::Types<GlobalContext::Map, GlobalContext::Stack, ThreadContext::Map, ThreadContext::Stack,
                   ThreadContext::TLSMessage, ThreadContext::TLSLayout, ThreadContext::TLSInternal>;
TYPED_TEST_SUITE(Assignment, PublicClasses);

TYPED_TEST(Assignment, CopyAndMoveReturnTheLeftOperand) {
    TypeParam left;
    TypeParam right;
    EXPECT_EQ(&(left = right), &left);
    EXPECT_EQ(&(left = std::move(right)), &left);
}

}  // namespace
