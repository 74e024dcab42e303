#include "frame/tls_context.h"

#include <system_error>

#include "frame/live_records.h"

namespace Nimbrel {

TLSContext* TLSContext::CreateCurrent() {
    if (ContextSlotClosing()) {
        return nullptr;
    }
    const Platform::KeptErrorCode keptErrorCode;
    auto record = std::make_unique<TLSContext>();
    if (Platform::SlotSet(ContextSlot.load(std::memory_order_relaxed), record.get())) {
        AddLiveRecord(*record);
        return record.release();
    }
    // A slot that closed meanwhile keeps nothing, as above. Without a slot at
    // all the record could never be found again: refuse the call instead of
    // leaking a record and forgetting what was stored in it.
    if (ContextSlotClosing()) {
        return nullptr;
    }
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

void TLSContext::DestroyCurrent() noexcept {
    TLSContext* current = FindCurrent();
    if (current == nullptr) {
        return;
    }
    RemoveLiveRecord(*current);
    delete current;
    Platform::SlotSet(ContextSlot.load(std::memory_order_relaxed), nullptr);
}

}  // namespace Nimbrel
