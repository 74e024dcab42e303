// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// The properties a snapshot takes, in the order of their keys. A few are kept
// inline, each value made in its place as the read returns it, so that taking
// them for an event costs no allocation or move beyond the values' own; more
// go to the heap together.
#ifndef NIMBREL_DETAIL_TAKEN_PROPERTIES_H
#define NIMBREL_DETAIL_TAKEN_PROPERTIES_H

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Nimbrel::Detail {

struct TakenProperty {
    std::uint64_t first;  // the key
    std::string second;   // its value
};

class TakenProperties {
public:
    using value_type = TakenProperty;

    TakenProperties() noexcept {}
    TakenProperties(const TakenProperties& other) : spilled(other.spilled) {
        try {
            for (; inlinedCount < other.inlinedCount; ++inlinedCount) {
                ::new (static_cast<void*>(&inlined.at[inlinedCount]))
                    value_type(other.inlined.at[inlinedCount]);
            }
        } catch (...) {
            DestroyInlined();
            throw;
        }
    }
    TakenProperties(TakenProperties&& other) noexcept : spilled(std::move(other.spilled)) {
        TakeInlined(other);
    }
    TakenProperties& operator=(const TakenProperties& other) {
        if (this != &other) {
            TakenProperties copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    TakenProperties& operator=(TakenProperties&& other) noexcept {
        if (this != &other) {
            DestroyInlined();
            spilled = std::move(other.spilled);
            TakeInlined(other);
        }
        return *this;
    }
    ~TakenProperties() { DestroyInlined(); }

    // The value of each key in [key, end), as `read` gives it.
    template <class Iterator, class Sentinel, class Read>
    void Take(Iterator key, Sentinel end, Read read) {
        using Category = typename std::iterator_traits<Iterator>::iterator_category;
        if constexpr (std::is_base_of_v<std::forward_iterator_tag, Category> &&
                      std::is_same_v<Iterator, Sentinel>) {
            const auto count = static_cast<std::size_t>(std::distance(key, end));
            if (count > kInline) {
                spilled.reserve(count);
            }
        }
        for (; key != end; ++key) {
            const std::uint64_t taken = *key;
            if (!Spilled() && inlinedCount < kInline) {
                ::new (static_cast<void*>(&inlined.at[inlinedCount])) value_type{taken, read(taken)};
                ++inlinedCount;
            } else {
                Spill();
                spilled.push_back(value_type{taken, read(taken)});
            }
        }
    }

    // Adds `key` with `value` after the others; on failure nothing changed.
    void Add(std::uint64_t key, std::string value) {
        if (!Spilled() && inlinedCount < kInline) {
            ::new (static_cast<void*>(&inlined.at[inlinedCount])) value_type{key, std::move(value)};
            ++inlinedCount;
            return;
        }
        Spill();
        spilled.push_back(value_type{key, std::move(value)});
    }

    bool operator==(const TakenProperties& other) const noexcept {
        if (size() != other.size()) {
            return false;
        }
        const value_type* theirs = other.begin();
        for (const value_type& mine : *this) {
            if (mine.first != theirs->first || mine.second != theirs->second) {
                return false;
            }
            ++theirs;
        }
        return true;
    }
    bool operator!=(const TakenProperties& other) const noexcept { return !(*this == other); }

    const value_type* begin() const noexcept { return Spilled() ? spilled.data() : inlined.at; }
    const value_type* end() const noexcept { return begin() + size(); }
    std::size_t size() const noexcept { return Spilled() ? spilled.size() : inlinedCount; }

private:
    static constexpr std::size_t kInline = 4;

    bool Spilled() const noexcept { return inlinedCount == 0 && spilled.capacity() != 0; }

    // Moves the inline properties to the heap, where the next one goes.
    void Spill() {
        if (Spilled()) {
            return;
        }
        std::vector<value_type> all;
        all.reserve(2 * kInline);
        for (std::size_t index = 0; index < inlinedCount; ++index) {
            all.push_back(std::move(inlined.at[index]));
        }
        DestroyInlined();
        spilled = std::move(all);
    }

    void TakeInlined(TakenProperties& other) noexcept {
        for (; inlinedCount < other.inlinedCount; ++inlinedCount) {
            ::new (static_cast<void*>(&inlined.at[inlinedCount]))
                value_type(std::move(other.inlined.at[inlinedCount]));
        }
        other.DestroyInlined();
    }

    void DestroyInlined() noexcept {
        for (; inlinedCount > 0; --inlinedCount) {
            inlined.at[inlinedCount - 1].~value_type();
        }
    }

    // Storage only: the first inlinedCount are alive.
    union Slots {
        Slots() noexcept {}
        ~Slots() {}
        Slots(const Slots&) = delete;
        Slots& operator=(const Slots&) = delete;
        value_type at[kInline];
    } inlined;
    std::size_t inlinedCount = 0;
    std::vector<value_type> spilled;  // all of them, once there are more than kInline
};

}  // namespace Nimbrel::Detail

#endif  // NIMBREL_DETAIL_TAKEN_PROPERTIES_H
