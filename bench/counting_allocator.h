// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#ifndef NIMBREL_BENCH_COUNTING_ALLOCATOR_H
#define NIMBREL_BENCH_COUNTING_ALLOCATOR_H

#include <cstddef>

// Allocations made by the calling thread so far.
std::size_t ThreadAllocations() noexcept;

#endif  // NIMBREL_BENCH_COUNTING_ALLOCATOR_H
