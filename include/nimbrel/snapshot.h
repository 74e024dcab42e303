// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// A copy of the calling thread's context, header-only over <nimbrel/nimbrel.h>,
// for a log line that is formatted later or on another thread, as an async
// logger's worker formats it: ThreadContext read there is the worker's own,
// not the caller's, so the caller's is taken with the event, at the call.
//
//   struct Event {
//       Nimbrel::ContextSnapshot context;
//       std::string text;
//   };
//   queue.push(Event{Nimbrel::ContextSnapshot::Capture({kUserKey}), text});
//   ...                                   // later, on the worker thread:
//   out << event.context.Path() << " user=" << event.context.Property(kUserKey);
//
// A snapshot is a plain value: it owns copies of what it took and does not
// change when the thread's context does.
#ifndef NIMBREL_SNAPSHOT_H
#define NIMBREL_SNAPSHOT_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nimbrel/nimbrel.h>

namespace Nimbrel {

class ContextSnapshot {
public:
    ContextSnapshot() = default;

    // The calling thread's context path, and its properties under `keys`: a
    // braced list, or any range of keys (a vector, an array, a span).
    // Throws std::bad_alloc where a copy cannot be made.
    static ContextSnapshot Capture(std::initializer_list<std::uint64_t> keys = {}) {
        return Capture(keys.begin(), keys.end());
    }

    template <class Keys,
              class = decltype(static_cast<std::uint64_t>(*std::begin(std::declval<const Keys&>())),
                               std::end(std::declval<const Keys&>()))>
    static ContextSnapshot Capture(const Keys& keys) {
        return Capture(std::begin(keys), std::end(keys));
    }

    // The path as it was: "[0] request 7->[1] db", or "" for an empty stack.
    const std::string& Path() const noexcept { return path; }

    // The property under `key` as it was; "" if it was absent or not taken.
    const std::string& Property(std::uint64_t key) const noexcept {
        for (const auto& property : properties) {
            if (property.first == key) {
                return property.second;
            }
        }
        return Empty();
    }

private:
    template <class Iterator, class Sentinel>
    static ContextSnapshot Capture(Iterator key, Sentinel end) {
        ContextSnapshot snapshot;
        snapshot.path = ThreadContext::Stack::Peek();
        using Category = typename std::iterator_traits<Iterator>::iterator_category;
        if constexpr (std::is_base_of_v<std::forward_iterator_tag, Category> &&
                      std::is_same_v<Iterator, Sentinel>) {
            snapshot.properties.reserve(static_cast<std::size_t>(std::distance(key, end)));
        }
        for (; key != end; ++key) {
            const std::uint64_t taken = *key;
            snapshot.properties.emplace_back(taken, ThreadContext::Map::Get(taken));
        }
        return snapshot;
    }

    // Never destroyed: a late reader (a thread still running while the
    // process ends, a static destructor that runs after this one's) may still
    // hold the reference.
    static const std::string& Empty() noexcept {
        alignas(std::string) static unsigned char storage[sizeof(std::string)];
        static const std::string* const empty = ::new (static_cast<void*>(storage)) std::string();
        return *empty;
    }

    std::string path;
    std::vector<std::pair<std::uint64_t, std::string>> properties;
};

}  // namespace Nimbrel

#endif  // NIMBREL_SNAPSHOT_H
