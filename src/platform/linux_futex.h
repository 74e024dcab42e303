// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Sleeping on a 32-bit word, for the waits of Linux's platform layer and of
// its thread-end entry: a waiter sleeps, so that the thread it waits for
// runs, whatever their priorities and however few CPUs there are.
#ifndef NIMBREL_PLATFORM_LINUX_FUTEX_H
#define NIMBREL_PLATFORM_LINUX_FUTEX_H

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace Nimbrel::Platform {

// A futex word must be a plain 32-bit word that no lock guards. ARMv5TE
// (Debian's armel) has no exclusive loads and stores, so the compiler
// promises that only for some processors ("sometimes lock-free"): there its
// atomics call the kernel's helpers, which take no lock either.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) && ATOMIC_INT_LOCK_FREE != 0,
              "a futex word must be a plain 32-bit word");

// Sleeps while `word` holds `seen`; returns at once if it does not, and may
// return early. The kernel compares under its own lock before it sleeps, so
// a change between the caller's load and the sleep is not lost.
inline void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen) noexcept {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr,
            0);
}

// Wakes one thread asleep on `word`; none asleep, nothing happens.
inline void FutexWakeOne(std::atomic<std::uint32_t>& word) noexcept {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace Nimbrel::Platform

#endif  // NIMBREL_PLATFORM_LINUX_FUTEX_H
