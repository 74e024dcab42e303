// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// The accounting behind the replaced operator new, for the allocators that
// route blocks through it.
#ifndef NIMBREL_TESTS_COUNTED_ALLOCATION_H
#define NIMBREL_TESTS_COUNTED_ALLOCATION_H

#include <cstddef>

namespace AllocControl::Detail {

// Calls the hook, counts and traces one allocation made with `underlying`,
// or fails it as FailAfter asks: then null.
void* CountedAllocate(std::size_t size, void* (*underlying)(std::size_t)) noexcept;

// Counts and traces one release made with `underlying`.
void CountedRelease(void* block, void (*underlying)(void*)) noexcept;

}  // namespace AllocControl::Detail

#endif  // NIMBREL_TESTS_COUNTED_ALLOCATION_H
