// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include "frame/tls_context.h"

#include <nimbrel/version.h>

#include <cstdio>
#include <new>
#include <system_error>

#include "frame/ended_mark.h"
#include "frame/live_records.h"

// Test builds name another build, whose records this one must leave alone.
#if !defined(NIMBREL_BUILD_OF_RECORDS)
# define NIMBREL_BUILD_OF_RECORDS ""
#endif

namespace Nimbrel {

TLSContext* TLSContext::CreateCurrent(const void* value) {
    if (ContextSlotClosing() || EndedMark::Is(reinterpret_cast<std::uintptr_t>(value))) {
        return nullptr;  // the library is closing, or this thread has ended
    }
    const Platform::KeptErrorCode keptErrorCode;
    FreeEnded();  // what thread ends left for later, before this allocates
    auto record = std::make_unique<TLSContext>();
    // Acquire, paired with the close: a set refused because the slot closed
    // meanwhile then finds the closing flag set below, and is not taken for a
    // want of slots.
    const Platform::SlotSetResult set =
        Platform::SlotSet(ContextSlot.load(std::memory_order_acquire), record.get());
    if (set == Platform::SlotSetResult::kSet) {
        AddLiveRecord(*record);
        return record.release();
    }
    // A slot that closed meanwhile keeps nothing, as above. Otherwise the
    // record could never be found again: refuse the call instead of leaking
    // a record and forgetting what was stored in it, saying why.
    if (ContextSlotClosing()) {
        return nullptr;
    }
    if (set == Platform::SlotSetResult::kNoMemory) {
        throw std::bad_alloc();
    }
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            Platform::NoSlotExplanation());
}

void TLSContext::Destroy(TLSContext* current, void* leftInSlot) noexcept {
    if (current != nullptr) {
        RemoveLiveRecord(*current);
        delete current;
    }
    Platform::SlotSet(ContextSlot.load(std::memory_order_relaxed), leftInSlot);
}

void TLSContext::DestroyCurrent() noexcept {
    if (TLSContext* current = FindCurrent()) {
        Destroy(current, nullptr);
    }
}

// Also on a thread that never made a record, where the platform reports the
// end of every thread.
void TLSContext::EndCurrent() noexcept {
    // The mark is never dereferenced: it is no address.
    const std::uintptr_t mark = EndedMark::Make(false, 0);
    void* const ended = reinterpret_cast<void*>(mark);  // NOLINT(performance-no-int-to-ptr)
    TLSContext* const current = FindCurrent();
    if (current == nullptr || !Platform::ThreadEndsMayOverlapUnload()) {
        Destroy(current, ended);
        return;
    }
    RetireLiveRecord(*current);
    Platform::SlotSet(ContextSlot.load(std::memory_order_relaxed), ended);
}

namespace {

// Linked through nextLive.
void FreeRecords(TLSContext* first) noexcept {
    for (TLSContext* record = first; record != nullptr;) {
        TLSContext* const next = record->nextLive;
        delete record;
        record = next;
    }
}

}  // namespace

// The caller's error codes are kept from before the list's lock is taken:
// a wait for it goes through the system (on Linux a futex call, which sets
// errno), and a host's free may change them too.
void TLSContext::FreeEnded() noexcept {
    const Platform::KeptErrorCode keptErrorCode;
    FreeRecords(TakeRetiredRecords());
}

void TLSContext::FreeOtherThreadsRecords() noexcept {
    const Platform::KeptErrorCode keptErrorCode;
    FreeRecords(TakeLiveRecords());
}

namespace {

// What a record's layout depends on, so that only a load of a build that lays
// records out the same way frees another load's. Written once, at the first
// load of this copy, before any thread can use it.
const char* BuildOfRecords() noexcept {
    static char build[160];
    if (build[0] == '\0') {
        std::snprintf(build, sizeof build, "nimbrel %s %s%s record %zu map %zu stack %zu string %zu",
                      NIMBREL_VERSION_STRING, __VERSION__, NIMBREL_BUILD_OF_RECORDS, sizeof(TLSContext),
                      sizeof(PropertyMap), sizeof(ContextStack), sizeof(String));
    }
    return build;
}

}  // namespace

void TLSContext::KeepOtherThreadsRecordsForLaterLoad() noexcept {
    if (TLSContext* const records = TakeLiveRecords()) {
        Platform::KeepRecordsForLaterLoad(BuildOfRecords(), records);
    }
}

// A host's free may change the caller's error codes.
void TLSContext::FreeRecordsOfEarlierLoads() noexcept {
    const Platform::KeptErrorCode keptErrorCode;
    while (void* const records = Platform::RecordsOfEarlierLoad(BuildOfRecords())) {
        FreeRecords(static_cast<TLSContext*>(records));
    }
}

void TLSContext::FreeEndedIfAny() noexcept {
    if (RecordsRetired()) {
        FreeEnded();
    }
}

}  // namespace Nimbrel
