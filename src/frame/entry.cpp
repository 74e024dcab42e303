// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include "platform/loader_events.h"

#include <atomic>
#include <cstdint>

#include "common/forking_thread.h"
#include "frame/context_slot.h"
#include "frame/late_buffers.h"
#include "frame/live_records.h"
#include "frame/tls_context.h"
#include "global/global_stores.h"
#include "platform/platform.h"

namespace Nimbrel {

int HandleEntryEvent(std::uint32_t reason) noexcept {
    switch (reason) {
    case kProcessAttach:
        OpenContextSlot();
        TLSContext::FreeRecordsOfEarlierLoads();
        break;
    case kThreadDetach: EndThreadContext(); break;
    case kProcessDetach:
        TLSContext::DestroyCurrent();
        CloseContextSlot();
        TLSContext::FreeEnded();  // no thread end can add to them any more
        CloseGlobalStores();
        if (!Platform::CallsMayFollowDetach()) {
            // No other thread can use its record or a store's lock any more.
            TLSContext::FreeOtherThreadsRecords();
            DestroyGlobalStoreLocks();
        } else {
            // Other threads may still be inside the library (at the
            // process's end), so a later load frees their records, once this
            // copy is gone: after an unload, the next load does.
            TLSContext::KeepOtherThreadsRecordsForLaterLoad();
        }
        break;
    default: break;
    }
    return 1;
}

bool SlotValueOfThisLoad(const void* value) noexcept { return TLSContext::MadeByThisLoad(value); }

namespace {

// Another module's fork handler may fork again inside the library's
// handlers, which then run again on the same thread, nested. The locks are
// taken by the outermost fork of a thread that does not hold them yet, and
// given back by that fork's parent handler; a child renews them in its first
// child handler, as their holder has another id there, and needs none held
// for the rest of a fork under way in it, having one thread. Touched only by
// the thread that holds the locks for a fork (in a child, its one thread),
// and only while it holds them: other threads' forks, whose handlers glibc
// runs beside this thread's, wait for the locks before they read it.
int forksUnderWay = 0;
int lockingFork = 0;  // the depth of the fork that took the locks; 0 if none holds them
// The forking thread's system id as the late sets know it: the id in the
// process that forks, which each child gives it anew once it has renewed them.
std::uintptr_t systemIdAtFork = 0;

}  // namespace

void HandleForkEvent(ForkEvent event) noexcept {
    switch (event) {
    case ForkEvent::Prepare:
        if (!OnForkingThread()) {
            LockGlobalStoresForFork();
            LockLiveRecordsForFork();
            ForkingThread.store(Platform::CurrentThreadId(), std::memory_order_relaxed);
            lockingFork = forksUnderWay + 1;
        }
        // A fork inside another module's child handler that runs before the
        // library's finds the late sets still under the id of the fork that
        // made this process: only the outermost fork takes the id anew.
        if (forksUnderWay == 0) {
            systemIdAtFork = Platform::CurrentSystemThreadId();
        }
        ++forksUnderWay;
        break;
    case ForkEvent::Parent: {
        // Another thread's fork may be waiting for these locks and reads the
        // state as soon as it has them: it is brought up to date first.
        const bool lockingForkEnds = forksUnderWay == lockingFork;
        --forksUnderWay;
        if (lockingForkEnds) {
            lockingFork = 0;
            ForkingThread.store(0, std::memory_order_relaxed);
            UnlockLiveRecordsAfterFork();
            UnlockGlobalStoresAfterFork();
        }
        break;
    }
    case ForkEvent::Child:
        // Whatever the parent's other threads left in the descriptors that
        // the C library gives the child's new threads is no value of the
        // slot's any more.
        ContextSlot.store(Platform::SlotRenewInForkChild(ContextSlot.load(std::memory_order_relaxed)),
                          std::memory_order_relaxed);
        if (lockingFork != 0) {
            lockingFork = 0;
            OrphanOtherThreadsRecordsInForkChild(TLSContext::FindCurrent());
            UnlockLiveRecordsAfterFork();
            ResetGlobalStoresAfterFork();
        }
        ForkingThread.store(0, std::memory_order_relaxed);
        RenewLateSetsInChild(systemIdAtFork);
        systemIdAtFork = Platform::CurrentSystemThreadId();
        --forksUnderWay;
        break;
    }
}

}  // namespace Nimbrel
