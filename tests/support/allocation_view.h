// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#ifndef NIMBREL_TESTS_ALLOCATION_VIEW_H
#define NIMBREL_TESTS_ALLOCATION_VIEW_H

#include <gtest/gtest.h>

#include "support/alloc_control.h"

namespace AllocControl {
// Whether the library's allocations reach this program's counting allocator.
// They do not where another allocator takes its place, as under Valgrind.
bool SeesLibraryAllocations();
}  // namespace AllocControl

// For tests that watch the library's allocations: skipped where this program
// cannot see them.
#define NIMBREL_REQUIRE_ALLOCATION_VIEW()                                             \
 do {                                                                                 \
  if (!AllocControl::SeesLibraryAllocations()) {                                      \
   GTEST_SKIP() << "the library's allocations do not reach this program's allocator"; \
  }                                                                                   \
 } while (false)

#endif  // NIMBREL_TESTS_ALLOCATION_VIEW_H
