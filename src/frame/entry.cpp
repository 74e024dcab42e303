#include "frame/entry.h"

#include "frame/context_slot.h"
#include "frame/tls_context.h"
#include "platform/platform.h"

namespace Nimbrel {

int HandleEntryEvent(std::uint32_t reason) noexcept {
    switch (reason) {
    case kProcessAttach: ContextSlot = Platform::SlotAlloc(); break;
    case kThreadDetach: TLSContext::DestroyCurrent(); break;
    case kProcessDetach:
        // Records of other threads are not reachable from here and stay.
        TLSContext::DestroyCurrent();
        Platform::SlotFree(ContextSlot);
        break;
    default: break;
    }
    return 1;
}

}  // namespace Nimbrel
