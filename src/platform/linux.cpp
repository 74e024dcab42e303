// Linux: the slot value lives in a thread-local pointer, so that reading it
// costs one load relative to the thread pointer. A pthread key holds the same
// value for its destructor, which is the thread-end event. The library's
// initialisation and finalisation are load and unload.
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

// Initial-exec: the dynamic loader's reserve of static thread-local storage
// holds it even when the library is loaded at run time, and a reload starts
// every thread at null again.
__attribute__((tls_model("initial-exec"))) thread_local void* slotValue = nullptr;

// Runs on an ending thread whose key value was set, before its thread-local
// storage goes; slotValue still holds the record.
void OnThreadEnd(void*) { HandleEntryEvent(kThreadDetach); }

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

// This layer hands out one slot at a time. Without one, SlotSet never takes
// hold and the value stays null.
void* SlotGet(SlotIndex) noexcept { return slotValue; }

bool SlotSet(SlotIndex slot, void* value) noexcept {
    if (slot == kNoSlot || pthread_setspecific(static_cast<pthread_key_t>(slot), value) != 0) {
        return false;
    }
    slotValue = value;
    return true;
}

// Deleting the key also means a thread that outlives the unload never calls
// into the unloaded code when it ends.
void SlotFree(SlotIndex slot) noexcept {
    if (slot != kNoSlot) {
        pthread_key_delete(static_cast<pthread_key_t>(slot));
    }
}

}  // namespace Nimbrel::Platform
