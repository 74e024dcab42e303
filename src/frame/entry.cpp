#include "frame/entry.h"

#include "frame/context_slot.h"
#include "frame/live_records.h"
#include "frame/tls_context.h"
#include "global/global_stores.h"
#include "platform/platform.h"

namespace Nimbrel {

int HandleEntryEvent(std::uint32_t reason, bool processTerminating) noexcept {
    switch (reason) {
    case kProcessAttach: OpenContextSlot(); break;
    case kThreadDetach: EndThreadContext(); break;
    case kProcessDetach:
        if (processTerminating) {
            break;
        }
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

void HandleForkEvent(ForkEvent event) noexcept {
    switch (event) {
    case ForkEvent::Prepare:
        LockGlobalStoresForFork();
        LockLiveRecordsForFork();
        break;
    case ForkEvent::Parent:
        UnlockLiveRecordsAfterFork();
        UnlockGlobalStoresAfterFork();
        break;
    case ForkEvent::Child:
        UnlockLiveRecordsAfterFork();
        ResetGlobalStoresAfterFork();
        break;
    }
}

}  // namespace Nimbrel
