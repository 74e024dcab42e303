// Windows: the loader's DllMain delivers every event, and the slot is a
// thread-local storage index.
#include <windows.h>

#include "frame/entry.h"
#include "platform/platform.h"

namespace Nimbrel::Platform {

SlotIndex SlotAlloc() noexcept {
#if defined(NIMBREL_FAULT_NO_SLOT)
    return kNoSlot;  // test builds: the platform has no slot left
#else
    return TlsAlloc();  // TLS_OUT_OF_INDEXES is kNoSlot
#endif
}

void* SlotGet(SlotIndex slot) noexcept { return TlsGetValue(slot); }

bool SlotSet(SlotIndex slot, void* value) noexcept { return TlsSetValue(slot, value) != FALSE; }

void SlotFree(SlotIndex slot) noexcept { TlsFree(slot); }

}  // namespace Nimbrel::Platform

// The runtime has built the library's static objects before process attach
// and tears them down after process detach.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) { return Nimbrel::HandleEntryEvent(reason); }
