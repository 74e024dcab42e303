// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Where each level of a thread stack ends in the top level's path. The path
// under a level is a prefix of the path above it, so the top path and these
// lengths give every level's text back exactly, whatever the texts hold.
#ifndef NIMBREL_DETAIL_LEVEL_ENDS_H
#define NIMBREL_DETAIL_LEVEL_ENDS_H

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Nimbrel::Detail {

// "->[n] ", the separator in front of level n, written without allocating.
class LevelSeparator {
public:
    explicit LevelSeparator(std::size_t level) noexcept {
        char* first = room + kRoom;
        *--first = ' ';
        *--first = ']';
        do {
            *--first = static_cast<char>('0' + level % 10);
            level /= 10;
        } while (level != 0);
        *--first = '[';
        *--first = '>';
        *--first = '-';
        text = std::string_view(first, static_cast<std::size_t>(room + kRoom - first));
    }
    std::string_view Text() const noexcept { return text; }

private:
    static constexpr std::size_t kRoom = 26;  // "->[" 20 digits "] "
    char room[kRoom];
    std::string_view text;
};

inline constexpr std::string_view kFirstLevelPrefix = "[0] ";

// A few ends inline, more on the heap once reserved for.
class LevelEnds {
public:
    // Room for `levels` ends, before the first Append; may throw
    // std::bad_alloc, having changed nothing.
    void Reserve(std::size_t levels) {
        if (levels > kInline) {
            heap.reserve(levels);
            onHeap = true;
        }
    }
    // Within what was reserved, so that it never allocates.
    void Append(std::size_t end) {
        if (onHeap) {
            heap.push_back(end);
        } else {
            inlined[count++] = end;
        }
    }
    std::size_t Capacity() const noexcept { return onHeap ? heap.capacity() : kInline; }
    void Reverse() noexcept {
        if (onHeap) {
            std::reverse(heap.begin(), heap.end());
        } else {
            std::reverse(inlined, inlined + count);
        }
    }
    void Clear() noexcept {
        heap.clear();
        count = 0;
        onHeap = false;
    }

    std::size_t size() const noexcept { return onHeap ? heap.size() : count; }
    std::size_t operator[](std::size_t level) const noexcept { return onHeap ? heap[level] : inlined[level]; }

    bool operator==(const LevelEnds& other) const noexcept {
        if (size() != other.size()) {
            return false;
        }
        for (std::size_t level = 0; level < size(); ++level) {
            if ((*this)[level] != other[level]) {
                return false;
            }
        }
        return true;
    }
    bool operator!=(const LevelEnds& other) const noexcept { return !(*this == other); }

private:
    static constexpr std::size_t kInline = 8;

    std::size_t inlined[kInline] = {};
    std::size_t count = 0;
    bool onHeap = false;
    std::vector<std::size_t> heap;
};

// Whether `ends` cut `path` into numbered levels: "[0] " first, each later
// level behind its separator, the last ending where the path ends.
inline bool CutsIntoLevels(std::string_view path, const LevelEnds& ends) noexcept {
    if (ends.size() == 0) {
        return path.empty();
    }
    if (path.substr(0, kFirstLevelPrefix.size()) != kFirstLevelPrefix || ends[0] < kFirstLevelPrefix.size() ||
        ends[ends.size() - 1] != path.size()) {
        return false;
    }
    for (std::size_t level = 1; level < ends.size(); ++level) {
        const LevelSeparator separator(level);
        const std::size_t at = ends[level - 1];
        if (ends[level] < at + separator.Text().size() ||
            path.substr(at, separator.Text().size()) != separator.Text()) {
            return false;
        }
    }
    return true;
}

// The text of `level`, a view into `path`, which `ends` cut into levels.
inline std::string_view LevelText(std::string_view path, const LevelEnds& ends, std::size_t level) noexcept {
    const std::size_t start =
        level == 0 ? kFirstLevelPrefix.size() : ends[level - 1] + LevelSeparator(level).Text().size();
    return path.substr(start, ends[level] - start);
}

// How many times "->[" occurs in `path`: one more is as many levels as the
// path can have.
inline std::size_t SeparatorStarts(std::string_view path) noexcept {
    std::size_t found = 0;
    for (std::size_t at = path.find("->["); at != std::string_view::npos; at = path.find("->[", at + 3)) {
        ++found;
    }
    return found;
}

}  // namespace Nimbrel::Detail

#endif  // NIMBREL_DETAIL_LEVEL_ENDS_H
