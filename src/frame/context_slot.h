// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#ifndef NIMBREL_FRAME_CONTEXT_SLOT_H
#define NIMBREL_FRAME_CONTEXT_SLOT_H

#include <atomic>

#include "platform/platform.h"

namespace Nimbrel {

// The slot through which each thread reaches its own record. Written by
// process attach, before any operation can run, and once more by process
// detach, which leaves kClosedSlot in it: a thread still running while the
// process ends may read it then, so it is atomic (a relaxed load costs what a
// plain one does). It carries no data: reads are relaxed, except where a
// record is made (see CreateCurrent).
extern std::atomic<Platform::SlotIndex> ContextSlot;

// Process attach: allocates the slot.
void OpenContextSlot() noexcept;

// Thread detach: destroys the calling thread's record and marks the thread
// as ended. Only frees memory.
void EndThreadContext() noexcept;

// Process detach: waits for the thread ends under way, then frees the slot.
// From the start of it no record is made any more, and once it returns every
// thread reads null from the slot.
void CloseContextSlot() noexcept;

// Whether CloseContextSlot has begun.
bool ContextSlotClosing() noexcept;

}  // namespace Nimbrel

#endif  // NIMBREL_FRAME_CONTEXT_SLOT_H
