// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#ifndef NIMBREL_FRAME_TLS_CONTEXT_H
#define NIMBREL_FRAME_TLS_CONTEXT_H

#include <cstdint>
#include <memory>

#include "common/context_stack.h"
#include "common/property_map.h"
#include "frame/context_slot.h"
#include "platform/platform.h"

namespace Nimbrel {

// All context of one thread, reached only by that thread through its value in
// ContextSlot. Fields are torn down in reverse order: stack, properties, then
// the buffers.
struct TLSContext {
    // First, where a later load of the library reads it in a record that a
    // thread end held up across the unload brings to it.
    const std::uint64_t slotGeneration = Platform::SlotGeneration();
    std::unique_ptr<char[]> messageBuffer;
    std::unique_ptr<char[]> layoutBuffer;
    std::unique_ptr<char[]> internalBuffer;
    PropertyMap properties;
    ContextStack stack;
    TLSContext* previousLive = nullptr;  // links of the list of live records
    TLSContext* nextLive = nullptr;
    // Made on the thread it serves, so these are that thread's.
    [[no_unique_address]] const Platform::ThreadErrorCodes errorCodes = Platform::CurrentErrorCodes();

    // The calling thread's record, or null. Never makes one; allocates nothing.
    static TLSContext* FindCurrent() noexcept {
        void* const value = SlotValue();
        return IsRecord(value) ? static_cast<TLSContext*>(value) : nullptr;
    }

    // The calling thread's record, made on first need. Null only once the
    // slot is closing (a call during or after process detach, from a thread
    // still running while the process ends) or the thread's end has run
    // (a call from other modules' later thread-end code): nothing can be
    // kept then.
    // Throws std::bad_alloc (the thread then has no record), also where the
    // platform has no memory to keep the record in the slot, or
    // std::system_error where there is no slot to keep it in (it is
    // destroyed again either way, nothing is lost).
    static TLSContext* ObtainCurrent() {
        void* const value = SlotValue();
        return IsRecord(value) ? static_cast<TLSContext*>(value) : CreateCurrent(value);
    }

    // Whether `value`, a thread's slot value, is null, an ended mark, or a
    // record that this load of the library made.
    static bool MadeByThisLoad(const void* value) noexcept {
        return !IsRecord(value) ||
               static_cast<const TLSContext*>(value)->slotGeneration == Platform::SlotGeneration();
    }

    // Destroys the calling thread's record, if any, and clears its slot value.
    // Runs at unload; only frees memory, cannot fail.
    static void DestroyCurrent() noexcept;

    // Ends the calling thread's record, if any, at the thread's end, and
    // marks the thread as ended: other modules' thread-end code that calls
    // the library on it afterwards makes late calls. A record made then
    // could outlive the platform's last round of thread-end calls and never
    // be destroyed. Where an unload may wait for this, the record is only
    // set aside for FreeEnded, and nothing outside the library is called;
    // elsewhere it is destroyed at once. Cannot fail.
    static void EndCurrent() noexcept;

    // Frees the records that thread ends set aside. Called where nothing
    // waits for it: when a record is made, when a thread without one reads
    // or clears (FindCurrentOrFreeEnded), and at unload. Keeps the caller's
    // error codes.
    static void FreeEnded() noexcept;

    // FreeEnded where any were set aside: one relaxed load where none were.
    // Also before an operation that allocates anyway (a push, a store that
    // does not fit where the old value was), so that threads that keep
    // working give back what a burst of thread ends set aside.
    static void FreeEndedIfAny() noexcept;

    // At an unload after which no other thread can use the library: frees
    // the records of the threads still running. Keeps the caller's error
    // codes.
    static void FreeOtherThreadsRecords() noexcept;

    // Where other threads may still call after detach: keeps the records of
    // the threads still running for a later load of this build, whose
    // FreeRecordsOfEarlierLoads frees them once nothing can reach them.
    // Allocates nothing.
    static void KeepOtherThreadsRecordsForLaterLoad() noexcept;
    static void FreeRecordsOfEarlierLoads() noexcept;

    // FindCurrent; on a thread without a record, which has nothing of its
    // own to hurry for, also frees what thread ends set aside.
    static TLSContext* FindCurrentOrFreeEnded() noexcept {
        TLSContext* const current = FindCurrent();
        if (current == nullptr) {
            FreeEndedIfAny();
        }
        return current;
    }

private:
    static void* SlotValue() noexcept {
        return Platform::SlotGet(ContextSlot.load(std::memory_order_relaxed));
    }

    // Telling a record from null and from the ended marks is one comparison.
    static bool IsRecord(const void* value) noexcept {
        return reinterpret_cast<std::uintptr_t>(value) > Platform::kLastThreadEndedMark;
    }

    // Makes a record for a thread whose slot holds `value`: null, or an
    // ended mark.
    static TLSContext* CreateCurrent(const void* value);
    static void Destroy(TLSContext* current, void* leftInSlot) noexcept;
};

}  // namespace Nimbrel

#endif  // NIMBREL_FRAME_TLS_CONTEXT_H
