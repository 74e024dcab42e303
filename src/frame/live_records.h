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
// checker at the process's end does not report it, and an unload after
// which no thread can use its record frees it.
// Adding and removing take a short lock, once in a thread's life each.
void AddLiveRecord(TLSContext& record) noexcept;
void RemoveLiveRecord(TLSContext& record) noexcept;

// Where a thread end may run while another thread unloads the library and
// waits for it, the thread end only moves its record from the live records
// to the ended ones: freeing it would call the host's allocator, which may
// wait for the loader's lock that the unload holds. Ended records are freed
// later, outside anything an unload waits for.
void RetireLiveRecord(TLSContext& record) noexcept;

// Takes every live record off the list, for the caller to free, linked as
// the ended ones below: once no other thread can use its own any more.
TLSContext* TakeLiveRecords() noexcept;

// Takes every ended record off its list, for the caller to free: the first,
// linked to the next through nextLive; null if there is none.
TLSContext* TakeRetiredRecords() noexcept;

// Whether there may be ended records to take: one relaxed load, without the
// lock, so it may be out of date.
bool RecordsRetired() noexcept;

// Around fork(), on the forking thread: the child starts with the list
// unlocked, holding what it held at the fork.
void LockLiveRecordsForFork() noexcept;
void UnlockLiveRecordsAfterFork() noexcept;

// In a fork child, with the list's lock held for the fork: every live record
// but `own` (the forking thread's, or null) belongs to a thread the child
// does not have, which may have been changing it at the fork. Each is taken
// off the list and kept as it is, never read or freed again. Records that
// thread ends had set aside are whole, and are freed as before.
void OrphanOtherThreadsRecordsInForkChild(TLSContext* own) noexcept;

}  // namespace Nimbrel

#endif  // NIMBREL_FRAME_LIVE_RECORDS_H
