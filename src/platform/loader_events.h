// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#ifndef NIMBREL_PLATFORM_LOADER_EVENTS_H
#define NIMBREL_PLATFORM_LOADER_EVENTS_H

// The events that the platform layer delivers to the library, declared where
// the layer sees them and handled by the library's frame (frame/entry.cpp).

#include <cstdint>

namespace Nimbrel {

// Loader events, numbered as the Windows loader numbers its reason codes.
inline constexpr std::uint32_t kProcessDetach = 0;
inline constexpr std::uint32_t kProcessAttach = 1;
inline constexpr std::uint32_t kThreadAttach = 2;
inline constexpr std::uint32_t kThreadDetach = 3;

// The one handler of every loader event, called by the platform layer on the
// thread the event concerns. Never throws, allocates nothing, and reports
// success (1) for every reason code, known or not. Thread detach only frees
// memory; process detach also takes each store's lock to close the store
// (waiting at most a second for a holder) and waits for thread ends still
// running on other threads. Where the platform ends the process after it has
// stopped the other threads wherever they stood (perhaps inside the heap or
// holding a store's lock), it delivers no process detach here at all.
int HandleEntryEvent(std::uint32_t reason) noexcept;

// Whether a thread's slot value, given to its thread end, was left by this
// load of the library: null, the ended mark, or a record it made. Reads the
// record, which the thread that ends still owns. Allocates nothing.
bool SlotValueOfThisLoad(const void* value) noexcept;

// Around fork(), on the forking thread: Prepare in the parent before the
// fork, then Parent or Child in each process after it. The child starts with
// the global context as it was at the fork, and with both stores and the list
// of live records unlocked. Other modules' fork handlers, which the platform
// may run between Prepare and Parent or Child, may call every operation on
// the forking thread, and may fork again there: the events then nest.
enum class ForkEvent { Prepare, Parent, Child };
void HandleForkEvent(ForkEvent event) noexcept;

}  // namespace Nimbrel

#endif  // NIMBREL_PLATFORM_LOADER_EVENTS_H
