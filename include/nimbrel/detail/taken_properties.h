// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// The properties a snapshot takes, in the order of their keys. A few are kept
// inline, so that taking them for an event costs no allocation beyond the
// values' own; more go to the heap together.
#ifndef NIMBREL_DETAIL_TAKEN_PROPERTIES_H
#define NIMBREL_DETAIL_TAKEN_PROPERTIES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Nimbrel::Detail {

class TakenProperties {
public:
    using value_type = std::pair<std::uint64_t, std::string>;

    // The value of each key in [key, end), as `read` gives it.
    template <class Iterator, class Sentinel, class Read>
    void Take(Iterator key, Sentinel end, Read read) {
        using Category = typename std::iterator_traits<Iterator>::iterator_category;
        if constexpr (std::is_base_of_v<std::forward_iterator_tag, Category> && std::is_same_v<Iterator, Sentinel>) {
            const auto count = static_cast<std::size_t>(std::distance(key, end));
            if (count > kInline) {
                spilled.reserve(count);
            }
        }
        for (; key != end; ++key) {
            const std::uint64_t taken = *key;
            Add(taken, read(taken));
        }
    }

    const value_type* begin() const noexcept { return Spilled() ? spilled.data() : inlined.data(); }
    const value_type* end() const noexcept { return begin() + size(); }
    std::size_t size() const noexcept { return Spilled() ? spilled.size() : inlinedCount; }
    bool empty() const noexcept { return size() == 0; }

private:
    static constexpr std::size_t kInline = 4;

    bool Spilled() const noexcept { return inlinedCount == 0 && spilled.capacity() != 0; }

    void Add(std::uint64_t key, std::string&& value) {
        if (!Spilled() && inlinedCount < kInline) {
            inlined[inlinedCount].first = key;
            inlined[inlinedCount].second = std::move(value);
            ++inlinedCount;
            return;
        }
        if (!Spilled()) {
            std::vector<value_type> all;
            all.reserve(2 * kInline);
            for (value_type& property : inlined) {
                all.push_back(std::move(property));
            }
            spilled = std::move(all);
            inlinedCount = 0;
        }
        spilled.emplace_back(key, std::move(value));
    }

    std::array<value_type, kInline> inlined{};
    std::size_t inlinedCount = 0;
    std::vector<value_type> spilled;  // all of them, once there are more than kInline
};

}  // namespace Nimbrel::Detail

#endif  // NIMBREL_DETAIL_TAKEN_PROPERTIES_H
