#include "frame/context_slot.h"

namespace Nimbrel {

Platform::SlotIndex ContextSlot = Platform::kNoSlot;

}  // namespace Nimbrel
