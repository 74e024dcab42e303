// Linux: a pthread key is the slot, and its destructor is the thread-end
// event; the library's initialisation and finalisation are load and unload.
#include <pthread.h>

#include "frame/entry.h"
#include "frame/init_order.h"
#include "platform/platform.h"

namespace Nimbrel::Platform {
namespace {

#if defined(NIMBREL_FAULT_NO_SLOT)
constexpr bool kSlotAllocFails = true;  // test builds: the platform has no slot left
#else
constexpr bool kSlotAllocFails = false;
#endif

pthread_key_t allocatedKey;  // written by SlotAlloc before any thread can end with a value

// Runs on an ending thread that holds a value. The value was cleared before
// the call; it is put back so that the record is found and freed as usual.
void OnThreadEnd(void* value) {
    pthread_setspecific(allocatedKey, value);
    HandleEntryEvent(kThreadDetach);
}

struct LoaderHooks {
    LoaderHooks() noexcept { HandleEntryEvent(kProcessAttach); }
    ~LoaderHooks() { HandleEntryEvent(kProcessDetach); }
    LoaderHooks(const LoaderHooks&) = delete;
    LoaderHooks& operator=(const LoaderHooks&) = delete;
};

NIMBREL_INIT_LOADER_HOOKS LoaderHooks loaderHooks;

}  // namespace

SlotIndex SlotAlloc() noexcept {
    if (kSlotAllocFails || pthread_key_create(&allocatedKey, &OnThreadEnd) != 0) {
        return kNoSlot;
    }
    return static_cast<SlotIndex>(allocatedKey);
}

void* SlotGet(SlotIndex slot) noexcept {
    return slot == kNoSlot ? nullptr : pthread_getspecific(static_cast<pthread_key_t>(slot));
}

bool SlotSet(SlotIndex slot, void* value) noexcept {
    return slot != kNoSlot && pthread_setspecific(static_cast<pthread_key_t>(slot), value) == 0;
}

// Deleting the key also means a thread that outlives the unload never calls
// into the unloaded code when it ends.
void SlotFree(SlotIndex slot) noexcept {
    if (slot != kNoSlot) {
        pthread_key_delete(static_cast<pthread_key_t>(slot));
    }
}

}  // namespace Nimbrel::Platform
