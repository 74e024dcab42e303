// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#ifndef NIMBREL_FRAME_LIVE_RECORDS_H
#define NIMBREL_FRAME_LIVE_RECORDS_H

namespace Nimbrel {

struct TLSContext;

// Every thread record that exists, linked together. A thread reaches its
// record only through its slot value, but a call racing the slot's release
// may see the platform drop that value (reading a freed slot can clear it).
// The record then lives on here, held rather than lost, so that a leak
// checker at the process's end does not report it.
// Adding and removing take a short lock, once in a thread's life each.
void AddLiveRecord(TLSContext& record) noexcept;
void RemoveLiveRecord(TLSContext& record) noexcept;

// Around fork(), on the forking thread: the child starts with the list
// unlocked, holding what it held at the fork.
void LockLiveRecordsForFork() noexcept;
void UnlockLiveRecordsAfterFork() noexcept;

}  // namespace Nimbrel

#endif  // NIMBREL_FRAME_LIVE_RECORDS_H
