// What the library needs from its platform. Exactly one implementation is
// compiled in per platform: linux.cpp or windows.cpp. Each also delivers the
// loader events to HandleEntryEvent (frame/entry.h): process attach after the
// library's static objects are built, process detach before they are torn
// down, and thread detach on every thread that ends while the library is
// loaded and has set a value in the slot.
#ifndef NIMBREL_PLATFORM_PLATFORM_H
#define NIMBREL_PLATFORM_PLATFORM_H

#include <cstdint>

namespace Nimbrel::Platform {

using SlotIndex = std::uint32_t;

// The index a failed allocation yields; every use of it is harmless.
inline constexpr SlotIndex kNoSlot = 0xFFFFFFFFu;

// Reserves a slot whose value is null on every thread, or returns kNoSlot.
// The library holds one slot at a time.
SlotIndex SlotAlloc() noexcept;

// The calling thread's value in the slot; null if it never set one or the
// index is unusable. Does not allocate.
void* SlotGet(SlotIndex slot) noexcept;

// Sets the calling thread's value; false if the value did not take hold.
bool SlotSet(SlotIndex slot, void* value) noexcept;

// Releases the slot. Threads that still hold a value are not told.
void SlotFree(SlotIndex slot) noexcept;

}  // namespace Nimbrel::Platform

#endif  // NIMBREL_PLATFORM_PLATFORM_H
