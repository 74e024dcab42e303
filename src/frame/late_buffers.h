// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Scratch buffers for a thread that asks for one when no record can be kept:
// once the slot is closing (a thread still running while the process ends),
// or after the thread's own end has run (other modules' thread-end code).
#ifndef NIMBREL_FRAME_LATE_BUFFERS_H
#define NIMBREL_FRAME_LATE_BUFFERS_H

#include <cstdint>

namespace Nimbrel {

// The sizes of a thread's three scratch buffers.
inline constexpr int kMessageSize = 16384;
inline constexpr int kLayoutSize = 1024;
inline constexpr int kInternalSize = 16384;

struct LateBuffers {
    char message[kMessageSize];
    char layout[kLayoutSize];
    char internal[kInternalSize];
};

// The calling thread's set, the same on every call while it lives; a set it
// takes anew reads as fresh (each buffer's first byte NUL). No two living
// threads share a set while one is free; beyond the pool's sets, the others
// share a spare one. Allocates nothing.
LateBuffers& LateBuffersOfThisThread() noexcept;

// In the child of a fork, on its one thread, which had `parentSystemId` in
// the parent: its set stays its own, and the sets of the parent's other
// threads, which the child does not have, are free.
void RenewLateSetsInChild(std::uintptr_t parentSystemId) noexcept;

}  // namespace Nimbrel

#endif  // NIMBREL_FRAME_LATE_BUFFERS_H
