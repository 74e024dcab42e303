// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include "alloc_control.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "counted_allocation.h"

namespace {

// Routes the program's operator new and delete through two counting functions on their way to
// malloc and free. An allocation passes the hook, then the injected failure, then the underlying
// allocator, and is counted and traced if it succeeded. The allocation count and the failure
// countdown belong to a thread, so a test can make its own allocations fail without disturbing
// others; live blocks, hooks and the trace are shared by all threads and atomic where they are
// contended. The trace lives in a static array because recording must not allocate.
thread_local std::size_t threadAllocations = 0;
thread_local int failCountdown = -1;  // -1: never fail
thread_local bool failTriggered = false;
std::atomic<long> liveBlocks{0};
std::atomic<AllocControl::Hook> hook{nullptr};
std::atomic<AllocControl::FreeHook> freeHook{nullptr};

constexpr std::size_t kTraceCapacity = 1 << 16;
AllocControl::TraceEvent trace[kTraceCapacity];
std::atomic<bool> tracing{false};
std::atomic<std::size_t> traceLength{0};

void Record(bool allocation, const void* block, std::size_t size) noexcept {
    if (!tracing.load(std::memory_order_acquire)) {
        return;
    }
    // Claiming a slot atomically keeps threads from writing to the same entry. The length goes on
    // growing past the capacity, and events beyond it are dropped.
    const std::size_t slot = traceLength.fetch_add(1, std::memory_order_relaxed);
    if (slot < kTraceCapacity) {
        trace[slot] = {allocation, block, size};
    }
}

// malloc(0) may return null, which Allocate would take for a failure; operator new must give a
// non-null pointer even for size 0.
void* SystemAllocate(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }
void SystemRelease(void* block) { std::free(block); }

void* Allocate(std::size_t size) {
    void* block = AllocControl::Detail::CountedAllocate(size, &SystemAllocate);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void Release(void* block) noexcept { AllocControl::Detail::CountedRelease(block, &SystemRelease); }

}  // namespace

namespace AllocControl::Detail {

void* CountedAllocate(std::size_t size, void* (*underlying)(std::size_t)) noexcept {
    // Runs ahead of the failure check, so the hook also sees a request that is then refused.
    if (AllocControl::Hook current = hook.load(std::memory_order_acquire)) {
        current(size);
    }
    // With a skip of 2, two allocations succeed and take the countdown to 1 and 0; the third finds
    // 0 and fails. Setting -1 disarms it, so the fourth succeeds.
    if (failCountdown == 0) {
        failCountdown = -1;
        failTriggered = true;
        return nullptr;
    }
    if (failCountdown > 0) {
        --failCountdown;
    }
    void* block = underlying(size);
    if (block != nullptr) {
        ++threadAllocations;
        liveBlocks.fetch_add(1, std::memory_order_relaxed);
        Record(true, block, size);
    }
    return block;
}

void CountedRelease(void* block, void (*underlying)(void*)) noexcept {
    if (block != nullptr) {
        if (AllocControl::FreeHook current = freeHook.load(std::memory_order_acquire)) {
            current(block);
        }
        liveBlocks.fetch_sub(1, std::memory_order_relaxed);
        // Recorded before the block is given back: afterwards another thread could receive the
        // same address and its allocation could enter the trace ahead of this free.
        Record(false, block, 0);
        underlying(block);
    }
}

}  // namespace AllocControl::Detail

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }

namespace AllocControl {

std::size_t ThreadAllocations() noexcept { return threadAllocations; }

long LiveBlocks() noexcept { return liveBlocks.load(std::memory_order_relaxed); }

void SetHook(Hook next) noexcept { hook.store(next, std::memory_order_release); }

void SetFreeHook(FreeHook next) noexcept { freeHook.store(next, std::memory_order_release); }

FailAfter::FailAfter(int skip) noexcept {
    failCountdown = skip;
    failTriggered = false;
}

// Disarms the countdown even if the failure never came, so it cannot hit a later allocation.
FailAfter::~FailAfter() { failCountdown = -1; }

// Reads the calling thread's flag, so it must be asked on the thread that made the guard. The flag
// stays set until that thread makes another one.
bool FailAfter::Triggered() const noexcept { return failTriggered; }

void StartTrace() noexcept {
    traceLength.store(0, std::memory_order_relaxed);
    // The release store comes after the reset, so a thread that sees tracing on also sees the
    // length start from 0.
    tracing.store(true, std::memory_order_release);
}

std::vector<TraceEvent> StopTrace() {
    // Switched off before the vector is built, or the result's own storage would appear in the
    // trace.
    tracing.store(false, std::memory_order_release);
    const std::size_t length = traceLength.load(std::memory_order_relaxed);
    return std::vector<TraceEvent>(trace, trace + (length < kTraceCapacity ? length : kTraceCapacity));
}

}  // namespace AllocControl
