// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include "frame/entry.h"

#include "frame/context_slot.h"
#include "frame/forking_thread.h"
#include "frame/live_records.h"
#include "frame/tls_context.h"
#include "global/global_stores.h"
#include "platform/platform.h"

namespace Nimbrel {

std::atomic<std::uintptr_t> ForkingThread{0};

int HandleEntryEvent(std::uint32_t reason) noexcept {
    switch (reason) {
    case kProcessAttach: OpenContextSlot(); break;
    case kThreadDetach: EndThreadContext(); break;
    case kProcessDetach:
        // Records of other threads are not reachable from here and stay.
        TLSContext::DestroyCurrent();
        CloseContextSlot();
        CloseGlobalStores();
        if (!Platform::CallsMayFollowDetach()) {
            DestroyGlobalStoreLocks();
        }
        break;
    default: break;
    }
    return 1;
}

bool SlotValueOfThisLoad(const void* value) noexcept { return TLSContext::MadeByThisLoad(value); }

void HandleForkEvent(ForkEvent event) noexcept {
    switch (event) {
    case ForkEvent::Prepare:
        LockGlobalStoresForFork();
        LockLiveRecordsForFork();
        ForkingThread.store(Platform::CurrentThreadId(), std::memory_order_relaxed);
        break;
    case ForkEvent::Parent:
        ForkingThread.store(0, std::memory_order_relaxed);
        UnlockLiveRecordsAfterFork();
        UnlockGlobalStoresAfterFork();
        break;
    case ForkEvent::Child:
        ForkingThread.store(0, std::memory_order_relaxed);
        UnlockLiveRecordsAfterFork();
        ResetGlobalStoresAfterFork();
        break;
    }
}

}  // namespace Nimbrel
