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
// CaptureToHandOff also takes the stack's levels, so that another thread can
// take the context over for a while (<nimbrel/handoff.h>). WithProcessWide
// adds the process-wide path and properties as they are then, for a line
// formatted after they may have changed.
//
// A snapshot is a plain value: it owns copies of what it took and does not
// change when the thread's context does.
#ifndef NIMBREL_SNAPSHOT_H
#define NIMBREL_SNAPSHOT_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nimbrel/detail/taken_properties.h>
#include <nimbrel/nimbrel.h>

namespace Nimbrel {
namespace Detail {

// Any range whose elements convert to keys.
template <class Keys>
using KeyRange = decltype(static_cast<std::uint64_t>(*std::begin(std::declval<const Keys&>())),
                          std::end(std::declval<const Keys&>()));

}  // namespace Detail

class ContextSnapshot {
public:
    ContextSnapshot() = default;

    // The calling thread's context path, and its properties under `keys`: a
    // braced list, or any range of keys (a vector, an array, a span).
    // Throws std::bad_alloc where a copy cannot be made.
    static ContextSnapshot Capture(std::initializer_list<std::uint64_t> keys = {}) {
        return Capture(keys.begin(), keys.end());
    }

    template <class Keys, class = Detail::KeyRange<Keys>>
    static ContextSnapshot Capture(const Keys& keys) {
        return Capture(std::begin(keys), std::end(keys));
    }

    // As Capture, and the number of the stack's levels too, so that the
    // context can be taken over elsewhere. The number is read by pushing an
    // empty level and popping it again, as the path alone does not tell a
    // level whose text holds "->[1] " from two levels. Throws what that push
    // throws; the stack is then as it was.
    static ContextSnapshot CaptureToHandOff(std::initializer_list<std::uint64_t> keys = {}) {
        return CaptureToHandOff(keys.begin(), keys.end());
    }

    template <class Keys, class = Detail::KeyRange<Keys>>
    static ContextSnapshot CaptureToHandOff(const Keys& keys) {
        return CaptureToHandOff(std::begin(keys), std::end(keys));
    }

    // Adds the process-wide stack's path and the process-wide properties under
    // `keys` as they are now. Throws what their reads throw (std::bad_alloc,
    // std::system_error); the snapshot is then as it was.
    ContextSnapshot& WithProcessWide(std::initializer_list<std::uint64_t> keys = {}) & {
        return WithProcessWide(keys.begin(), keys.end());
    }
    // On a temporary, the snapshot itself, so that nothing refers to it.
    ContextSnapshot WithProcessWide(std::initializer_list<std::uint64_t> keys = {}) && {
        return std::move(WithProcessWide(keys.begin(), keys.end()));
    }
    template <class Keys, class = Detail::KeyRange<Keys>>
    ContextSnapshot& WithProcessWide(const Keys& keys) & {
        return WithProcessWide(std::begin(keys), std::end(keys));
    }
    template <class Keys, class = Detail::KeyRange<Keys>>
    ContextSnapshot WithProcessWide(const Keys& keys) && {
        return std::move(WithProcessWide(std::begin(keys), std::end(keys)));
    }

    // The path as it was: "[0] request 7->[1] db", or "" for an empty stack.
    const std::string& Path() const noexcept { return path; }

    // The property under `key` as it was; "" if it was absent or not taken.
    const std::string& Property(std::uint64_t key) const noexcept { return Find(properties, key); }

    // The thread properties taken, in the order of their keys: a range of
    // (key, value) pairs, `first` the key and `second` the value.
    const Detail::TakenProperties& Properties() const noexcept { return properties; }

    // Whether the levels were taken (CaptureToHandOff), and so the context can
    // be taken over.
    bool CanBeHandedOff() const noexcept { return levelCount != kLevelsNotTaken; }

    // The texts of the levels, bottom first, recovered from the path: each
    // runs up to the separator "->[n] " of the next level's number. A text
    // that itself holds the next number's separator is cut there and the
    // rest joins the next level: the path and the numbering stay exact, only
    // what popping that level inside a hand-off leaves differs. Empty if the
    // levels were not taken.
    std::vector<std::string> Levels() const {
        std::vector<std::string> texts;
        if (CanBeHandedOff()) {
            texts.reserve(levelCount);
        }
        VisitLevels([&texts](std::string_view text) { texts.emplace_back(text); });
        return texts;
    }

