#ifndef NIMBREL_FRAME_CONTEXT_SLOT_H
#define NIMBREL_FRAME_CONTEXT_SLOT_H

#include "platform/platform.h"

namespace Nimbrel {

// The slot through which each thread reaches its own record. Written once, by
// process attach, before any operation can run; only read after that.
extern Platform::SlotIndex ContextSlot;

}  // namespace Nimbrel

#endif  // NIMBREL_FRAME_CONTEXT_SLOT_H
