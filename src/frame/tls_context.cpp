#include "frame/tls_context.h"

#include <system_error>

namespace Nimbrel {

TLSContext* TLSContext::CreateCurrent() {
    auto record = std::make_unique<TLSContext>();
    // Without a usable slot the record could never be found again: refuse the
    // call instead of leaking a record and forgetting what was stored in it.
    if (!Platform::SlotSet(ContextSlot, record.get())) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return record.release();
}

void TLSContext::DestroyCurrent() noexcept {
    delete FindCurrent();
    Platform::SlotSet(ContextSlot, nullptr);
}

}  // namespace Nimbrel
