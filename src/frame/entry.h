#ifndef NIMBREL_FRAME_ENTRY_H
#define NIMBREL_FRAME_ENTRY_H

#include <cstdint>

namespace Nimbrel {

// Loader events, numbered as the Windows loader numbers its reason codes.
inline constexpr std::uint32_t kProcessDetach = 0;
inline constexpr std::uint32_t kProcessAttach = 1;
inline constexpr std::uint32_t kThreadAttach = 2;
inline constexpr std::uint32_t kThreadDetach = 3;

// The one handler of every loader event, called by the platform layer on the
// thread the event concerns. Takes no lock, never throws, allocates nothing,
// and reports success (1) for every reason code, known or not.
int HandleEntryEvent(std::uint32_t reason) noexcept;

}  // namespace Nimbrel

#endif  // NIMBREL_FRAME_ENTRY_H
