// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// What a thread's slot holds once its end has run: an ended mark, which says
// which late scratch set the thread took, if any, and in which fork
// generation the mark was left. A fork child's new thread may start with a
// value that the C library did not clear, where a thread of the parent's was
// ending at the fork and the child reuses its descriptor; a mark of an
// earlier generation is then read as no mark, so the new thread is no ended
// thread.
#ifndef NIMBREL_FRAME_ENDED_MARK_H
#define NIMBREL_FRAME_ENDED_MARK_H

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace Nimbrel {

// The fork generation of this process: 0, and one more in each fork child.
// Written only by a child's fork handler, while the child has one thread.
extern std::atomic<std::uintptr_t> ForkGeneration;

// A mark is 1 + its set's field + kStride times the generation, modulo the
// generations the marks' range holds (508): a mark left that many nested
// forks ago would be read as this generation's.
class EndedMark {
public:
    static std::uintptr_t Make(bool hasSet, std::uintptr_t set) noexcept {
        return 1 + (hasSet ? set + 1 : 0) + kStride * Generation();
    }

    // Whether `value` is a mark left in this fork generation.
    static bool IsCurrent(std::uintptr_t value) noexcept {
        return Platform::IsThreadEndedMark(value) && (value - 1) / kStride == Generation();
    }

    static bool HasSet(std::uintptr_t mark) noexcept { return SetField(mark) != 0; }
    static std::uintptr_t Set(std::uintptr_t mark) noexcept { return SetField(mark) - 1; }

    // The same mark, as if left in this fork generation.
    static std::uintptr_t Renewed(std::uintptr_t mark) noexcept {
        return 1 + SetField(mark) + kStride * Generation();
    }

private:
    static constexpr std::uintptr_t kStride = Platform::kLateSetCount + 1;  // no set, or one of them
    static constexpr std::uintptr_t kGenerations = Platform::kLastThreadEndedMark / kStride;

    static std::uintptr_t Generation() noexcept {
        return ForkGeneration.load(std::memory_order_relaxed) % kGenerations;
    }
    static std::uintptr_t SetField(std::uintptr_t mark) noexcept { return (mark - 1) % kStride; }
};

}  // namespace Nimbrel

#endif  // NIMBREL_FRAME_ENDED_MARK_H
