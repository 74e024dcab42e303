// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// A replaced global operator new for test programs: it counts every
// allocation, can fail the Nth one on a thread, and can call a hook first.
// On Linux the library's allocations go through it too.
#ifndef NIMBREL_TESTS_ALLOC_CONTROL_H
#define NIMBREL_TESTS_ALLOC_CONTROL_H

#include <cstddef>
#include <vector>

namespace AllocControl {

// Allocations made by the calling thread since it started.
std::size_t ThreadAllocations() noexcept;

// Blocks allocated and not yet freed, by all threads.
long LiveBlocks() noexcept;

// Called with the requested size before every allocation, on the allocating
// thread; null for none.
using Hook = void (*)(std::size_t size);
void SetHook(Hook hook) noexcept;

// Called with the block before every free of one, on the freeing thread;
// null for none. Freeing itself never allocates or fails.
using FreeHook = void (*)(void* block);
void SetFreeHook(FreeHook hook) noexcept;

// While it lives, the calling thread's allocations succeed `skip` times and
// then fail with std::bad_alloc once.
class FailAfter {
public:
    explicit FailAfter(int skip) noexcept;
    ~FailAfter();
    FailAfter(const FailAfter&) = delete;
    FailAfter& operator=(const FailAfter&) = delete;

    bool Triggered() const noexcept;
};

// A record of allocations and frees, in order, kept without allocating.
struct TraceEvent {
    bool allocation;  // false: a free
    const void* block;
    std::size_t size;  // of an allocation
};
void StartTrace() noexcept;
// Stops recording and returns what was recorded since StartTrace.
std::vector<TraceEvent> StopTrace();

}  // namespace AllocControl

#endif  // NIMBREL_TESTS_ALLOC_CONTROL_H
