// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Reading the calling thread's stack level by level through the public
// interface, which shows only the top path: a level's own path is seen by
// popping the levels above it. Whatever a read finds that does not cut the
// top path into numbered levels (as once the library is closed, when pops
// give "" and pushes are ignored) reads as an empty stack.
#ifndef NIMBREL_DETAIL_THREAD_LEVELS_H
#define NIMBREL_DETAIL_THREAD_LEVELS_H

#include <cstddef>
#include <string>
#include <string_view>

#include <nimbrel/detail/level_ends.h>
#include <nimbrel/nimbrel.h>

namespace Nimbrel::Detail {

// Pops every level under the top one, which is popped already and whose path
// `path` holds, noting where each ends. `ends` has room for as many levels
// as the path can hold, so nothing here allocates. Leaves the stack empty.
inline void PopLevelsUnder(std::string& path, LevelEnds& ends) {
    ends.Append(path.size());
    // No more levels than separators, so that the pop that would find the
    // stack empty is spared where the path's every "->[" is one.
    std::size_t mostUnder = SeparatorStarts(path);
    bool prefixes = true;
    for (std::string under; mostUnder > 0 && !(under = ThreadContext::Stack::Pop()).empty(); --mostUnder) {
        prefixes = prefixes && ends.size() < ends.Capacity() && under.size() < path.size() &&
                   path.compare(0, under.size(), under) == 0;
        if (prefixes) {
            ends.Append(under.size());
        }
    }
    ends.Reverse();
    if (!prefixes || !CutsIntoLevels(path, ends)) {
        path.clear();
        ends.Clear();
    }
}

// Takes the calling thread's levels off its stack, whole or not at all:
// throws std::bad_alloc with the stack as it was.
inline void TakeThreadLevels(std::string& path, LevelEnds& ends) {
    path = ThreadContext::Stack::Peek();
    if (path.empty()) {
        return;
    }
    ends.Reserve(SeparatorStarts(path) + 1);
    ThreadContext::Stack::Pop();
    PopLevelsUnder(path, ends);
}

// As TakeThreadLevels, without copying the top path first; where it throws
// std::bad_alloc, the top level is gone and the rest are still there.
inline void TakeThreadLevelsPoppingFirst(std::string& path, LevelEnds& ends) {
    path = ThreadContext::Stack::Pop();
    if (path.empty()) {
        return;
    }
    ends.Reserve(SeparatorStarts(path) + 1);
    PopLevelsUnder(path, ends);
}

// Pushes the levels that `ends` cut `path` into, bottom first, through one
// reused string; throws what Push throws, having pushed those before.
inline void PushLevels(std::string_view path, const LevelEnds& ends) {
    std::string text;
    for (std::size_t level = 0; level < ends.size(); ++level) {
        const std::string_view view = LevelText(path, ends, level);
        text.assign(view.data(), view.size());
        ThreadContext::Stack::Push(text);
    }
}

// The number of levels under `path`, the top path: an empty level pushed on
// top is numbered with it. 0 where the pushed level did not show, as once
// the library is closed. Throws what Push throws; the stack is then as it
// was.
inline std::size_t CountThreadLevels(const std::string& path) {
    ThreadContext::Stack::Push(std::string());
    const std::string marked = ThreadContext::Stack::Pop();
    constexpr std::size_t kMaxDigits = 19;  // fewer than a size_t overflows with
    const std::size_t digits = path.size() + 3;
    if (marked.size() < digits + 3 || marked.size() > digits + kMaxDigits + 2 ||
        marked.compare(0, path.size(), path) != 0 || marked.compare(path.size(), 3, "->[") != 0 ||
        marked.compare(marked.size() - 2, 2, "] ") != 0) {
        return 0;
    }
    std::size_t count = 0;
    for (std::size_t at = digits; at < marked.size() - 2; ++at) {
        if (marked[at] < '0' || marked[at] > '9') {
            return 0;
        }
        count = count * 10 + static_cast<std::size_t>(marked[at] - '0');
    }
    return count;
}

// Reads the calling thread's levels and leaves its stack as it was. Where
// every "->[" in the path is a level's separator, the path alone tells the
// levels, once their number is known; otherwise the levels are popped and
// pushed back. Throws what Push throws: the stack is then as it was, but
// where the levels were popped and pushing one back failed, which keeps those
// below it.
inline void ReadThreadLevels(std::string& path, LevelEnds& ends) {
    path = ThreadContext::Stack::Peek();
    if (path.empty()) {
        return;
    }
    const std::size_t starts = SeparatorStarts(path);
    const std::size_t levels = starts == 0 ? 1 : CountThreadLevels(path);
    ends.Reserve(levels);
    if (levels == starts + 1) {
        std::size_t at = 0;
        for (std::size_t level = 1; level < levels; ++level) {
            at = path.find("->[", at);
            ends.Append(at);
            at += 3;
        }
        ends.Append(path.size());
    } else if (levels != 0) {
        ThreadContext::Stack::Pop();
        PopLevelsUnder(path, ends);
        PushLevels(path, ends);
    }
    if (!CutsIntoLevels(path, ends)) {
        path.clear();
        ends.Clear();
    }
}

}  // namespace Nimbrel::Detail

#endif  // NIMBREL_DETAIL_THREAD_LEVELS_H