    // Calls `visit` with each level's text, as Levels gives them, bottom
    // first; the views point into the snapshot.
    template <class Visit>
    void VisitLevels(Visit&& visit) const {
        if (!CanBeHandedOff() || levelCount == 0) {
            return;
        }
        const std::string_view all(path);
        std::size_t start = kFirstLevelPrefix;
        for (std::size_t level = 1; level < levelCount; ++level) {
            char separator[kMaxSeparator];
            const std::string_view found = Separator(level, separator);
            const std::size_t at = all.find(found, start);
            visit(all.substr(start, at - start));
            start = at + found.size();
        }
        visit(all.substr(start));
    }

    // The process-wide path and properties as WithProcessWide took them; ""
    // where they were empty, absent or not taken.
    const std::string& ProcessPath() const noexcept { return processWide ? processWide->path : Empty(); }
    const std::string& ProcessProperty(std::uint64_t key) const noexcept {
        return processWide ? Find(processWide->properties, key) : Empty();
    }

private:
    // The path is made in its place, not moved there.
    struct PathOfThisThread {};
    explicit ContextSnapshot(PathOfThisThread) : path(ThreadContext::Stack::Peek()) {}

    static constexpr std::size_t kLevelsNotTaken = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t kFirstLevelPrefix = 4;  // "[0] "
    static constexpr std::size_t kMaxSeparator = 26;     // "->[" 20 digits "] "

    // "->[n] ", written into `room` without allocating.
    static std::string_view Separator(std::size_t level, char (&room)[kMaxSeparator]) noexcept {
        char* first = room + kMaxSeparator;
        *--first = ' ';
        *--first = ']';
        do {
            *--first = static_cast<char>('0' + level % 10);
            level /= 10;
        } while (level != 0);
        *--first = '[';
        *--first = '>';
        *--first = '-';
        return std::string_view(first, static_cast<std::size_t>(room + kMaxSeparator - first));
    }

    template <class Iterator, class Sentinel>
    static ContextSnapshot CaptureToHandOff(Iterator key, Sentinel end) {
        ContextSnapshot snapshot = Capture(key, end);
        snapshot.levelCount = CountLevels(snapshot.path);
        return snapshot;
    }

    // One level's path holds no separator; more levels need the push: its
    // path ends in "->[n] ", n being the number of levels under it.
    static std::size_t CountLevels(const std::string& path) {
        if (path.empty()) {
            return 0;
        }
        if (path.find("->[") == std::string::npos) {
            return 1;
        }
        ThreadContext::Stack::Push(std::string());
        const std::string marked = ThreadContext::Stack::Pop();
        std::size_t count = 0;
        for (std::size_t digit = marked.rfind('[') + 1; marked[digit] != ']'; ++digit) {
            count = count * 10 + static_cast<std::size_t>(marked[digit] - '0');
        }
        return count;
    }

    template <class Iterator, class Sentinel>
    ContextSnapshot& WithProcessWide(Iterator key, Sentinel end) {
        std::string takenPath = GlobalContext::Stack::Peek();
        std::vector<std::pair<std::uint64_t, std::string>> taken;
        for (; key != end; ++key) {
            const std::uint64_t takenKey = *key;
            taken.emplace_back(takenKey, GlobalContext::Map::Get(takenKey));
        }
        processWide =
            std::make_shared<const ProcessWide>(ProcessWide{std::move(takenPath), std::move(taken)});
        return *this;
    }

    template <class Iterator, class Sentinel>
    static ContextSnapshot Capture(Iterator key, Sentinel end) {
        ContextSnapshot snapshot{PathOfThisThread{}};
        snapshot.properties.Take(key, end, ThreadContext::Map::Get);
        return snapshot;
    }

    template <class Properties>
    static const std::string& Find(const Properties& taken, std::uint64_t key) noexcept {
        for (const auto& property : taken) {
            if (property.first == key) {
                return property.second;
            }
        }
        return Empty();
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
    Detail::TakenProperties properties;
    std::size_t levelCount = kLevelsNotTaken;
    // Apart, so that a snapshot without it makes and frees nothing for it;
    // shared, as it never changes once taken.
    struct ProcessWide {
        std::string path;
        std::vector<std::pair<std::uint64_t, std::string>> properties;
    };
    std::shared_ptr<const ProcessWide> processWide;
};

}  // namespace Nimbrel

#endif  // NIMBREL_SNAPSHOT_H
