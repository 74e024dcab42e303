// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// What a thread's slot holds once its end has run: an ended mark, which says
// which late scratch set the thread took, if any. (A fork child's new thread
// never finds a mark of a thread of the parent's: the child renews the slot.)
#ifndef NIMBREL_FRAME_ENDED_MARK_H
#define NIMBREL_FRAME_ENDED_MARK_H

#include <cstdint>

#include "platform/platform.h"

namespace Nimbrel {

// A mark is 1 + its set's field: 0 for no set, or the set's number + 1.
class EndedMark {
public:
    static std::uintptr_t Make(bool hasSet, std::uintptr_t set) noexcept {
        return 1 + (hasSet ? set + 1 : 0);
    }

    static bool Is(std::uintptr_t value) noexcept { return Platform::IsThreadEndedMark(value); }

    static bool HasSet(std::uintptr_t mark) noexcept { return SetField(mark) != 0; }
    static std::uintptr_t Set(std::uintptr_t mark) noexcept { return SetField(mark) - 1; }

private:
    static_assert(Platform::kLateSetCount + 2 <= Platform::kLastThreadEndedMark,
                  "the mark of every set lies in the marks' range");

    static std::uintptr_t SetField(std::uintptr_t mark) noexcept { return mark - 1; }
};

}  // namespace Nimbrel

#endif  // NIMBREL_FRAME_ENDED_MARK_H
